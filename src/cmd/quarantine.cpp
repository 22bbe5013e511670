#include "metrics/restores.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"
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
  if (args.size() < 2) {
    lib::print_line(std::cout, {"ERROR: Invalid Arguments"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const std::string& path = args[0];
  if (lib::FileNotExists(path)) {
    lib::print_line(std::cout, {"ERROR: File not found ", path});
    lib::request_exit(lib::ExitStatus::failure);
  }
  quarfile::Info info;
  if (lib::Status status = quarfile::Quarantine(info, path, args[1], ctx.env.quarantine_dir);
      !status) {
    lib::print_line(std::cout, {status.error().message()});
    lib::request_exit(lib::ExitStatus::failure);
  }
  lib::print_line(std::cout, {"File Quarantined : ", path, " => ", info.QuarPath});
  LOG_DEBUG(quarfile::to_compact_json(info));
}

void restore_files(const Context& ctx, const Args& args) {
  bool failed = false;
  if (args.empty()) {
    lib::print_line(std::cout, {"ERROR: No file path provided"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  for (const auto& path : args) {
    quarfile::Info info;
    if (lib::Status status = quarfile::RestoreQuarFile(info, path); !status) {
      lib::print_line(std::cout, {status.error().message()});
      failed = true;
      continue;
    }
    lib::print_line(std::cout, {"RESTORED: ", info.QuarPath, "=>", info.FilePath});
    metrics::RecordRestore(ctx.env, info);
  }
  if (failed) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void quarantine_scan(const Context& ctx, const Args& args) {
  if (args.empty()) {
    lib::print_line(std::cout, {"ERROR: No SCANID provided"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  scanner::ScanReport report;
  if (lib::Status status = report.LoadScanID(args[0], ctx.env.reports_dir); !status) {
    lib::print_line(std::cout, {status.error().message()});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const scanner::ProductDirectories kept(ctx.env);
  if (!scanner::QuarantineInfectedFiles(report, ctx.env.quarantine_dir, std::cout, &kept)) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void restore_scan(const Context& ctx, const Command& command, const Args& args) {
  if (args.empty()) {
    const std::string rule(30, '-');
    lib::print_line(std::cout, {rule});
    lib::print_line(std::cout, {"ERROR: No SCANID provided"});
    lib::print_line(std::cout, {rule});
    std::cout << command.help_text();
    lib::request_exit(lib::ExitStatus::failure);
  }
  scanner::ScanReport report;
  if (lib::Status status = report.LoadScanID(args[0], ctx.env.reports_dir); !status) {
    lib::print_line(std::cout, {status.error().message()});
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (!scanner::RestoreScan(report, std::cout, [&ctx](const quarfile::Info& info) {
        metrics::RecordRestore(ctx.env, info);
      })) {
    lib::request_exit(lib::ExitStatus::failure);
  }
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

void add_restore_file(Command& root, Context& ctx) {
  Command& command = root.add_command("restore-file", "Restore a file from quarantine");
  command.run = [&ctx](const Command&, const Args& args) { restore_files(ctx, args); };
}

void add_restore_scan(Command& root, Context& ctx) {
  Command& command =
      root.add_command("restore-scan SCANID", "Restore all quarantined files of SCANID");
  // The command itself is passed along because restore_scan prints its help text when the ID is
  // missing.
  command.run = [&ctx](const Command& self, const Args& args) { restore_scan(ctx, self, args); };
}

}  // namespace cmd
