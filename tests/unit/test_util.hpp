#pragma once

#include <stdlib.h>

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testutil {

// A fresh directory for one test, removed afterwards unless the test failed (then its path is
// printed so the data can be looked at).
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvelund-unit-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "Note: test data has been left in " << m_path << "\n";
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  return lib::read_file(path).value_or("");
}

// Some tests change owners, which only root can do.
inline bool running_as_root() {
  return ::geteuid() == 0;
}

// Captures what the program's logger writes while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  std::string m_path;
  int m_fd;
};

}  // namespace testutil
