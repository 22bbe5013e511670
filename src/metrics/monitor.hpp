#pragma once

#include "lib/result.hpp"

#include <cstdint>

namespace metrics {

// The file of the monitor's series in the textfile directory: the monitor alone writes it.
inline constexpr const char* k_monitor_file = "torvelund_monitor.prom";

// What the file monitor reports after each cycle.
struct MonitorSample {
  std::int64_t pending_paths = 0;    // modified paths waiting for their scan
  double lag_seconds = 0;            // how far the oldest of them is behind
  std::int64_t overflows_total = 0;  // the watcher's queue overflows since the monitor started
  std::int64_t scanned_total = 0;    // files the monitor has scanned since it started
  std::int64_t infected_total = 0;   // of them, files found infected
  std::int64_t last_cycle_unix = 0;  // when this cycle ended, seconds since the epoch
};

// Writes torvelund_monitor.prom in the textfile directory `dir` (whole, atomically) from
// `sample`. A failure is returned for the monitor to log as a warning; it never stops a cycle.
lib::Status WriteMonitorMetrics(const std::string& dir, const MonitorSample& sample);

}  // namespace metrics
