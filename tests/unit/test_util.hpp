#pragma once

#include "support/scratch.hpp"
#include <stdlib.h>

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testutil {

// One temporary-directory and one log-capture helper for every unit test.
using TempDir = test::ScratchDir;
using LogCapture = test::LogCapture;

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

}  // namespace testutil
