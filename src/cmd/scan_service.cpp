#include "service/clamd.hpp"
#include "service/server.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"
#include "lib/system.hpp"

#include <iostream>

namespace cmd {

namespace {

void scan_service(const Context& ctx, const Args& args) {
  const std::string what = args.empty() ? "start" : args[0];
  if (what == "clamd-config") {
    std::cout << service::clamd::configuration(ctx.env.layout,
                                               ctx.env.deployment.scan_max_file_size);
    return;
  }
  if (!lib::IsRoot()) {
    lib::print_line(std::cout, {"You must run this as root user."});
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (what != "start") {
    lib::print_line(std::cout, {"ERROR: Invalid argument. Use start or clamd-config"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const lib::ExitStatus status = service::Serve(ctx.env, service::settings_for(ctx.env));
  if (status != lib::ExitStatus::success) {
    lib::request_exit(status);
  }
}

}  // namespace

void add_scan_service(Command& root, Context& ctx) {
  Command& command = root.add_command(
      "scan-service",
      "Resident scan service: both engines loaded once, files scanned through passed descriptors");
  command.run = [&ctx](const Command&, const Args& args) { scan_service(ctx, args); };
}

}  // namespace cmd
