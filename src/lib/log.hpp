#pragma once

#include "lib/result.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace lib::log {

enum class Level : int { panic = 0, fatal, error, warning, info, debug, trace };

// The current threshold; entries above it (less severe) are dropped.
Level threshold();
void set_threshold(Level level);
inline bool enabled(Level level);

// How entries are written: the coloured text lines, or one structured record a line for journald
// and log shippers, as logfmt ("time=... level=info command=scan msg=...") or as a JSON object,
// with the fields below when they are set.
enum class Format { text, logfmt, json };
void set_format(Format format);
// "logfmt" and "json" name their formats; anything else is text.
Format format_named(std::string_view name);

// Fields of the process that structured entries carry: the command running and the scan's ID.
enum class Field { command, scan_id };
void set_field(Field field, std::string value);

// Writes one entry: coloured four-letter level, local time, message padded to 44 characters; or
// the structured record. `path`, when not empty, is the file the entry is about: a field of its
// own in a structured record; the text line shows the message alone, which names it already.
void write(Level level, std::string_view message);
void write(Level level, std::string_view message, std::string_view path);

// Writes a fatal entry and ends the process with status 1 (through lib::ExitRequest).
[[noreturn]] void fatal(std::string_view message);

// Redirects entries to the file descriptor `fd` (standard error by default); for tests. Waits for
// an entry being written, so the old descriptor may be closed once it returns.
void set_output_fd(int fd);

// Whether entries go to a terminal.
bool writes_to_terminal();

// Shows `text` (one line, no line break) as a status line below the entries: each entry is
// written above it and the line drawn again after it. Meant for a log on a terminal only.
void set_status_line(std::string_view text);

// Erases the status line, if any; entries then follow as before.
void clear_status_line();

// The entry line exactly as written for `message` at `level` and the given local time text.
std::string format_line(Level level, std::string_view time_text, std::string_view message);

// The structured record of an entry at `time_text` (ISO 8601 with the offset), in `format`, with
// the fields given.
struct Record {
  Level level = Level::info;
  std::string_view time_text;
  std::string_view message;
  std::string_view command;
  std::string_view scan_id;
  std::string_view path;
};
std::string format_record(Format format, const Record& record);

// Joins the values of one log call: texts run together with nothing between them, and one space
// stands only between two neighbouring values that are both not texts.
template <typename... Values>
std::string join(const Values&... values);

// --- Inline implementations ---

namespace detail {
extern std::atomic<int> g_threshold;

template <typename T>
constexpr bool is_text =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, std::filesystem::path>;

template <typename T>
void append_piece(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += value.native();
  } else if constexpr (is_text<T>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, lib::Error>) {
    out += value.message();
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_threshold.load(std::memory_order_relaxed);
}

template <typename... Values>
std::string join(const Values&... values) {
  std::string out;
  bool previous_was_text = true;
  (
      [&] {
        constexpr bool text = detail::is_text<Values>;
        if (!text && !previous_was_text) {
          out += ' ';
        }
        detail::append_piece(out, values);
        previous_was_text = text;
      }(),
      ...);
  return out;
}

}  // namespace lib::log

// Logging costs one branch when the level is off.
#define TLOG(level_, ...)                                       \
  do {                                                          \
    if (::lib::log::enabled(level_)) {                          \
      ::lib::log::write(level_, ::lib::log::join(__VA_ARGS__)); \
    }                                                           \
  } while (false)
#define LOG_ERROR(...) TLOG(::lib::log::Level::error, __VA_ARGS__)
#define LOG_WARN(...) TLOG(::lib::log::Level::warning, __VA_ARGS__)
#define LOG_INFO(...) TLOG(::lib::log::Level::info, __VA_ARGS__)
#define LOG_DEBUG(...) TLOG(::lib::log::Level::debug, __VA_ARGS__)
// An entry about the file `path_`, which the message names too: a field of its own in a
// structured record.
#define TLOG_PATH(level_, path_, ...)                                    \
  do {                                                                   \
    if (::lib::log::enabled(level_)) {                                   \
      ::lib::log::write(level_, ::lib::log::join(__VA_ARGS__), (path_)); \
    }                                                                    \
  } while (false)
#define LOG_WARN_PATH(path_, ...) TLOG_PATH(::lib::log::Level::warning, path_, __VA_ARGS__)
#define LOG_ERROR_PATH(path_, ...) TLOG_PATH(::lib::log::Level::error, path_, __VA_ARGS__)
#define LOG_FATAL(...) ::lib::log::fatal(::lib::log::join(__VA_ARGS__))
