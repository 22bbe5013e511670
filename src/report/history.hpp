#pragma once

#include <ostream>
#include <string>

namespace report {

// Writes the history table of the scans whose reports lie in `reports_dir` to `out`: one row
// per ".report" file (scan ID, quarantine, start time, files scanned, files infected), in the
// order the directory lists them, with coloured headers, and a footer repeating the headers
// when the directory holds more than five entries. Unreadable reports are logged and skipped;
// an unreadable directory is logged, nothing is written, and false returned.
bool PrintScanHistory(const std::string& reports_dir, std::ostream& out);

// The same scans as JSON Lines: one "scan" object each, the oldest first.
bool WriteScanHistoryJson(const std::string& reports_dir, std::ostream& out);

// Writes the infected-file listing, the skipped files and the summary table of the scan
// `scan_id` to `out`, or "ERROR: Loading report." and the reason, returning false, when its
// report cannot be loaded.
bool ViewReport(const std::string& scan_id, const std::string& reports_dir, std::ostream& out);

// The same report as one JSON document (a "report" object holding its detections and skipped
// files) on one line of `out`; the error goes to `errors`.
bool WriteReportJson(const std::string& scan_id, const std::string& reports_dir, std::ostream& out,
                     std::ostream& errors);

}  // namespace report
