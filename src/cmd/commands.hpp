#pragma once

#include "rblcheck/rblcheck.hpp"

#include "cmd/command.hpp"
#include "cmd/context.hpp"
#include "scanner/scan_output.hpp"

#include <ostream>
#include <string>

namespace cmd {

// Each command file adds its command(s) to the tree with their use line, help, argument rule,
// visibility and flags, and binds the handler.
void add_root_flags(Command& root, Context& ctx);
void add_completion(Command& root, Context& ctx);
void add_pattern_check(Command& root, Context& ctx);
void add_yara_check(Command& root, Context& ctx);
void add_scan(Command& root, Context& ctx);
void add_scan_file(Command& root, Context& ctx);
void add_scan_from_file(Command& root, Context& ctx);
void add_version(Command& root, Context& ctx);
void add_quarantine(Command& root, Context& ctx);
void add_quarantine_file(Command& root, Context& ctx);
void add_quarantine_list(Command& root, Context& ctx);
void add_quarantine_purge(Command& root, Context& ctx);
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
void add_metrics(Command& root, Context& ctx);
void add_monitor(Command& root, Context& ctx);
void add_waflogs(Command& root, Context& ctx);
void add_upload_hooks(Command& root, Context& ctx);
void add_reinit(Command& root, Context& ctx);
void add_scan_service(Command& root, Context& ctx);

// Adds --json to a command.
void add_json_flag(Command& command, Context& ctx);

// Where a command's text goes: standard output, or standard error with --json, which keeps
// standard output for the JSON.
std::ostream& text_stream(const Context& ctx);

// A scan command's output: its kind (the command's name) and, with --json, JSON Lines on
// standard output.
scanner::ScanOutput scan_output(const Context& ctx, std::string kind);

// Adds --no-cache to a batch scan command.
void add_no_cache_flag(Command& command, Context& ctx);

// The context of a batch scan command's scans, which show `output`: each distinct content
// scanned once, and the verdict cache, as the settings and --no-cache say.
scanner::ScanContext batch_scan_context(const Context& ctx, const scanner::ScanOutput& output);

// Adds --fail-on-detection to a scan command.
void add_fail_on_detection_flag(Command& command, Context& ctx);

// Runs a scan command's work `scan`, which returns whether it found something. With
// --fail-on-detection the statuses are those scripts know from clamscan: 1 when something was
// found and nothing went wrong, 2 when the scan failed, was interrupted or refused (found or not).
// Without it a completed scan ends with 0 whatever it found.
void run_scan_command(const Context& ctx, const std::function<bool()>& scan);

// The RBL checker's settings for this process (rbl-check and test20).
rblcheck::Settings rbl_settings(const Context& ctx);

// Builds the whole tree: the root, every command from the list in commands.cpp, and the
// parser's help command.
std::unique_ptr<Command> build_tree(Context& ctx);

}  // namespace cmd
