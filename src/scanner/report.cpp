#include "scanner/report.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "lib/random.hpp"
#include "lib/system.hpp"
#include "lib/table.hpp"
#include "scanner/detection_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <variant>

namespace scanner {

namespace {

const std::string k_rule(50, '-');

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string today_yyyymmdd(std::int64_t unix_seconds) {
  const std::string text = lib::local_time_text(unix_seconds);  // YYYY-MM-DD HH:MM:SS
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
}

lib::json::ObjectWriter to_json(const ScanReport& r, lib::json::ObjectWriter::Style style) {
  lib::json::ObjectWriter writer(style);
  writer.add("id", r.ID)
      .add("files_scanned", r.FilesScanned)
      .add("files_infected", r.FilesInfected)
      .add("start_time", r.StartTime)
      .add("end_time", r.EndTime)
      .add("status", r.Status)
      .add("quarantine", r.Quarantine)
      .add("pid", r.PID)
      .add("scan_path", r.ScanPath)
      .add("start_time_unix", r.StartTimeUnix)
      .add("end_time_unix", r.EndTimeUnix)
      .add("scan_time", r.ScanTime)
      .add("report_file", r.ReportFile)
      .add("report_summary_file", r.ReportSummaryFile)
      .add("scan_percent", r.ScanPercent);
  // Only a scan that skipped files has these: every other report keeps its usual form.
  if (r.FilesSkipped > 0) {
    writer.add("files_skipped", r.FilesSkipped).add("skipped_file", r.SkippedListFile);
  }
  if (r.FilesFromCache > 0 || r.FilesShared > 0) {
    writer.add("files_from_cache", r.FilesFromCache).add("files_shared", r.FilesShared);
  }
  return writer;
}

// Records of an infected-file list: its lines, except that a quoted path holding line feeds
// (a name no line list could carry) is one record however many lines it spans.
lib::Result<std::int64_t> count_records(const std::string& path) {
  auto text = lib::read_file(path);
  if (!text) {
    return text.error();
  }
  InfectedListReader reader(*text);
  std::int64_t count = 0;
  while (reader.next()) {
    ++count;
  }
  return count;
}

}  // namespace

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') {
    return directory + name;
  }
  return directory + "/" + name;
}

void ScanReport::StartScan(const std::string& list_path, const std::string& reports_dir) {
  auto count = lib::count_lines(list_path);
  if (!count) {
    LOG_ERROR(count.error());
  }
  const std::int64_t now = std::time(nullptr);

  // A new ID until its report file is free; an unreadable directory ends the search, and the
  // save reports the failure.
  do {
    ID = today_yyyymmdd(now) + "-" + lib::random_hex(3);
    ReportFile = join_path(reports_dir, ID + ".txt");
    ReportSummaryFile = join_path(reports_dir, ID + ".report");
  } while (exists(ReportSummaryFile));

  FilesInfected = 0;
  FilesScanned = count.value_or(0);
  PID = ::getpid();
  Status = "running";
  StartTimeUnix = now;
  StartTime = lib::local_time_text(now);
  Quarantine = false;
  std::ignore = SaveReport();                         // logged inside; the scan goes on
  lib::log::set_field(lib::log::Field::scan_id, ID);  // structured log lines carry it from here
  LOG_DEBUG("Starting Scan. ScanReport => ", ToString());
}

void ScanReport::EndScan() {
  if (exists(ReportFile)) {
    auto count = count_records(ReportFile);
    if (count) {
      LOG_DEBUG("Num Infected : ", *count);
      FilesInfected = *count;
    } else {
      LOG_DEBUG(count.error());
    }
  }
  const std::int64_t now = std::time(nullptr);
  Status = "completed";
  EndTimeUnix = now;
  EndTime = lib::local_time_text(now);
  ScanPercent = 100;
  ScanTime = lib::trim(lib::SecondsToHuman(EndTimeUnix - StartTimeUnix));
  std::ignore = SaveReport();  // logged inside; the scan goes on
  LOG_DEBUG("Scan Complete. ScanReport => ", ToString());
}

void ScanReport::RecordSkipped(std::string listed, const std::vector<SkippedFile>& found) {
  for (const auto& file : found) {
    listed += skipped_record(file);
  }
  if (listed.empty()) {
    return;
  }
  std::int64_t count = 0;
  InfectedListReader reader(listed, ListKind::quarantined);
  while (reader.next()) {
    ++count;
  }
  constexpr std::string_view k_summary_suffix = ".report";
  std::string path = ReportSummaryFile;
  if (path.ends_with(k_summary_suffix)) {
    path.resize(path.size() - k_summary_suffix.size());
  }
  path += ".skipped";
  if (lib::Status written = lib::write_file_atomic(path, listed, 0600); !written) {
    LOG_ERROR(written.error());
    return;
  }
  FilesSkipped = count;
  SkippedListFile = std::move(path);
  std::ignore = SaveReport();  // logged inside; the scan goes on
}

std::string ScanReport::EncodeReport() const {
  return to_json(*this, lib::json::ObjectWriter::Style::indented).finish();
}

lib::Status ScanReport::SaveReport() const {
  lib::Status status = lib::write_file_atomic(ReportSummaryFile, EncodeReport(), 0600);
  if (!status) {
    LOG_ERROR(status.error());
  }
  return status;
}

lib::Status ScanReport::LoadReport(const std::string& path) {
  auto text = lib::read_file(path);
  if (!text) {
    LOG_DEBUG(text.error());
    return text.error();
  }
  return DecodeReport(*text);
}

lib::Status ScanReport::DecodeReport(std::string_view text) {
  auto object = lib::json::parse_object(text);
  if (!object) {
    return object.error();
  }
  // A member of the wrong type is skipped and the rest still read; the first error is returned.
  lib::Status status = lib::Status::ok();
  auto decode = [&](std::string_view key, auto& field) {
    lib::Status decoded = lib::json::decode_member(*object, "ScanReport", key, field);
    if (status && !decoded) {
      status = std::move(decoded);
    }
  };
  decode("id", ID);
  decode("files_scanned", FilesScanned);
  decode("files_infected", FilesInfected);
  decode("start_time", StartTime);
  decode("end_time", EndTime);
  decode("status", Status);
  decode("quarantine", Quarantine);
  decode("pid", PID);
  decode("scan_path", ScanPath);
  decode("start_time_unix", StartTimeUnix);
  decode("end_time_unix", EndTimeUnix);
  decode("scan_time", ScanTime);
  decode("report_file", ReportFile);
  decode("report_summary_file", ReportSummaryFile);
  decode("scan_percent", ScanPercent);
  decode("files_skipped", FilesSkipped);
  decode("skipped_file", SkippedListFile);
  decode("files_from_cache", FilesFromCache);
  decode("files_shared", FilesShared);
  return status;
}

lib::Status ScanReport::LoadScanID(const std::string& scan_id, const std::string& reports_dir) {
  // A scan ID names a file in the reports directory and nothing else: with a "/" it could name
  // a report that an account wrote, whose list root would then act on.
  if (scan_id.find('/') != std::string::npos || scan_id.find('\0') != std::string::npos) {
    const lib::Error error("invalid scan ID " + scan_id);
    LOG_DEBUG(error);
    return error;
  }
  return LoadReport(join_path(reports_dir, scan_id + ".report"));
}

std::string ScanReport::ToString() const {
  return to_json(*this, lib::json::ObjectWriter::Style::compact).finish();
}

void ScanReport::PrintSummary(std::ostream& out) const {
  lib::Table table({"Scan", "Summary"}, lib::Table::Alignment::left);
  table.add_row({"Scan Id", lib::trim(ID)});
  table.add_row({"Files Scanned", std::to_string(FilesScanned)});
  table.add_row({"Files Infected", std::to_string(FilesInfected)});
  table.add_row({"Start Time", StartTime});
  table.add_row({"Quarantined", Quarantine ? "true" : "false"});
  table.add_row({"Scan Took", ScanTime});
  if (FilesSkipped > 0) {
    table.add_row({"Files Skipped", std::to_string(FilesSkipped)});
  }
  // A scan that did not complete says so wherever its summary is shown.
  if (Status != "completed") {
    table.add_row({"Status", Status});
  }
  out << table.render();
}

void ScanReport::PrintInfectedFiles(std::ostream& out) const {
  out << k_rule << "\n"
      << "Suspicious/Infected files\n"
      << k_rule << "\n";
  if (FilesInfected == 0) {
    out << "*** None found ***\n";
    return;
  }
  auto text = lib::read_file(ReportFile);
  if (!text) {
    LOG_ERROR(text.error());
    return;
  }
  // The same reading as counting and quarantining: a ClamAV record's path may hold ": ".
  InfectedListReader reader(*text, Quarantine ? ListKind::quarantined : ListKind::detections);
  while (std::optional<lib::delimited::Record> record = reader.next()) {
    const auto& f = *record;
    switch (f.size()) {
      case 1:
        out << lib::printable(f[0]) << "\n";
        break;
      case 2:
        out << lib::printable(f[0]) << " : " << lib::printable(f[1]) << "\n";
        break;
      case 3:
        out << lib::printable(f[0]) << " : " << lib::printable(f[1]) << "  =>  "
            << lib::printable(f[2]) << "\n";
        break;
      default:
        LOG_DEBUG("ERROR:", lib::delimited::format_record(f, ':'));
    }
  }
}

void ScanReport::PrintSkippedFiles(std::ostream& out) const {
  if (FilesSkipped == 0 || SkippedListFile.empty()) {
    return;
  }
  out << k_rule << "\n"
      << "Skipped files (not scanned)\n"
      << k_rule << "\n";
  auto text = lib::read_file(SkippedListFile);
  if (!text) {
    LOG_ERROR(text.error());
    return;
  }
  for (const auto& file : read_skipped(*text)) {
    out << lib::printable(file.path) << " : " << lib::printable(file.reason) << "\n";
  }
}

}  // namespace scanner
