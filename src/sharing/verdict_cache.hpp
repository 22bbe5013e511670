#pragma once

#include "config/environment.hpp"
#include "lib/result.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lib::sqlite {
class Database;
}

namespace sharing {

// The SHA-256 (lower-case hex) of everything besides a file's content that can change a clean
// verdict: the running program's own bytes (/proc/self/exe, read once per process) and the ClamAV
// scanner it runs (env.clamscan, when found), every regular file of the ClamAV signature directory,
// of the pattern directory (the pattern database, whitelist.db, ignore_paths, ignore_strings...)
// and of the YARA rule directory, each by its name and bytes, in name order; the ignore-expression
// files layout.ignore_paths_file and layout.user_ignore_paths_file (a missing file or directory
// counts as missing, differently from an empty one); the deployment's scan settings that change
// what the engines report (scan_max_file_size, scan_php_analysis, scan_report_over_budget) and a
// SHA-256 of the pattern database passphrase (never the passphrase itself). Each input is fed as a
// tag, its length and its bytes, so no two different sets of inputs run together into the same
// stream. An input that cannot be read is an error (the caller then scans without the cache).
lib::Result<std::string> inputs_digest(const config::Environment& env);

// What a file was when its bytes were hashed. The kernel sets a file's change time whenever its
// content changes, and no account can set it back, so a file with the same device, inode, size,
// and change and modification times as one hashed before, when that change time had long passed
// at the hashing, still holds the bytes hashed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// Clean verdicts kept across runs: a SQLite database that only the effective user (root, in
// production) may reach, mapping opaque keys (texts the caller makes from a content hash, a size
// and the path-dependent inputs) to "judged clean", all under one inputs digest. Keys are kept
// as the first 128 bits of their SHA-256, in the database and in memory, so a million of them fit
// in a few tens of megabytes; a planted content cannot be made to meet another's key.
class VerdictCache {
 public:
  // Opens the cache at `path` (creating it and its directory) for the inputs `digest`, holding
  // at most `max_entries` keys.
  // - The directory is created 0700; a directory or database file there that is not owned by
  //   the effective user, is writable by group or others, or is a symbolic link is refused with
  //   an error, never followed or used. Database files are 0600.
  // - A database that is not a valid cache (not SQLite, fails PRAGMA quick_check, another schema
  //   or schema version) is removed with its -wal, -shm and -journal files and made anew, with a
  //   WARN line that says so; never trusted. A database busy beyond the timeout is an error.
  // - A stored digest other than `digest` empties the cache (an INFO line: the signatures or the
  //   program changed, every file is scanned again) and stores the new digest.
  // - Every key is loaded into memory, so clean() is a hash lookup without SQLite.
  static lib::Result<VerdictCache> open(const std::string& path, const std::string& digest,
                                        std::int64_t max_entries);

  VerdictCache(VerdictCache&& other) noexcept;
  VerdictCache& operator=(VerdictCache&& other) noexcept;
  VerdictCache(const VerdictCache&) = delete;
  VerdictCache& operator=(const VerdictCache&) = delete;
  ~VerdictCache();

  // Whether `key` was judged clean under the digest.
  bool clean(std::string_view key) const;

  // The SHA-256 (hex) of the content of the file of `identity`, as an earlier scan hashed it, or
  // nothing.
  std::optional<std::string> content_digest(const FileIdentity& identity) const;

  // Stores the keys judged clean in this run (`judged`) and marks the keys that clean() answered
  // for (`used`) as used now, in one write transaction; then drops the least recently used
  // entries beyond max_entries, here and in memory. When another run stored another digest
  // meanwhile, nothing is stored and the error says so.
  // `hashed` are files hashed in this run, with their contents' SHA-256, whose change time had
  // long passed (see FileIdentity): kept for content_digest(), the oldest beyond max_entries
  // dropped.
  using Hashed = std::vector<std::pair<FileIdentity, std::string>>;
  lib::Status record(const std::vector<std::string>& judged, const std::vector<std::string>& used,
                     const Hashed& hashed = {});

  std::int64_t size() const;  // keys held in memory

 private:
  // The first 128 bits of a key's SHA-256.
  struct Fingerprint {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const { return f.high; }
  };
  static Fingerprint fingerprint(std::string_view key);

  VerdictCache(std::unique_ptr<lib::sqlite::Database> db, std::string digest,
               std::int64_t max_entries);
  lib::Status load();

  std::unique_ptr<lib::sqlite::Database> m_db;
  std::string m_digest;
  std::int64_t m_max_entries = 0;
  std::unordered_set<Fingerprint, FingerprintHash> m_keys;

  // The contents hashed by earlier scans, by device and inode.
  struct Content {
    FileIdentity identity;
    std::string digest;
  };
  struct PlaceHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
      return std::hash<std::uint64_t>()(p.first * 0x9e3779b97f4a7c15ULL ^ p.second);
    }
  };
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, Content, PlaceHash> m_contents;
};

}  // namespace sharing
