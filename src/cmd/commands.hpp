#pragma once

#include "rblcheck/rblcheck.hpp"

#include "cmd/command.hpp"
#include "cmd/context.hpp"

namespace cmd {

// Each command file adds its command(s) to the tree with their use line, help, argument rule,
// visibility and flags, and binds the handler.
void add_root_flags(Command& root, Context& ctx);
void add_completion(Command& root, Context& ctx);
void add_pattern_check(Command& root, Context& ctx);
void add_scan(Command& root, Context& ctx);
void add_scan_file(Command& root, Context& ctx);
void add_scan_from_file(Command& root, Context& ctx);
void add_version(Command& root, Context& ctx);
void add_quarantine(Command& root, Context& ctx);
void add_quarantine_file(Command& root, Context& ctx);
void add_restore_file(Command& root, Context& ctx);
void add_restore_scan(Command& root, Context& ctx);
void add_update(Command& root, Context& ctx);
void add_scan_all_accounts(Command& root, Context& ctx);
void add_cron_scan(Command& root, Context& ctx);
void add_report(Command& root, Context& ctx);
void add_scan_history(Command& root, Context& ctx);
void add_view_report(Command& root, Context& ctx);
void add_hash_lists(Command& root, Context& ctx);
void add_serverscan(Command& root, Context& ctx);
void add_syscheck(Command& root, Context& ctx);
void add_rbl_check(Command& root, Context& ctx);
void add_test20(Command& root, Context& ctx);
void add_monitor(Command& root, Context& ctx);
void add_waflogs(Command& root, Context& ctx);
void add_upload_hooks(Command& root, Context& ctx);
void add_reinit(Command& root, Context& ctx);

// The RBL checker's settings for this process (rbl-check and test20).
rblcheck::Settings rbl_settings(const Context& ctx);

// Builds the whole tree: the root, every command from the list in commands.cpp, and the
// parser's help command.
std::unique_ptr<Command> build_tree(Context& ctx);

}  // namespace cmd
