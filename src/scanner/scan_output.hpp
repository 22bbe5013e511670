#pragma once

#include "lib/json_text.hpp"
#include "scanner/report.hpp"
#include "scanner/scan_file.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

// The version of every JSON object the commands print with --json. A new member does not change
// it; a member that goes or changes its meaning does.
inline constexpr std::int64_t k_json_schema = 1;

// How a scan command shows what it found, and as which kind of scan its metrics count it.
struct ScanOutput {
  std::string kind;   // the command: scan, scan-from-file, scan-file, scan-all-accounts, cron-scan
  bool json = false;  // JSON Lines on `json_out` in place of the listing and the summary table
  std::ostream* json_out = nullptr;
};

// One record of a scan's infected-file list.
struct Detection {
  std::string path;
  std::string name;  // without the white space ClamAV's records carry
  // After quarantine: where the file went, or why it could not.
  std::optional<std::string> quarantine;
};

// The records of the infected-file list of `report`; a list that cannot be read gives none, with
// an error-level log line.
std::vector<Detection> ReadDetections(const ScanReport& report);

// A new object with its "schema" and "type" members.
lib::json::ObjectWriter json_object(std::string_view type);

// The members of a report's record, as the JSON output names them.
void add_report_members(lib::json::ObjectWriter& writer, const ScanReport& report);

// A detection's object, compact.
std::string detection_json(const Detection& detection, std::string_view scan_id);

// The JSON Lines of a finished scan: one "detection" object a record of its list, then the
// "summary" object of its kind.
void WriteScanJson(const ScanReport& report, std::string_view kind, std::ostream& out);

// What a finished recorded scan leaves beside its report: its JSON Lines when the output asks for
// them, and the scans' metrics file when root runs it. A metrics file that cannot be written is a
// warning; the scan's result stands.
void PublishScan(const ScanContext& ctx, const ScanReport& report);

}  // namespace scanner
