#include "scanner/scan_file.hpp"

#include "cmd/commands.hpp"
#include "lib/exit.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "scanner/scan_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cmd {

namespace {

// Scans the file named by the first of `args`, printing its detection name (an empty line when
// clean); returns whether it found something.
bool scan_one(const Context& ctx, const Args& args) {
  if (args.empty()) {
    std::fputs("No filename provided\n", stderr);
    lib::request_exit(lib::ExitStatus::failure);
  }
  // A file that cannot be scanned is no clean file: said on standard error, status 1.
  struct stat st {};
  const int looked = ::stat(args[0].c_str(), &st);
  if (looked != 0 || !S_ISREG(st.st_mode) || ::access(args[0].c_str(), R_OK) != 0) {
    LOG_ERROR_PATH(args[0], "Cannot scan ", lib::printable(args[0]), ": ",
                   looked != 0            ? std::strerror(errno)
                   : !S_ISREG(st.st_mode) ? "not a regular file"
                                          : std::strerror(errno));
    lib::request_exit(lib::ExitStatus::failure);
  }
  const scanner::ScanContext scan{ctx.env, *ctx.engine};
  const std::string name = scanner::ScanFile(scan, args[0]);
  if (!ctx.flags.json) {
    std::printf("%s\n", name.c_str());
    return !name.empty();
  }
  if (!name.empty()) {
    std::printf(
        "%s\n",
        scanner::detection_json(scanner::Detection{args[0], name, std::nullopt}, "").c_str());
  }
  lib::json::ObjectWriter summary = scanner::json_object("summary");
  summary.add("kind", "scan-file")
      .add("status", "completed")
      .add("path", args[0])
      .add("files_scanned", std::int64_t{1})
      .add("files_infected", std::int64_t{name.empty() ? 0 : 1});
  std::printf("%s\n", summary.finish().c_str());
  return !name.empty();
}

}  // namespace

void add_scan_file(Command& root, Context& ctx) {
  Command& scan_file =
      root.add_command("scan-file", "Scan single file. No output if file is clean.");
  add_fail_on_detection_flag(scan_file, ctx);
  add_json_flag(scan_file, ctx);
  scan_file.run = [&ctx](const Command&, const Args& args) {
    run_scan_command(ctx, [&] { return scan_one(ctx, args); });
  };
}

}  // namespace cmd
