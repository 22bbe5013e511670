#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lib {

// The largest file the scan listings take: sizes are rounded up to whole mebibytes and must stay
// below 10, so files of at most 9 MiB.
inline constexpr std::int64_t k_listing_max_size = 9LL * 1024 * 1024;

// Directories a walk keeps open at once; deeper levels are closed and found again through "..".
inline constexpr std::size_t k_walk_open_directories = 64;

// Which directories below the start a walk leaves out, judged by their path and own status.
using DirectorySkip = std::function<bool(const std::string& path, const struct stat& st)>;

// Calls `visit` with the path of every regular file under `start` (or `start` itself when it is
// a regular file) that `select` takes, given the file's status. Symbolic links are never
// followed (not even `start`); paths are `start` joined with the names below it, however long.
// A start that cannot be looked at, and every directory that cannot be read, is logged as a
// warning: a typo or a hidden corner must not look like a clean tree. At most
// `max_open` directories are open at any time, however deep the tree. A directory below the
// start that `skip` takes is not entered (the start itself always is).
void walk_files(const std::string& start, const std::function<bool(const struct stat&)>& select,
                const std::function<void(const std::string&)>& visit,
                std::size_t max_open = k_walk_open_directories, const DirectorySkip& skip = {});

// walk_files over the regular files of at most `max_size` bytes, as
// `find START -type f -size -10M` lists them.
void walk_regular_files(const std::string& start, std::int64_t max_size,
                        const std::function<void(const std::string&)>& visit,
                        const DirectorySkip& skip = {});

// Which regular files a walk passes on, judged by their own status (links are not followed).
using FileSelector = std::function<bool(const struct stat&)>;

// The same walk passing on the regular files that `select` accepts.
void walk_regular_files(const std::string& start, const FileSelector& select,
                        const std::function<void(const std::string&)>& visit,
                        const DirectorySkip& skip = {});

}  // namespace lib
