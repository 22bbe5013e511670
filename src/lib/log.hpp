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

// Writes one entry: coloured four-letter level, local time, message padded to 44 characters.
void write(Level level, std::string_view message);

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
#define LOG_FATAL(...) ::lib::log::fatal(::lib::log::join(__VA_ARGS__))
