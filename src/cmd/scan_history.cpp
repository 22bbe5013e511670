#include "report/history.hpp"

#include "cmd/commands.hpp"
#include "lib/exit.hpp"

#include <iostream>

namespace cmd {

void add_report(Command& root, Context& ctx) {
  Command& report =
      root.add_command("report", "Print scan history OR show scan report if report ID is provided");
  report.run = [&ctx](const Command&, const Args& args) {
    if (!args.empty()) {
      if (!report::ViewReport(args[0], ctx.env.reports_dir, std::cout)) {
        lib::request_exit(lib::ExitStatus::failure);
      }
    } else if (!report::PrintScanHistory(ctx.env.reports_dir, std::cout)) {
      lib::request_exit(lib::ExitStatus::failure);
    }
  };
}

void add_scan_history(Command& root, Context& ctx) {
  Command& history = root.add_command("scan-history", "Print Scan history to screen");
  history.run = [&ctx](const Command&, const Args&) {
    if (!report::PrintScanHistory(ctx.env.reports_dir, std::cout)) {
      lib::request_exit(lib::ExitStatus::failure);
    }
  };
}

void add_view_report(Command& root, Context& ctx) {
  Command& view = root.add_command("view-report SCANID", "Prints the Scan Report on screen");
  view.run = [&ctx](const Command& command, const Args& args) {
    if (args.empty()) {
      std::cout << "ERROR: No Scan ID provided. Run 'torvelund scan-history' to see the scan "
                   "history\n\n"
                << command.help_text() << std::flush;
      lib::request_exit(lib::ExitStatus::failure);
    }
    if (!report::ViewReport(args[0], ctx.env.reports_dir, std::cout)) {
      lib::request_exit(lib::ExitStatus::failure);
    }
  };
}

}  // namespace cmd
