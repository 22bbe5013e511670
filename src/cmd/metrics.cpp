#include "metrics/state.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"
#include "lib/system.hpp"

#include <ctime>
#include <iostream>

namespace cmd {

namespace {

constexpr const char* k_help =
    R"(Writes torvelund_state.prom in the node exporter's textfile directory (METRICS_TEXTFILE_DIR
of the deployment settings) from the upload hooks' and the WAF collector's databases, the RBL
checker's history, the quarantine directories and the signature sets. Root only; the timer
torvelund-metrics.timer runs it every minute. Nothing is written when the directory is not set
or does not exist.)";

}  // namespace

void add_metrics(Command& root, Context& ctx) {
  Command& command =
      root.add_command("metrics", "Write the metrics of the databases for Prometheus");
  command.long_help = k_help;
  command.run = [&ctx](const Command&, const Args&) {
    lib::ExitIfNotRoot();
    const std::string& dir = ctx.env.deployment.metrics_textfile_dir;
    if (!metrics::textfile_dir_usable(dir)) {
      lib::print_line(std::cout, {"No metrics written: no textfile directory", dir});
      return;
    }
    const lib::Status written = metrics::write_textfile(
        dir, metrics::k_state_file, metrics::CollectState(ctx.env, std::time(nullptr)));
    if (!written) {
      lib::print_line(std::cout, {"ERROR:", written.error().message()});
      lib::request_exit(lib::ExitStatus::failure);
    }
  };
}

}  // namespace cmd
