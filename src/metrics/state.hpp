#pragma once

#include "metrics/exposition.hpp"

#include "config/environment.hpp"
#include "lib/result.hpp"

#include <ctime>
#include <vector>

namespace metrics {

// The file of the series read from the program's databases and directories, written by
// `torvelund metrics` from its timer.
inline constexpr const char* k_state_file = "torvelund_state.prom";

// The series of what the other writers leave behind, at `now`: the upload hooks' verdicts by
// action (http_upload, ftp_logs), the WAF collector's hits by rule (waf_logs), the RBL checker's
// last check of each address (scan, scan_log), the files in each quarantine directory, and the
// version and age of each engine's signature set. A source that cannot be read is left out of
// its series and shows as 0 in torvelund_metrics_source_up.
std::vector<Family> CollectState(const config::Environment& env, std::time_t now);

}  // namespace metrics
