#pragma once

#include "config/environment.hpp"
#include "quarfile/quarfile.hpp"

#include <cstdint>
#include <string>

namespace metrics {

// The log of the files root restored from quarantine: one JSON object a line (time, the
// quarantined file, where it went back, its detection), root's alone (0600), appended to by
// every restore and counted by `torvelund metrics`.
std::string restore_log_path(const config::Layout& layout);

// Appends the restore of `info` to the log, when root restored it; an account's restore of its
// own quarantine is not the server's. A failure is a warning: the file is back all the same.
void RecordRestore(const config::Environment& env, const quarfile::Info& info);

// The restores in the log at `path`: its lines; 0 when there is none.
std::int64_t count_restores(const std::string& path);

}  // namespace metrics
