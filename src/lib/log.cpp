#include "lib/log.hpp"

#include "lib/colour.hpp"
#include "lib/exit.hpp"
#include "lib/printable.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace lib::log {

namespace detail {
std::atomic<int> g_threshold{static_cast<int>(Level::info)};
}  // namespace detail

namespace {

// [Start of variables shared by every thread that logs]
std::atomic<int> g_output_fd{STDERR_FILENO};
std::mutex g_write_mutex;
std::string g_status_line;  // shown below the entries; empty when there is none
// [End of variables shared by every thread that logs]

// Back to the start of the terminal line and erase it.
const std::string k_erase_line = "\r\x1b[K";

struct LevelStyle {
  const char* name;
  int colour;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::panic:
      return {"PANI", 31};
    case Level::fatal:
      return {"FATA", 31};
    case Level::error:
      return {"ERRO", 31};
    case Level::warning:
      return {"WARN", 33};
    case Level::info:
      return {"INFO", 36};
    case Level::debug:
      return {"DEBU", 37};
    case Level::trace:
      return {"TRAC", 37};
  }
  return {"UNKN", 37};
}

// Characters of `text` as the padding counts them: one per UTF-8 sequence, one per stray byte.
std::size_t display_length(std::string_view text) {
  std::size_t length = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0U) != 0x80U) {
      ++length;
    }
  }
  return length;
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written <= 0) {
      return;  // Nowhere left to report a failing log channel.
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Level threshold() {
  return static_cast<Level>(detail::g_threshold.load());
}

void set_threshold(Level level) {
  detail::g_threshold.store(static_cast<int>(level));
}

void set_output_fd(int fd) {
  // Once this returns no entry is still being written to the old descriptor: it may be closed.
  std::lock_guard lock(g_write_mutex);
  g_output_fd.store(fd);
}

std::string format_line(Level level, std::string_view time_text, std::string_view message) {
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  const LevelStyle style = style_of(level);
  static const bool plain = no_colour_asked();  // the environment of the process's start
  std::string line =
      plain ? fmt::format("{}[{}] ", style.name, time_text)
            : fmt::format("\x1b[{}m{}\x1b[0m[{}] ", style.colour, style.name, time_text);
  const std::string shown = printable(message);
  line += shown;
  const std::size_t length = display_length(shown);
  if (length < 44) {
    line.append(44 - length, ' ');
  }
  line += " \n";
  return line;
}

bool writes_to_terminal() {
  return ::isatty(g_output_fd.load()) == 1;
}

void set_status_line(std::string_view text) {
  std::lock_guard lock(g_write_mutex);
  g_status_line = text;
  write_all(g_output_fd.load(), k_erase_line + g_status_line);
}

void clear_status_line() {
  std::lock_guard lock(g_write_mutex);
  if (!g_status_line.empty()) {
    g_status_line.clear();
    write_all(g_output_fd.load(), k_erase_line);
  }
}

void write(Level level, std::string_view message) {
  const std::string line = format_line(level, local_time_text(), message);
  std::lock_guard lock(g_write_mutex);
  if (g_status_line.empty()) {
    write_all(g_output_fd.load(), line);
  } else {
    write_all(g_output_fd.load(), k_erase_line + line + g_status_line);
  }
}

void fatal(std::string_view message) {
  write(Level::fatal, message);
  lib::request_exit(lib::ExitStatus::failure);
}

}  // namespace lib::log
