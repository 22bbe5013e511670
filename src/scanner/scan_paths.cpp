#include "scanner/scan_paths.hpp"

#include <limits.h>

#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "lib/interrupt.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "lib/safe_path.hpp"
#include "lib/system.hpp"
#include "lib/walk.hpp"
#include "mail/mail.hpp"
#include "scanner/quarantine_scan.hpp"
#include "scanner/report_mail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace scanner {

namespace {

// Whether ClamAV can read `path` from a line of its file list: no line end in it, and short
// enough for the kernel to take whole.
bool fits_on_a_line(const std::string& path) {
  return path.find_first_of("\n\r") == std::string::npos && path.size() < PATH_MAX;
}

// The start paths named on the command line that can be looked at; each of the others is an
// error (logged here) that makes the scan end with status 1 once the rest is scanned.
std::vector<std::string> existing_starts(const std::vector<std::string>& starts, bool& missing) {
  std::vector<std::string> found;
  for (const auto& start : starts) {
    struct stat st {};
    if (::lstat(lib::safe_path::anchored(start).c_str(), &st) != 0) {
      LOG_ERROR("Cannot scan ", lib::printable(start), ": ", std::strerror(errno));
      missing = true;
      continue;
    }
    found.push_back(start);
  }
  return found;
}

// Mails the report as the options ask; false when the mail could not be handed over.
bool mail_report(const ScanContext& ctx, const ScanOptions& options, const ScanReport& report,
                 std::ostream& out) {
  const std::string host = lib::system_hostname();
  const std::string sender =
      options.email_from.empty() ? mail::program_mailbox(host) : options.email_from;
  if (options.email_when_positive && report.FilesInfected < 1) {
    out << "0 Infected files. Not emailing report.\n";
    return true;
  }
  if (!EmailReport(report, ctx.env.layout, sender, options.email_to,
                   "Torvelund Report [" + host + "]")) {
    out << "ERROR Sending email\n";
    return false;
  }
  return true;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::nullopt;
  }
  return Identity{st.st_dev, st.st_ino};
}

// `starts` without those that another start covers: the same directory given twice (the later
// goes), or one that lies inside another.
std::vector<std::string> without_overlaps(const std::vector<std::string>& starts) {
  std::vector<std::optional<Identity>> own;
  for (const auto& start : starts) {
    own.push_back(identity_of(lib::safe_path::anchored(start), false));
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < i && own[i] && !covered; ++j) {
      covered = own[j] == own[i];
    }
    // Each directory above the start, as the path names it.
    const std::string path = lib::safe_path::anchored(starts[i]);
    for (std::size_t slash = path.rfind('/');
         own[i] && !covered && slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const auto above = identity_of(path.substr(0, slash), true);
      for (std::size_t j = 0; j < starts.size() && above && !covered; ++j) {
        covered = j != i && own[j] == above;
      }
    }
    if (covered) {
      LOG_INFO("Not listing ", starts[i], " again: another start path holds it");
    } else {
      kept.push_back(starts[i]);
    }
  }
  return kept;
}

}  // namespace

void FileList::add_files_under_all(const std::vector<std::string>& starts) {
  for (const auto& start : without_overlaps(starts)) {
    add_files_under(start);
  }
}

void FileList::add_files_under_all(const std::vector<std::string>& starts,
                                   const lib::FileSelector& select) {
  for (const auto& start : without_overlaps(starts)) {
    add_files_under(start, select);
  }
}

FileList::FileList(FileList&& other) noexcept
    : list_path(std::exchange(other.list_path, {})),
      unlisted(std::move(other.unlisted)),
      skipped_path(std::exchange(other.skipped_path, {})),
      max_size(other.max_size),
      own_dirs(std::move(other.own_dirs)) {}

FileList::~FileList() {
  for (const std::string* path : {&list_path, &skipped_path}) {
    if (!path->empty()) {
      ::unlink(path->c_str());
    }
  }
}

FileList FileList::create(const config::Environment& env, const std::string& prefix) {
  // From here on a signal stops the run at its next step, so that the lists are removed.
  lib::interrupt::catch_signals();
  FileList list;
  list.list_path = lib::TempNam(env.tmp_dir, prefix);
  list.skipped_path = lib::TempNam(env.tmp_dir, prefix + "skipped-");
  list.max_size = env.deployment.scan_max_file_size;
  list.own_dirs = std::make_shared<const ProductDirectories>(env);
  return list;
}

void FileList::add_files_under(const std::string& start) {
  add_files_under(start, [](const struct stat&) { return true; });
}

void FileList::add_files_under(const std::string& given, const lib::FileSelector& select) {
  // The list outlives the working directory: a relative path would name other files when the
  // scan is quarantined from elsewhere.
  const std::string start = lib::safe_path::anchored(given);
  if (start.empty()) {
    LOG_WARN("Cannot scan ", given, ": the working directory cannot be found");
    return;
  }
  if (lib::interrupt::requested()) {
    return;
  }
  LOG_DEBUG("Listing files under ", start);
  struct stat st {};
  const bool inside_own =
      own_dirs != nullptr && ((::lstat(start.c_str(), &st) == 0 && own_dirs->holds(start, st)) ||
                              own_dirs->contains(start));
  const lib::DirectorySkip skip =
      own_dirs != nullptr && !inside_own ? own_dirs->skip() : lib::DirectorySkip();
  std::ofstream out(list_path, std::ios::binary | std::ios::app);
  std::ofstream skipped;
  if (!skipped_path.empty()) {
    skipped.open(skipped_path, std::ios::binary | std::ios::app);
  }
  // The walk passes a file on right after its selector took it: the size seen there is the
  // size of the file passed on.
  std::int64_t size = 0;
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  lib::walk_regular_files(
      start,
      [&](const struct stat& file) {
        size = file.st_size;
        return select(file);
      },
      [&](const std::string& path) {
        if (size > max_size) {
          skipped << skipped_record({path, too_large});
        } else if (fits_on_a_line(path)) {
          out << path << '\n';
        } else {
          unlisted.push_back(path);
        }
      },
      skip);
}

bool ScanPaths(const ScanContext& ctx, const ScanOptions& options, std::ostream& out) {
  if (options.paths.empty()) {
    out << "ERROR: No file/directories provided\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  FileList files = FileList::create(ctx.env, "torvelund-find-");
  LOG_INFO("Generating file list - START");
  bool missing = false;
  const std::vector<std::string> starts = existing_starts(options.paths, missing);
  if (!files.list_path.empty()) {
    files.add_files_under_all(starts);
  }
  LOG_INFO("Generating file list - DONE");
  LOG_INFO("Starting Scan");
  ScanReport report = ScanFromFile(ctx, files.list_path, options.scan_id_file, out, files.unlisted,
                                   options.paths, files.skipped_path);

  // Quarantine comes after the report is complete and before the mail, so a mailed report of a
  // quarantined scan shows the quarantine paths.
  bool failed = missing;
  if (options.quarantine) {
    const ProductDirectories kept(ctx.env);
    if (lib::Status quarantined =
            QuarantineInfectedFiles(report, ctx.env.quarantine_dir, out, &kept);
        !quarantined) {
      LOG_ERROR("Quarantine of scan ", report.ID, ": ", quarantined.error());
      failed = true;
    }
  }
  if (!options.email_to.empty() && !mail_report(ctx, options, report, out)) {
    failed = true;
  }
  FinishScanCommand(ctx, report, failed);
  return report.FilesInfected > 0;
}

bool ScanListedPaths(const ScanContext& ctx, const std::vector<std::string>& args,
                     const std::string& scan_id_file, std::ostream& out) {
  if (args.empty()) {
    out << "ERROR: file list provided\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  const std::string& list_file = args.front();
  if (lib::FileNotExists(list_file)) {
    out << "ERROR: " << list_file << "  doesn't exists\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  FileList files = FileList::create(ctx.env, "torvelund-scanfromfile-");
  auto starts = lib::read_lines_limited(list_file);
  if (!starts) {
    out << starts.error().message() << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  std::vector<std::string> given;
  for (const auto& start : *starts) {
    if (!start.empty()) {
      given.push_back(start);
    }
  }
  LOG_INFO("Generating file list");
  bool missing = false;
  const std::vector<std::string> existing = existing_starts(given, missing);
  if (!files.list_path.empty()) {
    files.add_files_under_all(existing);
  }
  LOG_INFO("Generating file list - DONE");
  LOG_INFO("Starting Scan");
  const ScanReport report = ScanFromFile(ctx, files.list_path, scan_id_file, out, files.unlisted,
                                         given, files.skipped_path);
  FinishScanCommand(ctx, report, missing);
  return report.FilesInfected > 0;
}

}  // namespace scanner
