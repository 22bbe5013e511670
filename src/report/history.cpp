#include "report/history.hpp"

#include "lib/console.hpp"
#include "lib/log.hpp"
#include "lib/table.hpp"
#include "scanner/report.hpp"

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

const std::vector<std::string> k_titles = {"Scan ID", "Quarantine", "Start Time",
                                           "Scanned", "Infected",   "Status"};
const std::vector<std::string> k_title_colours = {"1;42;97", "1;42;97",  "1;42;97",
                                                  "1;42;97", "41;37;97", "1;42;97"};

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

bool is_report_file(const std::string& directory, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.compare(dot, std::string::npos, ".report") != 0) {
    return false;
  }
  struct stat st {};
  return ::lstat(scanner::join_path(directory, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool PrintScanHistory(const std::string& reports_dir, std::ostream& out) {
  auto names = list_directory(reports_dir);
  if (!names) {
    LOG_ERROR(names.error());
    return false;
  }
  lib::Table table(k_titles);
  table.colour_header(k_title_colours);
  if (names->size() > k_footer_threshold) {
    table.set_footer(k_titles);
  }
  std::vector<scanner::ScanReport> scans;
  for (const auto& name : *names) {
    if (!is_report_file(reports_dir, name)) {
      continue;
    }
    scanner::ScanReport scan;
    if (lib::Status loaded = scan.LoadReport(scanner::join_path(reports_dir, name)); !loaded) {
      LOG_ERROR(loaded.error());
      continue;
    }
    scans.push_back(std::move(scan));
  }
  // In the order they started, the newest last; the ID only orders scans of the same second.
  std::sort(scans.begin(), scans.end(), [](const auto& a, const auto& b) {
    return std::tie(a.StartTimeUnix, a.ID) < std::tie(b.StartTimeUnix, b.ID);
  });
  for (const auto& scan : scans) {
    table.add_row({scan.ID, scan.Quarantine ? "true" : "false", scan.StartTime,
                   std::to_string(scan.FilesScanned), std::to_string(scan.FilesInfected),
                   scan.Status});
  }
  out << table.render();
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
