#pragma once

#include "scanner/report.hpp"
#include "scanner/scan_file.hpp"
#include "scanner/skipped.hpp"

#include <ostream>
#include <string>

namespace scanner {

// What a batch got through.
struct BatchTally {
  // Files that the engines got through, ClamAV's detections included, and files left out by an
  // ignore expression not among them: all that passed the filter, unless a signal stopped the
  // scan.
  std::int64_t examined = 0;
  // Files that the engines found gone, unreadable or grown beyond the size limit.
  std::vector<SkippedFile> skipped;
  // Files judged clean from the verdict cache, and files that took the verdict of an identical
  // file scanned in the same batch, without a scan of their own (both among `examined`).
  std::int64_t from_cache = 0;
  std::int64_t shared = 0;
};

// Scans the files listed in `list_path` (one path per line) with both engines and leaves the
// sorted infected-file list in `output_path`: the list is filtered through the ignore
// expressions, ClamAV scans what remains (one process per worker, the list shared out by
// bytes), and the second engine scans the listed files that ClamAV did not report. A missing
// list is logged and leaves `output_path` unchanged; the ignore-expression files are not
// created here (without them nothing is scanned). The error, logged here too, says that ClamAV
// could not load its signatures and so scanned nothing: the list then holds what the second
// engine found. `unlisted` are further files whose names hold a line feed or a carriage return
// and so cannot stand in the list; they are scanned too. `tally`, when given, receives what the
// batch got through.
lib::Status ScanAndSaveReportToFile(const ScanContext& ctx, const std::string& list_path,
                                    const std::string& output_path,
                                    const std::vector<std::string>& unlisted = {},
                                    BatchTally* tally = nullptr);

// A recorded scan of the list at `list_path`: starts a report in the reports directory, prints
// "Started scan" and the scan ID to `out` (and writes the ID to `scan_id_file` unless empty),
// creates missing ignore-expression files, scans into the report's infected-file list, completes
// the report and prints the listing and the summary table to `out`. Returns the completed
// report. A missing list is a fatal log entry: the process ends with status 1.
// `unlisted` are further files that cannot stand in the list (see ScanAndSaveReportToFile); they
// count as scanned files.
// `start_paths` are what the list was made from, as the report records them.
// `listing_skipped` names a file of the files that the listing left out (skipped_record lines),
// which the report's list of skipped files begins with; the engines add those they could not
// read. When a signal stops the scan, the counts and the percentage are what was scanned.
ScanReport ScanFromFile(const ScanContext& ctx, const std::string& list_path,
                        const std::string& scan_id_file, std::ostream& out,
                        const std::vector<std::string>& unlisted = {},
                        const std::vector<std::string>& start_paths = {},
                        const std::string& listing_skipped = {});

// Logs, at info level on standard error (standard output stays as it is), where the report of
// the finished scan `report` is and, when it found something not yet quarantined, the command
// that quarantines it.
void LogWhereTheReportIs(const ScanReport& report);

// Ends the process with status 1 when `report` says the scan went wrong (status "error"): called
// by the scan commands once the report has been acted on and mailed.
void ExitIfScanFailed(const ScanReport& report);

// The end of a scan command, once the report has been acted on: its JSON Lines and metrics
// (PublishScan), where the report is, then status 1 when the scan went wrong or `failed` (a start
// path missing, a quarantine or mail that failed).
void FinishScanCommand(const ScanContext& ctx, const ScanReport& report, bool failed);

// Appends the second-engine record `path`:`name` (quoted where needed) to `output_path`,
// created with mode 0600 when missing; a failure is logged at error level.
void addInfectedFile(const std::string& path, const std::string& name,
                     const std::string& output_path);

}  // namespace scanner
