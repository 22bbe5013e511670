#pragma once

#include "lib/result.hpp"
#include "quarfile/quarfile.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarfile {

// Listing and purging a quarantine directory. Root lists directories that accounts fill (the
// upload hooks' directories belong to the web server's account), so a directory is opened
// without following a link an account could have planted, its entries are looked at through
// that descriptor without following links, and a record is believed only about itself: where
// the file is comes from the directory listing, never from the record's `quar_path`.
//
// An entry is a regular file and its record (the file's name + ".restoreinfo", a regular file
// owned by root or the effective user), side by side in the directory. Anything else is left
// out with a reason: a record without its file, a file without its record, a link or other
// non-regular file in place of either, a record that does not decode or that another account
// wrote.

// A quarantined file found beside its record.
struct Entry {
  std::string directory;  // the quarantine directory, as given
  std::string name;       // the quarantined file's name in it
  Info info;              // the record's content
  // When the file was quarantined (seconds since the epoch): the modification time of its
  // record, which quarantine writes once.
  std::int64_t quarantined = 0;

  // The quarantined file's path: `directory` joined with `name`, as restore-file takes it.
  std::string path() const;
};

// What a quarantine directory holds: its entries, oldest first, and one text per name left out
// (its path and the reason).
struct Inventory {
  std::vector<Entry> entries;
  std::vector<std::string> left_out;
  std::size_t records = 0;  // names of records seen, whether they made an entry or not
};

// What a purge did: the entries removed (file and record), the removals that failed, and what
// the directory still holds.
struct Purge {
  std::vector<Entry> removed;
  std::vector<lib::Error> failures;
  Inventory kept;
};

// The entries of the quarantine directory `dir` (an absolute path). An error when the directory
// cannot be opened or read.
lib::Result<Inventory> ListQuarantine(const std::string& dir);

// Removes from the quarantine directory `dir` every entry quarantined before `cutoff` (seconds
// since the epoch): first the file, then its record, each by its name in the opened directory
// and only while the name still holds what was listed. An error when the directory cannot be
// opened or read; a failed removal is one of `failures` and the others go on.
lib::Result<Purge> PurgeQuarantine(const std::string& dir, std::int64_t cutoff);

// The cut-off time of a purge of entries more than `days` days older than `now` (seconds since
// the epoch); the earliest time there is when `days` reaches past it.
std::int64_t purge_cutoff(std::int64_t now, std::int64_t days);

// `entries` as the boxed table quarantine-list prints: original path, owner, quarantine time in
// local time, detection name and the quarantined file's path, control characters escaped.
std::string listing_table(const std::vector<Entry>& entries);

}  // namespace quarfile
