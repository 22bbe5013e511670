#include "cmd/run.hpp"

#include "rblcheck/rblcheck.hpp"
#include "waf/collector.hpp"

#include "cmd/commands.hpp"
#include "cmd/init_config.hpp"
#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "lib/system.hpp"

#include <cstdio>

namespace cmd {

namespace {

int run_command_line(const std::vector<std::string>& args) {
  // The command shell first: every module after it may run commands.
  lib::choose_shell();

  // Paths, account directories, logger, ClamAV tools, configuration and its reload task. A
  // missing scanner ends every command here, before any word is parsed.
  auto startup = config::start(config::Layout::system(), args);
  if (!startup) {
    std::printf("%s\n", startup.error().message().c_str());
    // The upload hooks' callers read their answer, not their status, which stays 0.
    const bool hook = args.size() > 1 && (args[1] == "modsec-scan" || args[1] == "pureftp-scan");
    return static_cast<int>(hook ? lib::ExitStatus::success : lib::ExitStatus::failure);
  }
  Context ctx{std::move(startup->env), std::move(startup->config), {}, nullptr, {}, {}};

  // The second engine: heuristic pattern lists, then the pattern database and whitelists. The
  // commands of one file ask the scan service first, and read them only when it gives no verdict.
  const bool one_file = args.size() > 1 && (args[1] == "modsec-scan" || args[1] == "pureftp-scan" ||
                                            args[1] == "scan-file");
  ctx.engine = one_file ? malware::Engine::load_when_used(ctx.env) : malware::Engine::load(ctx.env);

  // The block-list zones of the RBL checker, then the error log the WAF collector follows.
  ctx.dnsbl_zones = rblcheck::loadDNSBL(ctx.env.layout.rbl_zone_file);
  ctx.waf_error_log = waf::choose_error_log(ctx.env.layout);

  // The command tree, then the chosen command.
  auto root = build_tree(ctx);
  const std::vector<std::string> words(args.begin() + 1, args.end());
  auto status = execute(*root, words, [&ctx] { initConfig(ctx.flags); });
  if (!status) {
    std::printf("%s\n", status.error().message().c_str());
    return static_cast<int>(lib::ExitStatus::failure);
  }
  return static_cast<int>(lib::ExitStatus::success);
}

}  // namespace

int run(int argc, char** argv) {
  lib::open_standard_descriptors();
  const std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  try {
    status = run_command_line(args);
  } catch (const lib::ExitRequest& request) {
    status = static_cast<int>(request.status);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace cmd
