#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace scanner {

// A file that a scan did not examine, and why.
struct SkippedFile {
  std::string path;
  std::string reason;
};

// A skipped file as the list beside a report ("<ID>.skipped") holds it: the path and the reason
// as one record with the infected-file lists' quoting, ended by a line feed.
std::string skipped_record(const SkippedFile& file);

// The records of such a list, in order; a record that cannot be read is left out.
std::vector<SkippedFile> read_skipped(std::string_view text);

// The files skipped while the engines scan, from every thread. A file that could not be opened
// or read gets its own warning: it may hide anything. One that had gone or grown is only counted.
class SkippedFiles {
 public:
  void add(std::string path, std::string reason, bool unreadable);
  std::vector<SkippedFile> take();
  // The paths skipped so far.
  std::unordered_set<std::string> paths() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<SkippedFile> m_files;
};

}  // namespace scanner
