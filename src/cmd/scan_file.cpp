#include "scanner/scan_file.hpp"

#include "cmd/commands.hpp"

#include <cstdio>

namespace cmd {

void add_scan_file(Command& root, Context& ctx) {
  Command& scan_file =
      root.add_command("scan-file", "Scan single file. No output if file is clean.");
  scan_file.run = [&ctx](const Command&, const Args& args) {
    if (args.empty()) {
      std::fputs("No filename provided\n", stderr);
      return;
    }
    const scanner::ScanContext scan{ctx.env, *ctx.engine};
    std::printf("%s\n", scanner::ScanFile(scan, args[0]).c_str());
  };
}

}  // namespace cmd
