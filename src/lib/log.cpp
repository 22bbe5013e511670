#include "lib/log.hpp"

#include "lib/exit.hpp"
#include "lib/printable.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace lib::log {

namespace detail {
std::atomic<int> g_threshold{static_cast<int>(Level::info)};
}  // namespace detail

namespace {

// [Start of variables shared by every thread that logs]
std::atomic<int> g_output_fd{STDERR_FILENO};
std::mutex g_write_mutex;
// [End of variables shared by every thread that logs]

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
  g_output_fd.store(fd);
}

std::string format_line(Level level, std::string_view time_text, std::string_view message) {
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  const LevelStyle style = style_of(level);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", style.colour, style.name, time_text);
  const std::string shown = printable(message);
  line += shown;
  const std::size_t length = display_length(shown);
  if (length < 44) {
    line.append(44 - length, ' ');
  }
  line += " \n";
  return line;
}

void write(Level level, std::string_view message) {
  const std::string line = format_line(level, local_time_text(), message);
  std::lock_guard lock(g_write_mutex);
  write_all(g_output_fd.load(), line);
}

void fatal(std::string_view message) {
  write(Level::fatal, message);
  lib::request_exit(lib::ExitStatus::failure);
}

}  // namespace lib::log
