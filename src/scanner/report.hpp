#pragma once

#include "lib/result.hpp"
#include "scanner/skipped.hpp"

#include <cstdint>
#include <ostream>
#include <string>

namespace scanner {

// The status of a scan during which ClamAV could not load its signatures: only the second engine
// scanned.
inline constexpr const char* k_status_error = "error";

// One batch scan's record, saved as "<ID>.report" (JSON) in the invoking user's reports
// directory beside the scan's infected-file list "<ID>.txt".
struct ScanReport {
  std::string ID;                  // "id": local start date YYYYMMDD, "-", six hex digits
  std::int64_t FilesScanned = 0;   // "files_scanned": lines of the list handed to the scan
  std::int64_t FilesInfected = 0;  // "files_infected": lines of the infected-file list at the end
  std::string StartTime;           // "start_time": local, YYYY-MM-DD HH:MM:SS
  std::string EndTime;             // "end_time": empty until the end
  std::string Status;       // "status": "running", then "completed", "interrupted" or "error"
  bool Quarantine = false;  // "quarantine": whether the files have been quarantined
  std::int64_t PID = 0;     // "pid": the scanning process
  // "scan_path": the start paths in the order given, each ended by a line feed (empty for a
  // scan of a list that came from no start path: the monitor's).
  std::string ScanPath;
  std::int64_t StartTimeUnix = 0;  // "start_time_unix"
  std::int64_t EndTimeUnix = 0;    // "end_time_unix": 0 until the end
  std::string ScanTime;            // "scan_time": the duration in words; empty until the end
  std::string ReportFile;          // "report_file": the infected-file list
  std::string ReportSummaryFile;   // "report_summary_file": this record's file
  // "scan_percent": 0 while running, 100 at the end; the share of the listed files that were
  // scanned when a signal stopped the scan.
  std::int64_t ScanPercent = 0;
  // The two below are written only when the scan skipped files.
  // "files_skipped": files not scanned (larger than the size limit, unreadable or gone)
  std::int64_t FilesSkipped = 0;
  // "skipped_file": the list of those files, each with why ("<ID>.skipped")
  std::string SkippedListFile;
  // The two below are written only when the scan shared verdicts.
  // "files_from_cache": files judged clean from the verdict cache, without a scan
  std::int64_t FilesFromCache = 0;
  // "files_shared": files that took the verdict of an identical file scanned in the same run
  std::int64_t FilesShared = 0;

  bool operator==(const ScanReport&) const = default;

  // Fills the record for a new scan of the list at `list_path` with an ID whose report file does
  // not exist yet in `reports_dir`, and saves it as "running".
  void StartScan(const std::string& list_path, const std::string& reports_dir);

  // Counts the infected-file list, marks the record "completed" and saves it.
  void EndScan();

  // Writes the list of skipped files beside the report: the records `listed` (as skipped_record
  // writes them) and then `found`; sets FilesSkipped and SkippedListFile and saves the record.
  // Nothing is written when both are empty.
  void RecordSkipped(std::string listed, const std::vector<SkippedFile>& found);

  // The report file's text: keys in field order, four-space indentation.
  std::string EncodeReport() const;

  // Writes the record to ReportSummaryFile (mode 0600: the account's own); the error is logged and
  // returned.
  lib::Status SaveReport() const;

  // Reads the report file at `path` into the record: keys match without regard to case, unknown
  // keys are ignored, missing ones keep their values. A read error is logged at debug level.
  lib::Status LoadReport(const std::string& path);

  // Reads the text of a report file into the record, as LoadReport does.
  lib::Status DecodeReport(std::string_view text);

  // LoadReport of the report file of `scan_id` in `reports_dir`.
  lib::Status LoadScanID(const std::string& scan_id, const std::string& reports_dir);

  // The record as compact JSON, for debug lines.
  std::string ToString() const;

  // Writes the boxed summary table to `out`.
  void PrintSummary(std::ostream& out) const;

  // Writes the infected-file listing to `out`; a list that cannot be read stops the listing with
  // an error-level log line.
  void PrintInfectedFiles(std::ostream& out) const;

  // Writes the skipped files with why to `out`, when there are any.
  void PrintSkippedFiles(std::ostream& out) const;
};

// `directory` joined with `name` by exactly one "/".
std::string join_path(const std::string& directory, const std::string& name);

}  // namespace scanner
