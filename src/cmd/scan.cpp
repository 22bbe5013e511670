/*
 * Registers the two scanning commands and hands their arguments to the scanner with the
 * environment and the engine. The flags point into ctx.flags, which the handlers read when they
 * run, not at registration, so ctx must outlive the command tree.
 */
#include "cmd/commands.hpp"
#include "scanner/scan_paths.hpp"

#include <iostream>

namespace cmd {

void add_scan(Command& root, Context& ctx) {
  Command& scan = root.add_command("scan", "Scan files/folder");
  FlagValues& f = ctx.flags;
  scan.add_flag(make_flag("email-to", "Email report to", &f.scan_email_to));
  scan.add_flag(make_flag("email-from", "Set this email as sender", &f.scan_email_from));
  scan.add_flag(make_flag("email-when-positive", "Email only when infected files are found",
                          &f.email_when_positive));
  scan.add_flag(make_flag("quarantine", "Quarantine infected files", &f.quarantine));
  scan.run = [&ctx](const Command&, const Args& args) {
    const scanner::ScanOptions options{args,
                                       ctx.flags.scan_email_to,
                                       ctx.flags.scan_email_from,
                                       ctx.flags.email_when_positive,
                                       ctx.flags.quarantine,
                                       ctx.flags.scan_id_file};
    // The engine pointer is dereferenced, so the engine has to be loaded before a handler runs.
    scanner::ScanPaths(scanner::ScanContext{ctx.env, *ctx.engine}, options, std::cout);
  };
}

void add_scan_from_file(Command& root, Context& ctx) {
  Command& scan =
      root.add_command("scan-from-file", "Read list of files/Dirs from a file and scan it.");
  scan.run = [&ctx](const Command&, const Args& args) {
    // Only scan_id_file is passed on from the flags: this command takes no email or quarantine
    // options.
    scanner::ScanListedPaths(scanner::ScanContext{ctx.env, *ctx.engine}, args,
                             ctx.flags.scan_id_file, std::cout);
  };
}

}  // namespace cmd
