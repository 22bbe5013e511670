#include "rblcheck/rblcheck.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"

#include <iostream>

namespace cmd {

void add_test20(Command& root, Context& ctx) {
  Command& command = root.add_command("test20", "For Testing");
  command.visibility = Visibility::hidden;
  command.run = [&ctx](const Command&, const Args& args) {
    if (args.empty()) {
      lib::print_line(std::cout, {"Errror no args"});
      lib::request_exit(lib::ExitStatus::failure);
    }
    rblcheck::EmailReport(rbl_settings(ctx), args[0]);
  };
}

}  // namespace cmd
