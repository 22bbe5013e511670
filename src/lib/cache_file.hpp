#pragma once

#include "lib/mapped_file.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace lib {

// A file of compiled data that a trusted owner (root) keeps on disk for every process, so that a
// process that scans one file does not pay for compiling. The file lies in a directory that only
// the owner may write; its first line is "<tag> <key> <sha256> <size>": what the file holds, what
// it was made from, and the checksum and size of the payload after the line. It is used only when
// the file and its directory belong to the owner, nobody else may write them, and the payload is
// whole.
struct CacheFile {
  MappedFile file;
  std::string key;
  std::string_view payload;  // within `file`
};

// The cache file at `path` in `directory`, when `owner` may trust it and its header has `tag` (and
// `key`, when given).
Result<CacheFile> load_cache_file(const std::string& directory, const std::string& path,
                                  uid_t owner, std::string_view tag,
                                  const std::optional<std::string>& key);

// Replaces the cache file at `path` atomically with `payload` under `tag` and `key`, readable by
// the group `readers` (mode 0640); the directory is made (0755) when missing and must be the
// calling owner's alone.
Status store_cache_file(const std::string& directory, const std::string& path, std::string_view tag,
                        const std::string& key, std::string_view payload, gid_t readers);

}  // namespace lib
