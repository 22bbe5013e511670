#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct stat;

namespace lib {

// The largest file the scan listings take: sizes are rounded up to whole mebibytes and must stay
// below 10, so files of at most 9 MiB.
inline constexpr std::int64_t k_listing_max_size = 9LL * 1024 * 1024;

// Calls `visit` with the path of every regular file under `start` (or `start` itself when it is
// a regular file) of at most `max_size` bytes, as `find START -type f -size -10M` lists them:
// symbolic links are never followed (not even `start`), unreadable directories are passed over
// silently, and paths are `start` joined with the names below it.
void walk_regular_files(const std::string& start, std::int64_t max_size,
                        const std::function<void(const std::string&)>& visit);

// Which regular files a walk passes on, judged by their own status (links are not followed).
using FileSelector = std::function<bool(const struct stat&)>;

// The same walk passing on the regular files that `select` accepts.
void walk_regular_files(const std::string& start, const FileSelector& select,
                        const std::function<void(const std::string&)>& visit);

}  // namespace lib
