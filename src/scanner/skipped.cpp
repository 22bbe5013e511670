#include "scanner/skipped.hpp"

#include "lib/delimited.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "scanner/detection_list.hpp"

namespace scanner {

std::string skipped_record(const SkippedFile& file) {
  return lib::delimited::format_record({file.path, file.reason}, ':');
}

std::vector<SkippedFile> read_skipped(std::string_view text) {
  std::vector<SkippedFile> files;
  InfectedListReader reader(text, ListKind::quarantined);
  while (std::optional<lib::delimited::Record> record = reader.next()) {
    if (record->size() == 2) {
      files.push_back({std::move((*record)[0]), std::move((*record)[1])});
    }
  }
  return files;
}

void SkippedFiles::add(std::string path, std::string reason, bool unreadable) {
  if (unreadable) {
    LOG_WARN_PATH(path, "Not scanned: ", lib::printable(path), " ", reason);
  } else {
    LOG_DEBUG("Not scanned: ", lib::printable(path), " ", reason);
  }
  std::lock_guard lock(m_mutex);
  m_files.push_back({std::move(path), std::move(reason)});
}

std::vector<SkippedFile> SkippedFiles::take() {
  std::lock_guard lock(m_mutex);
  return std::move(m_files);
}

std::unordered_set<std::string> SkippedFiles::paths() const {
  std::lock_guard lock(m_mutex);
  std::unordered_set<std::string> paths;
  for (const SkippedFile& file : m_files) {
    paths.insert(file.path);
  }
  return paths;
}

}  // namespace scanner
