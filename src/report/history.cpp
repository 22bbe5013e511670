#include "report/history.hpp"

#include "lib/console.hpp"
#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"
#include "lib/table.hpp"
#include "scanner/report.hpp"
#include "scanner/scan_output.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

namespace report {

namespace {

// A footer repeats the headers once the directory holds more than this many entries.
constexpr std::size_t k_footer_threshold = 5;

// Serves as header and footer; the cells passed to `add_row` and the entries of `k_title_colours`
// follow the same order, so a column has to be changed in all three places.
const std::vector<std::string> k_titles = {"Scan ID", "Quarantine", "Start Time",
                                           "Scanned", "Infected",   "Status"};
const std::vector<std::string> k_title_colours = {"1;42;97", "1;42;97",  "1;42;97",
                                                  "1;42;97", "41;37;97", "1;42;97"};

// Lets unique_ptr close the directory on every way out of the function; it is not called for a
// null pointer.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in `directory` as it lists them, without "." and "..".
lib::Result<std::vector<std::string>> list_directory(const std::string& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    return lib::errno_error("open " + directory, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) {
    return lib::errno_error("readdirent " + directory, errno);
  }
  return names;
}

// Only the last extension counts: "a.b.report" passes, "a.report.gz" does not. Because lstat does
// not follow links, a symbolic link to a report is refused, as is a file that has vanished since
// the listing.
bool is_report_file(const std::string& directory, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.compare(dot, std::string::npos, ".report") != 0) {
    return false;
  }
  struct stat st {};
  return ::lstat(scanner::join_path(directory, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

struct History {
  std::size_t entries = 0;  // names in the directory, whatever they are
  std::vector<scanner::ScanReport> scans;
};

// The reports in `reports_dir`, in the order they started, the newest last; unreadable ones are
// logged and left out.
lib::Result<History> load_history(const std::string& reports_dir) {
  auto names = list_directory(reports_dir);
  if (!names) {
    return names.error();
  }
  History history;
  history.entries = names->size();
  for (const auto& name : *names) {
    if (!is_report_file(reports_dir, name)) {
      continue;
    }
    scanner::ScanReport scan;
    if (lib::Status loaded = scan.LoadReport(scanner::join_path(reports_dir, name)); !loaded) {
      LOG_ERROR(loaded.error());
      continue;
    }
    history.scans.push_back(std::move(scan));
  }
  // The ID only orders scans of the same second.
  std::sort(history.scans.begin(), history.scans.end(), [](const auto& a, const auto& b) {
    return std::tie(a.StartTimeUnix, a.ID) < std::tie(b.StartTimeUnix, b.ID);
  });
  return history;
}

}  // namespace

bool PrintScanHistory(const std::string& reports_dir, std::ostream& out) {
  auto history = load_history(reports_dir);
  if (!history) {
    LOG_ERROR(history.error());
    return false;
  }
  lib::Table table(k_titles);
  table.colour_header(k_title_colours);
  if (history->entries > k_footer_threshold) {
    table.set_footer(k_titles);
  }
  for (const auto& scan : history->scans) {
    table.add_row({scan.ID, scan.Quarantine ? "true" : "false", scan.StartTime,
                   std::to_string(scan.FilesScanned), std::to_string(scan.FilesInfected),
                   scan.Status});
  }
  out << table.render();
  return true;
}

bool WriteScanHistoryJson(const std::string& reports_dir, std::ostream& out) {
  auto history = load_history(reports_dir);
  if (!history) {
    LOG_ERROR(history.error());
    return false;
  }
  for (const auto& scan : history->scans) {
    lib::json::ObjectWriter entry = scanner::json_object("scan");
    scanner::add_report_members(entry, scan);
    out << entry.finish() << "\n";
  }
  out << std::flush;
  return true;
}

bool WriteReportJson(const std::string& scan_id, const std::string& reports_dir, std::ostream& out,
                     std::ostream& errors) {
  scanner::ScanReport scan;
  if (lib::Status loaded = scan.LoadScanID(scan_id, reports_dir); !loaded) {
    lib::print_line(errors, {"ERROR: Loading report.", loaded.error().message()});
    return false;
  }
  lib::json::ObjectWriter document = scanner::json_object("report");
  scanner::add_report_members(document, scan);
  std::vector<std::string> detections;
  for (const auto& detection : scanner::ReadDetections(scan)) {
    detections.push_back(scanner::detection_json(detection, scan.ID));
  }
  document.add_json("detections", lib::json::array(detections));
  std::vector<std::string> skipped;
  if (scan.FilesSkipped > 0 && !scan.SkippedListFile.empty()) {
    if (auto text = lib::read_file(scan.SkippedListFile)) {
      for (const auto& file : scanner::read_skipped(*text)) {
        lib::json::ObjectWriter entry(lib::json::ObjectWriter::Style::compact);
        entry.add("path", file.path).add("reason", file.reason);
        skipped.push_back(entry.finish());
      }
    } else {
      LOG_ERROR(text.error());
    }
  }
  document.add_json("skipped", lib::json::array(skipped));
  out << document.finish() << "\n" << std::flush;
  return true;
}

bool ViewReport(const std::string& scan_id, const std::string& reports_dir, std::ostream& out) {
  scanner::ScanReport scan;
  if (lib::Status loaded = scan.LoadScanID(scan_id, reports_dir); !loaded) {
    lib::print_line(out, {"ERROR: Loading report.", loaded.error().message()});
    return false;
  }
  scan.PrintInfectedFiles(out);
  scan.PrintSkippedFiles(out);
  scan.PrintSummary(out);
  return true;
}

}  // namespace report
