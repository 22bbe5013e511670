#pragma once

#include "config/layout.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pattern {

// One heuristic pattern: `Code` must occur at least `Count` times (non-overlapping) in a file
// whose size is strictly below `FileSize`.
struct MalPattern {
  std::string_view Name;
  std::string_view Code;
  std::int64_t Count;
  std::int64_t FileSize;
};

// The built-in patterns in the order of testing; the first hit wins.
extern const std::array<MalPattern, 6> k_patterns;

// The only file-name extensions (lower case) that ScanFile2 examines.
extern const std::array<std::string_view, 20> k_extensions;

// The prefix of every pattern detection name.
constexpr std::string_view k_detection_prefix = "{SUSPICIOUS}.";

// The pattern record as the debug lines show it: its four values in braces.
std::string to_string(const MalPattern& pattern);

// Non-overlapping occurrences of `code` in `content`.
std::int64_t count_occurrences(std::string_view content, std::string_view code);

// The extension of `path` as ScanFile2 compares it: the suffix from the last dot of the last
// path element of the trimmed path, lower-cased; empty when there is none.
std::string pattern_extension(std::string_view path);

// loadIgnorePaths: the lines of `path`, each trimmed, blank ones included, in file order. A
// missing or unreadable file is logged at error level and gives an empty list.
std::vector<std::string> loadIgnorePaths(const std::string& path);

// The two lists of the pattern directory, loaded once at start-up.
struct IgnoreLists {
  std::vector<std::string> paths;    // a path containing an entry is not examined
  std::vector<std::string> strings;  // content containing an entry is not examined

  // The module initialiser: the ignore paths, then the ignore strings.
  static IgnoreLists load(const config::Layout& layout);

  // How far past the bytes read into a zero-filled window an ignore string can reach: the
  // longest entry that holds a zero byte, or 0.
  std::size_t zero_reach() const;
};

// The detection name ("{SUSPICIOUS}." + pattern name) for a file at `path` whose beginning is
// `content` (the bytes read, at most 102400) and whose full size is `size`, or the empty text.
std::string ScanFile2(const IgnoreLists& lists, const std::string& path, std::string_view content,
                      std::int64_t size);

// The looser diagnostic variant: the first 2048 bytes of `path` against the table, without the
// extension filter, the ignore lists or the space limit.
std::string AutoScanFile(const std::string& path);

}  // namespace pattern
