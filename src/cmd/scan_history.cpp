#include "report/history.hpp"

#include "cmd/commands.hpp"
#include "lib/exit.hpp"

#include <iostream>

namespace cmd {

namespace {

void history(const Context& ctx) {
  const bool shown = ctx.flags.json ? report::WriteScanHistoryJson(ctx.env.reports_dir, std::cout)
                                    : report::PrintScanHistory(ctx.env.reports_dir, std::cout);
  if (!shown) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void view(const Context& ctx, const std::string& scan_id) {
  const bool shown =
      ctx.flags.json ? report::WriteReportJson(scan_id, ctx.env.reports_dir, std::cout, std::cerr)
                     : report::ViewReport(scan_id, ctx.env.reports_dir, std::cout);
  if (!shown) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

}  // namespace

void add_report(Command& root, Context& ctx) {
  Command& report =
      root.add_command("report", "Print scan history OR show scan report if report ID is provided");
  add_json_flag(report, ctx);
  report.run = [&ctx](const Command&, const Args& args) {
    if (!args.empty()) {
      view(ctx, args[0]);
    } else {
      history(ctx);
    }
  };
}

void add_scan_history(Command& root, Context& ctx) {
  Command& command = root.add_command("scan-history", "Print Scan history to screen");
  add_json_flag(command, ctx);
  command.run = [&ctx](const Command&, const Args&) { history(ctx); };
}

void add_view_report(Command& root, Context& ctx) {
  Command& command = root.add_command("view-report SCANID", "Prints the Scan Report on screen");
  add_json_flag(command, ctx);
  command.run = [&ctx](const Command& self, const Args& args) {
    if (args.empty()) {
      text_stream(ctx) << "ERROR: No Scan ID provided. Run 'torvelund scan-history' to see the "
                          "scan history\n\n"
                       << self.help_text() << std::flush;
      lib::request_exit(lib::ExitStatus::failure);
    }
    view(ctx, args[0]);
  };
}

}  // namespace cmd
