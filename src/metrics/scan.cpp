#include "metrics/scan.hpp"

#include "metrics/exposition.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace metrics {

namespace {

// A file of ours is small; anything larger is not read back.
constexpr off_t k_max_previous_size = 1 << 20;

const std::vector<std::string> k_statuses = {"completed", "interrupted", "error"};

// The scans' families, without samples.
std::vector<Family> scan_families() {
  return {
      {"torvelund_scan_last_start_timestamp_seconds",
       "When the last scan of this kind started, seconds since the epoch.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_end_timestamp_seconds",
       "When the last scan of this kind ended, seconds since the epoch.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_duration_seconds",
       "How long the last scan of this kind took.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_success",
       "1 when the last scan of this kind completed, 0 when it was interrupted or ran without "
       "ClamAV.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_status",
       "The status of the last scan of this kind: 1 for its status, 0 for the others.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_files_scanned",
       "Files the last scan of this kind scanned.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_files_infected",
       "Files the last scan of this kind found infected.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_files_skipped",
       "Files the last scan of this kind did not scan (too large, unreadable or gone).",
       Type::gauge,
       {}},
      {"torvelund_scan_last_quarantined",
       "1 when the files the last scan of this kind found were quarantined.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_files_from_cache",
       "Files the last scan of this kind judged clean from the verdict cache, without a scan.",
       Type::gauge,
       {}},
      {"torvelund_scan_last_files_shared",
       "Files of the last scan of this kind that took the verdict of an identical file scanned "
       "in the same run.",
       Type::gauge,
       {}},
  };
}

void add_sample(std::vector<Family>& families, std::string_view name, Labels labels, double value) {
  for (Family& family : families) {
    if (family.name == name) {
      family.samples.push_back({std::move(labels), value});
      return;
    }
  }
}

std::string kind_of(const ParsedSample& sample) {
  for (const auto& [name, value] : sample.labels) {
    if (name == "kind") {
      return value;
    }
  }
  return {};
}

// The samples of the other kinds in the file at `path`, when it is a regular file of root's.
std::vector<ParsedSample> previous_samples(const std::string& path) {
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > k_max_previous_size) {
    return {};
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  if (got < 0) {
    return {};
  }
  text.resize(static_cast<std::size_t>(got));
  auto samples = parse_samples(text);
  return samples ? std::move(*samples) : std::vector<ParsedSample>{};
}

}  // namespace

lib::Status WriteScanMetrics(const std::string& dir, const std::string& lock_path,
                             const ScanSample& sample) {
  lib::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    return lib::errno_error("open " + lock_path, errno);
  }
  if (::flock(lock.get(), LOCK_EX) != 0) {
    return lib::errno_error("lock " + lock_path, errno);
  }
  const std::string path =
      dir.empty() || dir.back() == '/' ? dir + k_scan_file : dir + "/" + k_scan_file;
  std::vector<Family> families = scan_families();
  // The other kinds first, as they were, each family's samples in the order of their kinds.
  std::map<std::string, std::vector<ParsedSample>> others;
  for (ParsedSample& previous : previous_samples(path)) {
    const std::string kind = kind_of(previous);
    if (!kind.empty() && kind != sample.kind) {
      others[kind].push_back(std::move(previous));
    }
  }
  for (auto& [kind, samples] : others) {
    for (ParsedSample& previous : samples) {
      add_sample(families, previous.name, std::move(previous.labels), previous.value);
    }
  }
  const Labels kind = {{"kind", sample.kind}};
  add_sample(families, "torvelund_scan_last_start_timestamp_seconds", kind,
             static_cast<double>(sample.start_unix));
  add_sample(families, "torvelund_scan_last_end_timestamp_seconds", kind,
             static_cast<double>(sample.end_unix));
  add_sample(families, "torvelund_scan_last_duration_seconds", kind,
             static_cast<double>(std::max<std::int64_t>(0, sample.end_unix - sample.start_unix)));
  add_sample(families, "torvelund_scan_last_success", kind,
             sample.status == "completed" ? 1.0 : 0.0);
  for (const std::string& status : k_statuses) {
    add_sample(families, "torvelund_scan_last_status", {{"kind", sample.kind}, {"status", status}},
               status == sample.status ? 1.0 : 0.0);
  }
  add_sample(families, "torvelund_scan_last_files_scanned", kind,
             static_cast<double>(sample.files_scanned));
  add_sample(families, "torvelund_scan_last_files_infected", kind,
             static_cast<double>(sample.files_infected));
  add_sample(families, "torvelund_scan_last_files_skipped", kind,
             static_cast<double>(sample.files_skipped));
  add_sample(families, "torvelund_scan_last_quarantined", kind, sample.quarantined ? 1.0 : 0.0);
  add_sample(families, "torvelund_scan_last_files_from_cache", kind,
             static_cast<double>(sample.files_from_cache));
  add_sample(families, "torvelund_scan_last_files_shared", kind,
             static_cast<double>(sample.files_shared));
  return write_textfile(dir, k_scan_file, families);
}

}  // namespace metrics
