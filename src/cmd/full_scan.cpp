#include "cronscan/cronscan.hpp"

#include "cmd/commands.hpp"

namespace cmd {

void add_scan_all_accounts(Command& root, Context& ctx) {
  Command& scan =
      root.add_command("scan-all-accounts", "Scan all accounts of cPanel/Plesk/DirectAdmin Server");
  FlagValues& f = ctx.flags;
  scan.add_flag(make_flag("email", "Send report to email", &f.full_scan_email));
  scan.add_flag(make_flag("files-modifed",
                          "Files modified within last 'X' days. Default is all files",
                          &f.files_modified));
  // The spelling people type; the one above is kept for the scripts that use it.
  Flag modified =
      make_flag("files-modified", "Files modified within last 'X' days. Default is all files",
                &f.files_modified);
  modified.visibility = Visibility::hidden;
  scan.add_flag(modified);
  add_fail_on_detection_flag(scan, ctx);
  add_no_cache_flag(scan, ctx);
  add_json_flag(scan, ctx);
  scan.run = [&ctx](const Command&, const Args&) {
    const cronscan::FullScanOptions options{ctx.flags.full_scan_email, ctx.flags.files_modified,
                                            ctx.flags.scan_id_file};
    const scanner::ScanOutput output = scan_output(ctx, "scan-all-accounts");
    run_scan_command(ctx, [&] {
      return cronscan::ScanAllAccountsCommand(batch_scan_context(ctx, output), *ctx.config, options,
                                              text_stream(ctx));
    });
  };
}

void add_cron_scan(Command& root, Context& ctx) {
  Command& cron = root.add_command(
      "cron-scan",
      "Daily/Weekly cron scan set in config file /opt/brannok/torvelund/etc/config.json");
  FlagValues& f = ctx.flags;
  cron.add_flag(make_flag("email-from", "Send email report as", &f.cron_email_from));
  cron.add_flag(make_flag("email-to", "Send email report to", &f.cron_email_to));
  add_fail_on_detection_flag(cron, ctx);
  add_no_cache_flag(cron, ctx);
  add_json_flag(cron, ctx);
  cron.run = [&ctx](const Command&, const Args&) {
    const cronscan::CronOptions options{ctx.flags.cron_email_from, ctx.flags.cron_email_to,
                                        ctx.flags.scan_id_file};
    const scanner::ScanOutput output = scan_output(ctx, "cron-scan");
    run_scan_command(ctx, [&] {
      return cronscan::RunScan(batch_scan_context(ctx, output), *ctx.config, options,
                               text_stream(ctx));
    });
  };
}

}  // namespace cmd
