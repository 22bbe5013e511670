// torvelund_bench_scan_one PATH: starts as every torvelund process starts (command shell,
// configuration, pattern lists, database and whitelists), scans PATH with the second engine and
// prints the detection name. Stands in for a single-file scan command in start-up timings.

#include "config/environment.hpp"
#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "malware/engine.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: torvelund_bench_scan_one PATH\n", stderr);
    return 2;
  }
  const std::vector<std::string> args(argv, argv + argc);
  try {
    lib::choose_shell();
    auto startup = config::start(config::Layout::system(), args);
    if (!startup) {
      std::printf("%s\n", startup.error().message().c_str());
      return 0;
    }
    const auto engine = malware::Engine::load(startup->env);
    std::printf("%s\n", engine->ScanFile(args[1]).c_str());
  } catch (const lib::ExitRequest& request) {
    return static_cast<int>(request.status);
  }
  return 0;
}
