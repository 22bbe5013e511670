/*
 * Flags small script files that repeat or contain telltale code fragments, by plain substring
 * counting with no parsing. ScanFile2 works on bytes its caller has already read and narrows them
 * down by extension, ignore lists, size and space count before it consults the table. AutoScanFile
 * opens the file itself and goes straight to the table. Both walk k_patterns in order and return
 * the prefixed name of the first entry that fits, or empty text. The ignore lists come from
 * IgnoreLists::load and are only read afterwards.
 */
#include "pattern/pattern.hpp"

#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pattern {

// Order matters where codes overlap: a 600-byte file holding "@file_put_contents(" satisfies both
// of the last two entries and is reported as php.file_put_contents. From 700 to 1255 bytes only
// the form with the @ still counts.
const std::array<MalPattern, 6> k_patterns = {{
    {"php.chr_func", ".chr(", 30, 1024},
    {"php.hex_data", "\\x", 30, 1024},
    {"php.fileupload", "move_uploaded_file", 1, 512},
    {"php.base64", "base64_decode(\"", 1, 2048},
    {"php.file_put_contents", "@file_put_contents", 1, 1256},
    {"php.file_put_contents2", "file_put_contents(", 1, 700},
}};

const std::array<std::string_view, 20> k_extensions = {
    ".php", ".phps", ".htm",  ".html", ".shtml", ".phtml", ".suspected", ".pl", ".py",  ".sh",
    ".ico", ".jpg",  ".jpeg", ".gif",  ".png",   ".svg",   ".xml",       ".js", ".jsp", ".css"};

namespace {

// Only dense, unformatted text qualifies: at most this many space characters.
constexpr std::int64_t k_max_spaces = 20;

// AutoScanFile reads this much of a file.
constexpr std::size_t k_auto_window = 2048;

bool is_pattern_extension(std::string_view extension) {
  return std::find(k_extensions.begin(), k_extensions.end(), extension) != k_extensions.end();
}

std::string detection_name(const MalPattern& p) {
  return std::string(k_detection_prefix) + std::string(p.Name);
}

}  // namespace

// Doubled braces print as literal ones, so the first entry reads {php.chr_func .chr( 30 1024}.
std::string to_string(const MalPattern& p) {
  return fmt::format("{{{} {} {} {}}}", p.Name, p.Code, p.Count, p.FileSize);
}

std::int64_t count_occurrences(std::string_view content, std::string_view code) {
  std::int64_t count = 0;
  // Resuming behind the whole match keeps hits from overlapping: "aa" occurs twice in "aaaa", not
  // three times. The code must not be empty, or the position would never advance.
  for (std::size_t pos = content.find(code); pos != std::string_view::npos;
       pos = content.find(code, pos + code.size())) {
    ++count;
  }
  return count;
}

std::string pattern_extension(std::string_view path) {
  const std::string trimmed = lib::trim(path);
  // Scanning backwards meets the last dot first, and a slash before any dot ends the search:
  // "/a/b.tar.GZ" gives ".gz", while "/a.d/file" gives nothing.
  for (std::size_t i = trimmed.size(); i > 0; --i) {
    const char c = trimmed[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      std::string extension = trimmed.substr(i - 1);
      // Only ASCII letters are folded, so the result does not depend on the locale.
      std::transform(extension.begin(), extension.end(), extension.begin(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      });
      return extension;
    }
  }
  return {};
}

std::vector<std::string> loadIgnorePaths(const std::string& path) {
  if (lib::FileNotExists(path)) {
    LOG_ERROR("ERROR: ", path, " no found");
    return {};
  }
  auto lines = lib::read_lines_limited(path);
  if (!lines) {
    LOG_ERROR(lines.error());
    return {};
  }
  std::vector<std::string> entries;
  entries.reserve(lines->size());
  for (const auto& line : *lines) {
    entries.push_back(lib::trim(line));
  }
  return entries;
}

IgnoreLists IgnoreLists::load(const config::Layout& layout) {
  IgnoreLists lists;
  lists.paths = loadIgnorePaths(layout.pattern_ignore_paths_file);
  lists.strings = loadIgnorePaths(layout.pattern_ignore_strings_file);
  return lists;
}

std::size_t IgnoreLists::zero_reach() const {
  std::size_t reach = 0;
  for (const auto& entry : strings) {
    // Only entries with a zero byte can match partly inside zero filling, so the others do not
    // count, however long they are.
    if (entry.find('\0') != std::string::npos) {
      reach = std::max(reach, entry.size());
    }
  }
  return reach;
}

std::string ScanFile2(const IgnoreLists& lists, const std::string& path, std::string_view content,
                      std::int64_t size) {
  // Only the file types that can carry the constructs are examined.
  const std::string extension = pattern_extension(path);
  if (!is_pattern_extension(extension)) {
    LOG_DEBUG("IGNORED: pattern scan due to extension -  ", extension);
    return {};
  }

  // The site's exceptions: known content, then known places.
  for (const auto& entry : lists.strings) {
    if (content.find(entry) != std::string_view::npos) {
      LOG_DEBUG("IGNORED:", path, " contains string ", entry);
      return {};
    }
  }
  for (const auto& entry : lists.paths) {
    // Entries are substrings without anchors or wildcards: "/tmp" also excludes
    // "/home/a/tmpl/x.php".
    if (path.find(entry) != std::string::npos) {
      LOG_DEBUG("IGNORED:", path, ": ignore path => ", entry);
      return {};
    }
  }

  // The table, for small and dense files only: many spaces mean formatted text, which no
  // pattern accepts.
  const bool any_applies = std::any_of(k_patterns.begin(), k_patterns.end(),
                                       [size](const MalPattern& p) { return size < p.FileSize; });
  // The size test comes first and spares the count for files of 2048 bytes or more, the table's
  // highest limit. Exactly 20 spaces still pass; 21 do not.
  if (!any_applies || std::count(content.begin(), content.end(), ' ') > k_max_spaces) {
    return {};
  }
  for (const MalPattern& p : k_patterns) {
    if (size < p.FileSize && count_occurrences(content, p.Code) >= p.Count) {
      LOG_DEBUG(path, to_string(p));
      return detection_name(p);
    }
  }
  return {};
}

std::string AutoScanFile(const std::string& path) {
  if (lib::FileNotExists(path)) {
    return {};
  }
  lib::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));  // never waits on a FIFO
  if (!fd) {
    LOG_ERROR(lib::errno_error("open " + path, errno));
    return {};
  }
  struct stat st {};
  // When fstat fails the size counts as 0, which is below every limit, so the whole table is
  // tried.
  const std::int64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  // The window equals the table's highest size limit, so a file small enough for any entry fits in
  // it. Bytes not filled stay zero, and since no code holds a zero byte they cannot add a match.
  std::string buffer(k_auto_window, '\0');
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) {
    LOG_ERROR(n == 0 ? lib::Error("EOF") : lib::errno_error("read " + path, errno));
    return {};
  }
  for (const MalPattern& p : k_patterns) {
    if (size >= p.FileSize) {
      continue;
    }
    LOG_DEBUG("Checking - ", p.Code);
    if (count_occurrences(buffer, p.Code) >= p.Count) {
      LOG_DEBUG("PATTERN MATCH", path, to_string(p));
      return detection_name(p);
    }
  }
  return {};
}

}  // namespace pattern
