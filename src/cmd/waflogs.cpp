#include "waf/collector.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"
#include "lib/system.hpp"

#include <iostream>

namespace cmd {

namespace {

void waflogs(const Context& ctx, const Args& args) {
  if (!lib::IsRoot()) {
    lib::print_line(std::cout, {"You must run this as root user."});
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (args.empty()) {
    lib::print_line(std::cout, {"Not enough arguments. Use start/stop/status"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const waf::Settings settings =
      waf::settings_for(ctx.env.layout, ctx.waf_error_log, ctx.env.deployment.waf_rule_tag);
  if (args[0] == "start") {
    if (lib::ExitStatus status = waf::processLogs(settings); status != lib::ExitStatus::success) {
      lib::request_exit(status);
    }
  } else if (args[0] == "stop") {
    waf::Stop(settings, std::cout);
  } else if (args[0] == "status") {
    waf::Status(settings, std::cout);
  } else {
    lib::print_line(std::cout, {"Invalid argument: ", args[0]});
    lib::print_line(std::cout, {"Use start, stop or status"});
    lib::request_exit(lib::ExitStatus::failure);
  }
}

}  // namespace

void add_waflogs(Command& root, Context& ctx) {
  Command& command = root.add_command("waflogs", "Process WAF logs");
  command.visibility = Visibility::hidden;
  command.run = [&ctx](const Command&, const Args& args) { waflogs(ctx, args); };
}

}  // namespace cmd
