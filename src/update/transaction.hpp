#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// An update of a directory of files (a channel's set) as one transaction.
//
// The new files are downloaded into a staging directory of the updater's own, beside which the
// rest of the resulting set is linked, so that the complete set can be checked before anything
// of it is installed. The commit point is the journal: written whole, in one rename, it lists
// the staged files to rename into the set (the version file last), the files to remove and the
// records that follow. Then the journal is carried out, and removed with the staging directory.
// A run that finds a journal was stopped after its commit point: it carries the journal out
// again, each step being one that may be repeated (a staged file already renamed is gone from
// the staging directory), and so finishes the update. A staging directory without a journal is
// an update stopped before its commit point, and is removed. Either way no mixed set stays.

// The SHA-256 of each file the updater installed in a set, by name.
using Records = std::map<std::string, std::string, std::less<>>;

// The records at `path`; nothing when the file does not exist (no update has run yet).
lib::Result<std::optional<Records>> read_records(const std::string& path);

struct Journal {
  std::int64_t version = 0;
  std::vector<std::string> installs;  // staged names renamed into the set, in this order
  std::vector<std::string> removals;  // names removed from the set
  Records records;                    // the set's records once the journal is carried out

  bool operator==(const Journal&) const = default;
};

std::string journal_text(const Journal& journal);
lib::Result<Journal> parse_journal(std::string_view text);

// The files of one channel's transaction under the updater's directory: NAME.staging/,
// NAME.journal and NAME.records.
struct TransactionPaths {
  std::string set_dir;
  std::string staging_dir;
  std::string journal;
  std::string records;

  TransactionPaths(const std::string& update_dir, const std::string& channel,
                   std::string set_directory);
};

// A staging directory being filled; removed on destruction unless committed.
class Staging {
 public:
  // Creates the staging directory afresh (mode 0700) and opens the set's directory.
  static lib::Result<Staging> create(const TransactionPaths& paths);
  Staging(Staging&&) = default;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();

  const std::string& path() const { return m_paths.staging_dir; }
  int set_fd() const { return m_set.get(); }
  int fd() const { return m_staging.get(); }

  // A new staged file `name`, open for writing and reading.
  lib::Result<lib::Fd> create_file(const std::string& name) const;
  lib::Status rename(const std::string& from, const std::string& to) const;
  void remove(const std::string& name) const;
  // Links every regular, not hidden file of the set that is not staged yet and not in
  // `except` into the staging directory, so that it holds the complete resulting set.
  lib::Status link_rest_of_set(const std::vector<std::string>& except) const;
  // Writes the journal (the commit point), carries it out and cleans up.
  lib::Status commit(const Journal& journal);

 private:
  Staging(TransactionPaths paths, lib::Fd set, lib::Fd staging)
      : m_paths(std::move(paths)), m_set(std::move(set)), m_staging(std::move(staging)) {}

  TransactionPaths m_paths;
  lib::Fd m_set;
  lib::Fd m_staging;
  bool m_done = false;
};

// What an earlier run left behind: a committed journal is carried out (its journal is
// returned), an uncommitted staging directory removed.
lib::Result<std::optional<Journal>> recover(const TransactionPaths& paths);

// Removes the directory `path` and the files in it (no subdirectories); a missing one is fine.
lib::Status remove_flat_directory(const std::string& path);

}  // namespace update
