#include "cmd/commands.hpp"
#include "lib/exit.hpp"
#include "scanner/scan_paths.hpp"

#include <iostream>

namespace cmd {

void add_json_flag(Command& command, Context& ctx) {
  command.add_flag(make_flag("json", "Print JSON (documented in the manual page) in place of text",
                             &ctx.flags.json));
}

std::ostream& text_stream(const Context& ctx) {
  return ctx.flags.json ? std::cerr : std::cout;
}

scanner::ScanOutput scan_output(const Context& ctx, std::string kind) {
  return scanner::ScanOutput{std::move(kind), ctx.flags.json, &std::cout};
}

void add_no_cache_flag(Command& command, Context& ctx) {
  command.add_flag(make_flag("no-cache",
                             "Scan every file, leaving aside the verdicts kept of earlier scans",
                             &ctx.flags.no_cache));
}

scanner::ScanContext batch_scan_context(const Context& ctx, const scanner::ScanOutput& output) {
  scanner::ScanContext scan{ctx.env, *ctx.engine, 0, nullptr, &output};
  scan.share_content = ctx.env.deployment.scan_sharing;
  scan.use_verdict_cache =
      scan.share_content && ctx.env.deployment.scan_verdict_cache && !ctx.flags.no_cache;
  return scan;
}

void add_fail_on_detection_flag(Command& command, Context& ctx) {
  command.add_flag(make_flag("fail-on-detection",
                             "Exit with 1 when something is found, 2 when the scan fails",
                             &ctx.flags.fail_on_detection));
}

void run_scan_command(const Context& ctx, const std::function<bool()>& scan) {
  bool found = false;
  try {
    found = scan();
  } catch (const lib::ExitRequest& request) {
    if (ctx.flags.fail_on_detection && request.status != lib::ExitStatus::success) {
      lib::request_exit(lib::ExitStatus::scan_error);
    }
    throw;
  }
  if (ctx.flags.fail_on_detection && found) {
    lib::request_exit(lib::ExitStatus::detection);
  }
}

void add_scan(Command& root, Context& ctx) {
  Command& scan = root.add_command("scan", "Scan files/folder");
  FlagValues& f = ctx.flags;
  scan.add_flag(make_flag("email-to", "Email report to", &f.scan_email_to));
  scan.add_flag(make_flag("email-from", "Set this email as sender", &f.scan_email_from));
  scan.add_flag(make_flag("email-when-positive", "Email only when infected files are found",
                          &f.email_when_positive));
  scan.add_flag(make_flag("quarantine", "Quarantine infected files", &f.quarantine));
  add_fail_on_detection_flag(scan, ctx);
  add_no_cache_flag(scan, ctx);
  add_json_flag(scan, ctx);
  scan.run = [&ctx](const Command&, const Args& args) {
    const scanner::ScanOptions options{args,
                                       ctx.flags.scan_email_to,
                                       ctx.flags.scan_email_from,
                                       ctx.flags.email_when_positive,
                                       ctx.flags.quarantine,
                                       ctx.flags.scan_id_file};
    const scanner::ScanOutput output = scan_output(ctx, "scan");
    run_scan_command(ctx, [&] {
      return scanner::ScanPaths(batch_scan_context(ctx, output), options, text_stream(ctx));
    });
  };
}

void add_scan_from_file(Command& root, Context& ctx) {
  Command& scan =
      root.add_command("scan-from-file", "Read list of files/Dirs from a file and scan it.");
  add_fail_on_detection_flag(scan, ctx);
  add_no_cache_flag(scan, ctx);
  add_json_flag(scan, ctx);
  scan.run = [&ctx](const Command&, const Args& args) {
    const scanner::ScanOutput output = scan_output(ctx, "scan-from-file");
    run_scan_command(ctx, [&] {
      return scanner::ScanListedPaths(batch_scan_context(ctx, output), args, ctx.flags.scan_id_file,
                                      text_stream(ctx));
    });
  };
}

}  // namespace cmd
