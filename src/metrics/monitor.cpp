#include "metrics/monitor.hpp"

#include "metrics/exposition.hpp"

#include <string>

namespace metrics {

lib::Status WriteMonitorMetrics(const std::string& dir, const MonitorSample& sample) {
  auto one = [](double value) { return std::vector<Sample>{{{}, value}}; };
  const std::vector<Family> families = {
      {"torvelund_monitor_pending_paths", "Modified paths waiting for the monitor's next scan.",
       Type::gauge, one(static_cast<double>(sample.pending_paths))},
      {"torvelund_monitor_lag_seconds",
       "How long the oldest path waiting for the monitor's scan has waited.", Type::gauge,
       one(sample.lag_seconds)},
      {"torvelund_monitor_overflows_total",
       "Times the watcher's event queue overflowed (changes missed) since the monitor started.",
       Type::counter, one(static_cast<double>(sample.overflows_total))},
      {"torvelund_monitor_scanned_files_total", "Files the monitor scanned since it started.",
       Type::counter, one(static_cast<double>(sample.scanned_total))},
      {"torvelund_monitor_infected_files_total",
       "Files the monitor found infected since it started.", Type::counter,
       one(static_cast<double>(sample.infected_total))},
      {"torvelund_monitor_last_cycle_timestamp_seconds",
       "When the monitor last finished a cycle, seconds since the epoch.", Type::gauge,
       one(static_cast<double>(sample.last_cycle_unix))},
  };
  return write_textfile(dir, k_monitor_file, families);
}

}  // namespace metrics
