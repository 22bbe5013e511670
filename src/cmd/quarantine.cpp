/*
 * Connects four commands that quarantine files and restore them to the quarfile and scanner
 * modules. Two work on file paths; the other two take a scan ID and first load the stored report
 * for it from the reports directory. A failure is printed to standard output and the handler
 * carries on or returns, without asking for a failing exit status here.
 */
#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "quarfile/quarfile.hpp"
#include "scanner/quarantine_scan.hpp"
#include "scanner/report.hpp"

#include <iostream>
#include <string>

namespace cmd {

namespace {

void quarantine_file(const Context& ctx, const Args& args) {
  // Both words are needed: args[0] is the file and args[1] goes to Quarantine as it stands, so a
  // single word must not get past this test.
  if (args.size() < 2) {
    lib::print_line(std::cout, {"ERROR: Invalid Arguments"});
    return;
  }
  const std::string& path = args[0];
  if (lib::FileNotExists(path)) {
    lib::print_line(std::cout, {"ERROR: File not found ", path});
    return;
  }
  quarfile::Info info;
  if (lib::Status status = quarfile::Quarantine(info, path, args[1], ctx.env.quarantine_dir);
      !status) {
    lib::print_line(std::cout, {status.error().message()});
    return;
  }
  lib::print_line(std::cout, {"File Quarantined : ", path, " => ", info.QuarPath});
  LOG_DEBUG(quarfile::to_compact_json(info));
}

void restore_files(const Args& args) {
  if (args.empty()) {
    lib::print_line(std::cout, {"ERROR: No file path provided"});
    return;
  }
  for (const auto& path : args) {
    // A fresh record for each path, so the message cannot show fields left from the file before.
    quarfile::Info info;
    if (lib::Status status = quarfile::RestoreQuarFile(info, path); !status) {
      lib::print_line(std::cout, {status.error().message()});
      // One failing path does not stop the rest: of a, b and c with b failing, a and c are still
      // tried.
      continue;
    }
    lib::print_line(std::cout, {"RESTORED: ", info.QuarPath, "=>", info.FilePath});
  }
}

void quarantine_scan(const Context& ctx, const Args& args) {
  if (args.empty()) {
    lib::print_line(std::cout, {"ERROR: No SCANID provided"});
    return;
  }
  scanner::ScanReport report;
  if (lib::Status status = report.LoadScanID(args[0], ctx.env.reports_dir); !status) {
    lib::print_line(std::cout, {status.error().message()});
    return;
  }
  // Passed by address below, so it is a named local that outlives the call.
  const scanner::ProductDirectories kept(ctx.env);
  scanner::QuarantineInfectedFiles(report, ctx.env.quarantine_dir, std::cout, &kept);
}

void restore_scan(const Context& ctx, const Command& command, const Args& args) {
  if (args.empty()) {
    const std::string rule(30, '-');
    lib::print_line(std::cout, {rule});
    lib::print_line(std::cout, {"ERROR: No SCANID provided"});
    lib::print_line(std::cout, {rule});
    std::cout << command.help_text();
    return;
  }
  scanner::ScanReport report;
  if (lib::Status status = report.LoadScanID(args[0], ctx.env.reports_dir); !status) {
    lib::print_line(std::cout, {status.error().message()});
    return;
  }
  scanner::RestoreScan(report, std::cout);
}

}  // namespace

void add_quarantine(Command& root, Context& ctx) {
  Command& command = root.add_command("quarantine", "Quarantines a scan");
  command.run = [&ctx](const Command&, const Args& args) { quarantine_scan(ctx, args); };
}

void add_quarantine_file(Command& root, Context& ctx) {
  Command& command = root.add_command("quarantine-file", "Quarantines the file");
  command.visibility = Visibility::hidden;
  command.run = [&ctx](const Command&, const Args& args) { quarantine_file(ctx, args); };
}

void add_restore_file(Command& root, Context& /*ctx*/) {
  Command& command = root.add_command("restore-file", "Restore a file from quarantine");
  command.run = [](const Command&, const Args& args) { restore_files(args); };
}

void add_restore_scan(Command& root, Context& ctx) {
  Command& command =
      root.add_command("restore-scan SCANID", "Restore all quarantined files of SCANID");
  // The command itself is passed along because restore_scan prints its help text when the ID is
  // missing.
  command.run = [&ctx](const Command& self, const Args& args) { restore_scan(ctx, self, args); };
}

}  // namespace cmd
