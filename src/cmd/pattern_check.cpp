#include "cmd/commands.hpp"
#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "pattern/pattern.hpp"

#include <cstdio>

namespace cmd {

void add_pattern_check(Command& root, Context& /*ctx*/) {
  Command& check = root.add_command("pattern-check", "Check For patterns");
  check.visibility = Visibility::hidden;
  check.run = [](const Command&, const Args& args) {
    if (args.empty()) {
      std::printf("ERROR: No file name provided\n");
      lib::request_exit(lib::ExitStatus::failure);
    }
    const std::string& path = args.front();
    if (lib::FileNotExists(path)) {
      std::printf("ERROR: file not found  %s\n", path.c_str());
      lib::request_exit(lib::ExitStatus::failure);
    }
    std::printf("Result :  %s\n", pattern::AutoScanFile(path).c_str());
  };
}

}  // namespace cmd
