#include "cmd/commands.hpp"

namespace cmd {

namespace {

using AddCommand = void (*)(Command&, Context&);

// Every command of the program; adding one is one line here and one file.
// One line per command.
// clang-format off
constexpr AddCommand k_commands[] = {
    add_completion,
    add_cron_scan,
    add_hash_lists,
    add_metrics,
    add_monitor,
    add_pattern_check,
    add_yara_check,
    add_quarantine,
    add_quarantine_file,
    add_quarantine_list,
    add_quarantine_purge,
    add_rbl_check,
    add_reinit,
    add_restore_file,
    add_report,
    add_restore_scan,
    add_scan,
    add_scan_all_accounts,
    add_scan_file,
    add_scan_from_file,
    add_scan_history,
    add_scan_service,
    add_serverscan,
    add_syscheck,
    add_test20,
    add_update,
    add_upload_hooks,
    add_version,
    add_view_report,
    add_waflogs,
};
// clang-format on

}  // namespace

void add_root_flags(Command& root, Context& ctx) {
  Flag config =
      make_flag("config", "config file (default is $HOME/.torvelund.yaml)", &ctx.flags.config_file);
  config.persistence = Persistence::persistent;
  config.visibility = Visibility::hidden;
  root.add_flag(config);

  Flag scan_id = make_flag("scan-id-file", "Saves the scan id to file", &ctx.flags.scan_id_file);
  // Persistent, so sub-commands take it as well: cron-scan and scan-all-accounts both pass the
  // value on to their scan.
  scan_id.persistence = Persistence::persistent;
  root.add_flag(scan_id);

  Flag debug = make_flag("debug", "Show debug messages", &ctx.flags.debug);
  debug.persistence = Persistence::persistent;
  debug.visibility = Visibility::hidden;
  root.add_flag(debug);
}

std::unique_ptr<Command> build_tree(Context& ctx) {
  auto root = std::make_unique<Command>("torvelund", "Torvelund Version 3.0");
  add_root_flags(*root, ctx);
  for (AddCommand add : k_commands) {
    add(*root, ctx);
  }
  add_help_command(*root);
  return root;
}

}  // namespace cmd
