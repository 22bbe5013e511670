#pragma once

#include "sharing/verdict_cache.hpp"

#include "lib/safe_path.hpp"
#include "scanner/scan_file.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scanner {

using sharing::FileIdentity;

// What the engines made of the one file of a group they scanned.
struct SharedVerdict {
  enum class Kind { clean, detected, not_examined };
  Kind kind = Kind::not_examined;
  std::string name;     // the detection, when detected
  bool clamav = false;  // whether ClamAV found it (else the second engine)
};

// Files of one batch that hold the same bytes and read the same of their paths (see
// malware::Engine::path_inputs) get one scan between them: each listed file is opened once,
// without following links, and hashed (SHA-256) through that descriptor; the first file of each
// group of equal hash, size and path inputs is scanned, and the others take its verdict once both
// are seen to be as they were hashed. With the verdict cache, a group whose key it holds as clean
// is judged clean without a scan, and a file it knows unchanged since an earlier scan hashed it is
// not read again.
class ContentSharing {
 public:
  // Scans the file open as the descriptor, known by the path, and records what it finds; nothing
  // when it gives no verdict (the resident service does not answer).
  using ScanOpen = std::function<std::optional<SharedVerdict>(const std::string&, int)>;

  // Hashes `paths` (the filtered list, in order) on `workers` threads; `cache` may be null. With
  // `scan_open`, the first file hashed of each new content is scanned there and then, through
  // the descriptor it was hashed through.
  ContentSharing(const ScanContext& ctx, std::vector<std::string> paths,
                 const sharing::VerdictCache* cache, unsigned workers,
                 const ScanOpen& scan_open = {});

  // What the engines are still to scan: each group's first file (unless scan_open scanned one of
  // the group), and every file that could not be hashed (gone, not a regular file, too large,
  // unreadable), which the engines then report as before; in list order.
  const std::vector<std::string>& to_scan() const { return m_to_scan; }

  // Files judged clean from the cache, without a scan.
  std::int64_t from_cache() const { return m_from_cache; }

  // The files read and hashed here whose change time had long passed, for the cache.
  const sharing::VerdictCache::Hashed& hashed() const { return m_hashed; }

  // The end of a batch whose engines scanned to_scan(): `verdict_of` gives what they made of a
  // path. Each other file of a group takes its first file's verdict through `take` when both are
  // as they were hashed (a copy that took a detection is reported under its own path); the files
  // returned are scanned on their own (they or the group's first file changed, or that file was
  // not examined). `judged` receives the keys of the groups found clean, for the cache; `used`
  // those the cache answered for.
  struct Outcome {
    std::vector<std::string> rescan;
    std::int64_t shared = 0;  // files that took a verdict without being scanned
    std::vector<std::string> judged;
    std::vector<std::string> used;
  };
  Outcome resolve(const std::function<SharedVerdict(const std::string&)>& verdict_of,
                  const std::function<void(const std::string&, const SharedVerdict&)>& take) const;

 private:
  struct Entry {
    std::string path;
    std::string key;  // empty when the file could not be hashed
    FileIdentity identity;
    // What scan_open made of it, and whether it was still as hashed once scanned.
    std::optional<SharedVerdict> scanned;
    bool scanned_as_hashed = false;
  };
  struct Group {
    std::vector<std::size_t> members;  // indices of m_entries, the scanned one first
    bool cached = false;
  };

  // Opens one listed file and hashes it through that descriptor, or takes its content's hash from
  // `cache` when the file is unchanged since an earlier scan hashed it; a file read whose change
  // time is older than `settled_before` joins `read`. With `scan_open`, the file is scanned when
  // `first_to_scan` says its key is the first seen and not judged by the cache.
  static void hash_entry(const ScanContext& ctx, Entry& entry, lib::safe_path::FileOpener& opener,
                         const sharing::VerdictCache* cache, std::int64_t settled_before,
                         sharing::VerdictCache::Hashed& read, const ScanOpen& scan_open,
                         const std::function<bool(const std::string&)>& first_to_scan);

  std::vector<Entry> m_entries;
  std::vector<Group> m_groups;
  std::vector<std::string> m_to_scan;
  std::int64_t m_from_cache = 0;
  sharing::VerdictCache::Hashed m_hashed;
};

}  // namespace scanner
