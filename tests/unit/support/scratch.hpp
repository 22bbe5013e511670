#pragma once

#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

namespace test {

// A fresh directory for one test, removed with its content afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvelund-unit-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  // Writes `content` to `relative` below the directory (parents created) and returns its path.
  std::string write(const std::string& relative, std::string_view content) const {
    const std::filesystem::path full = std::filesystem::path(m_path) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ignore = lib::write_file(full.string(), content, 0644);
    return full.string();
  }

 private:
  std::string m_path;
};

// Sends the log, at debug level, to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() : m_previous(lib::log::threshold()) {
    m_fd = ::open(m_dir.write("log", "").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    lib::log::set_output_fd(m_fd);
    lib::log::set_threshold(lib::log::Level::debug);
  }
  ~LogCapture() {
    lib::log::set_output_fd(STDERR_FILENO);
    lib::log::set_threshold(m_previous);
    ::close(m_fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lib::read_file(m_dir.path() + "/log").value_or(""); }

  // Whether an entry at the level named by its four letters holds exactly `message`.
  bool logged(std::string_view level, std::string_view message) const {
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      std::string line = all.substr(start, end - start);
      start = end == std::string::npos ? all.size() : end + 1;
      const std::size_t open = line.find("\x1b[0m[");
      if (open == std::string::npos || line.find(level) == std::string::npos) {
        continue;
      }
      std::string body = line.substr(open + 26);  // after "\x1b[0m[YYYY-MM-DD HH:MM:SS] "
      while (!body.empty() && body.back() == ' ') {
        body.pop_back();
      }
      if (body == message) {
        return true;
      }
    }
    return false;
  }

 private:
  ScratchDir m_dir;
  int m_fd = -1;
  lib::log::Level m_previous;
};

}  // namespace test
