#include "monitor/monitor.hpp"

#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "lib/single_instance.hpp"
#include "lib/system.hpp"

#include <signal.h>

#include <charconv>
#include <iostream>

namespace cmd {

namespace {

// getMonitorPid: the daemon's PID file trimmed, or the empty text when it cannot be read.
std::string getMonitorPid(const config::Layout& layout) {
  auto content = lib::read_pid_file(layout.monitor_pid_file);
  return content ? lib::trim(*content) : std::string();
}

// isMonitorRunning: the PID file names a process that exists.
bool isMonitorRunning(const config::Layout& layout) {
  return lib::pid_file_process_running(layout.monitor_pid_file);
}

void stop(const config::Layout& layout) {
  const std::string pid = getMonitorPid(layout);
  if (pid.empty()) {
    lib::print_line(std::cout, {"Monitor is not running"});
    return;
  }
  lib::print_line(std::cout, {"Killing process withPID: ", pid});
  // Only a process number is signalled: a PID file holding anything else (or 0, or a negative
  // number, which would name a process group) is no process to kill.
  pid_t number = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  if (error == std::errc() && end == pid.data() + pid.size() && number > 0) {
    std::ignore = ::kill(number, SIGTERM);  // "Done" whatever the outcome
  }
  lib::print_line(std::cout, {"Done"});
}

void monitor(const Context& ctx, const Args& args) {
  if (args.empty()) {
    lib::print_line(std::cout, {"Not enough arguments. Use start/stop"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (!lib::IsRoot()) {
    lib::print_line(std::cout, {"You must run this as root user."});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const config::Layout& layout = ctx.env.layout;
  if (args[0] == "start") {
    if (isMonitorRunning(layout)) {
      lib::print_line(std::cout,
                      {"Another instance is already running with pid ", getMonitorPid(layout)});
      lib::request_exit(lib::ExitStatus::failure);
    }
    lib::print_line(std::cout, {"Monitoring Started"});
    std::cout << std::flush;
    const scanner::ScanContext scan{ctx.env, *ctx.engine};
    if (lib::ExitStatus status = monitor::StartMonitoring(scan, *ctx.config);
        status != lib::ExitStatus::success) {
      lib::request_exit(status);
    }
  } else if (args[0] == "directories") {
    // What monitor/gendirlist.sh writes into etc/monitor.txt.
    for (const std::string& directory : monitor::watched_directories(layout)) {
      std::cout << directory << "\n";
    }
  } else if (args[0] == "stop") {
    stop(layout);
  } else if (args[0] == "status") {
    if (isMonitorRunning(layout)) {
      lib::print_line(std::cout, {"Torvelund monitor running with pid:", getMonitorPid(layout)});
    } else {
      lib::print_line(std::cout, {"stopped"});
    }
  } else {
    lib::print_line(
        std::cout, {"ERROR: Invalid argument. Only (start|stop|status) paramteters are accepted."});
    lib::request_exit(lib::ExitStatus::failure);
  }
}

}  // namespace

void add_monitor(Command& root, Context& ctx) {
  Command& command = root.add_command(
      "monitor",
      "Files monitoring Daemon. Check for newly created files every 5 minutes and scan them.");
  command.run = [&ctx](const Command&, const Args& args) { monitor(ctx, args); };
}

}  // namespace cmd
