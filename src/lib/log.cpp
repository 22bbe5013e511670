#include "lib/log.hpp"

#include "lib/colour.hpp"
#include "lib/exit.hpp"
#include "lib/json_text.hpp"
#include "lib/printable.hpp"

#include <unistd.h>

#include <algorithm>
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
std::atomic<int> g_format{static_cast<int>(Format::text)};
std::string g_command;  // the fields, set before the threads that log start or under the mutex
std::string g_scan_id;
// [End of variables shared by every thread that logs]

// Back to the start of the terminal line and erase it.
const std::string k_erase_line = "\r\x1b[K";

struct LevelStyle {
  const char* name;  // as text lines show it
  int colour;
  const char* word;  // as structured records name it
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::panic:
      return {"PANI", 31, "panic"};
    case Level::fatal:
      return {"FATA", 31, "fatal"};
    case Level::error:
      return {"ERRO", 31, "error"};
    case Level::warning:
      return {"WARN", 33, "warning"};
    case Level::info:
      return {"INFO", 36, "info"};
    case Level::debug:
      return {"DEBU", 37, "debug"};
    case Level::trace:
      return {"TRAC", 37, "trace"};
  }
  return {"UNKN", 37, "unknown"};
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

// A logfmt value: bare when it holds nothing but printable ASCII other than space, "=" and the
// double quote; else quoted, with backslash, double quote and line feed escaped and other control
// characters shown as printable() shows them.
std::string logfmt_value(std::string_view value) {
  const bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c > ' ' && c < 0x7F && c != '=' && c != '"' && c != '\\';
  });
  if (bare) {
    return std::string(value);
  }
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return printable(out) + "\"";
}

// The local time now, formatted by strftime's `format`.
std::string now_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, format, &local);
  return buffer;
}

std::string iso_time_text() {
  std::string text = now_text("%Y-%m-%dT%H:%M:%S%z");  // +0100 -> +01:00, as RFC 3339 has it
  if (text.size() > 2) {
    text.insert(text.size() - 2, ":");
  }
  return text;
}

std::string local_time_text() {
  return now_text("%Y-%m-%d %H:%M:%S");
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

std::string format_record(Format format, const Record& record) {
  std::string_view message = record.message;
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  const std::pair<const char*, std::string_view> fields[] = {
      {"time", record.time_text},  {"level", style_of(record.level).word},
      {"command", record.command}, {"scan_id", record.scan_id},
      {"path", record.path},       {"msg", message}};
  std::string line;
  if (format == Format::json) {
    lib::json::ObjectWriter writer(lib::json::ObjectWriter::Style::compact);
    for (const auto& [key, value] : fields) {
      if (!value.empty() || std::string_view(key) == "msg") {
        writer.add(key, value);
      }
    }
    line = writer.finish();
  } else {
    for (const auto& [key, value] : fields) {
      if (!value.empty() || std::string_view(key) == "msg") {
        line += (line.empty() ? "" : " ") + std::string(key) + "=" + logfmt_value(value);
      }
    }
  }
  return line + "\n";
}

void set_format(Format format) {
  g_format.store(static_cast<int>(format));
}

Format format_named(std::string_view name) {
  return name == "logfmt" ? Format::logfmt : name == "json" ? Format::json : Format::text;
}

void set_field(Field field, std::string value) {
  std::lock_guard lock(g_write_mutex);
  (field == Field::command ? g_command : g_scan_id) = std::move(value);
}

void write(Level level, std::string_view message) {
  write(level, message, {});
}

void write(Level level, std::string_view message, std::string_view path) {
  const auto format = static_cast<Format>(g_format.load());
  std::string line;
  if (format == Format::text) {
    line = format_line(level, local_time_text(), message);
  }
  std::lock_guard lock(g_write_mutex);
  if (format != Format::text) {
    const std::string time_text = iso_time_text();
    line = format_record(format, {level, time_text, message, g_command, g_scan_id, path});
  }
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
