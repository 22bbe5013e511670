#pragma once

#include "config/config.hpp"
#include "config/layout.hpp"
#include "lib/exit.hpp"
#include "lib/result.hpp"
#include "scanner/scan_file.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

// The file monitor: a daemon whose watcher (fanotify, see fanotify.hpp, or inotifywait, see
// watcher.hpp) hands it every file written or moved into the accounts' directories, kept once
// each in a bounded set (pending.hpp) that a sweep by change time replaces whenever events were
// lost; every cycle scans up to a set number of the waiting files, the accounts in turns, in
// one batch, then logs, deletes or quarantines each infected file as the
// configuration's `monitoring_action` says at that moment, with one row of `monitoring_log` per
// infected file.

// The period between two cycles.
inline constexpr std::chrono::seconds k_cycle_period{5};

// One infected file of a cycle, as stored in `monitoring_log`.
struct LogRow {
  std::string file_path;
  std::string malware;
  std::string action;               // "log", "delete" or "quarantine"
  std::string quar_path;            // the quarantined file, or empty
  std::optional<uid_t> writer_uid;  // the account whose process wrote it, when the watcher knew
};

// Creates `monitoring_log` in `database` when missing; errors are logged.
void create_table(const std::string& database);

// The directories the monitor watches where no list was written by hand: the web directories of
// every account of the panel the server carries, and without a panel each /home/*/public_html
// and /var/www/html. A name no line of the list can carry is left out with a warning.
std::vector<std::string> watched_directories(const config::Layout& layout);

// clearMonitorList: runs the directory-list script, then writes into the work list the lines
// of the generated list whose trimmed path exists, each trimmed and ended by a line feed. The
// error when the generated list cannot be read or the work list written.
lib::Status clearMonitorList(const config::Layout& layout);

// The action `monitoring_action` names: "delete" and "quarantine" exactly, anything else "log".
std::string action_for(const std::string& monitoring_action);

// StartMonitoring: runs the daemon in the foreground until SIGINT, SIGTERM or SIGHUP. Returns
// the status the process ends with: failure when another daemon holds the PID file or the
// directory lists cannot be made.
lib::ExitStatus StartMonitoring(const scanner::ScanContext& ctx, const config::ConfigStore& config);

}  // namespace monitor
