#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <string>

namespace metrics {

// The file of the scans' series in the textfile directory.
inline constexpr const char* k_scan_file = "torvelund_scan.prom";

// The end of one recorded scan, as its series show it.
struct ScanSample {
  std::string kind;    // the command that ran it: scan, scan-from-file, scan-all-accounts, ...
  std::string status;  // the report's: completed, interrupted, error
  std::int64_t start_unix = 0;
  std::int64_t end_unix = 0;
  std::int64_t files_scanned = 0;
  std::int64_t files_infected = 0;
  std::int64_t files_skipped = 0;
  bool quarantined = false;
  std::int64_t files_from_cache = 0;  // judged clean from the verdict cache
  std::int64_t files_shared = 0;      // took the verdict of an identical file scanned in the run
};

// Replaces the series of `sample.kind` in torvelund_scan.prom in `dir` and keeps those of the
// other kinds, which earlier scans wrote: the last scan of each kind stays visible. The file is
// rewritten whole under the lock file `lock_path` (root's own, outside `dir`), so that two scans
// ending together lose neither; a file there that root did not write is not read back.
lib::Status WriteScanMetrics(const std::string& dir, const std::string& lock_path,
                             const ScanSample& sample);

}  // namespace metrics
