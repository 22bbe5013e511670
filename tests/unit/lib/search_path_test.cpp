/*
 * Points PATH at a few prepared directories and checks which file lib::find_in_path picks.
 */
#include "lib/search_path.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace {

// Sets PATH for the life of the object.
class PathVariable {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  explicit PathVariable(const std::string& value) {
    const char* old = std::getenv("PATH");
    m_old = old != nullptr ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathVariable() { ::setenv("PATH", m_old.c_str(), 1); }
  PathVariable(const PathVariable&) = delete;
  PathVariable& operator=(const PathVariable&) = delete;

 private:
  std::string m_old;
};

}  // namespace

TEST(FindInPath, takes_the_first_executable_regular_file_along_the_path) {
  testutil::TempDir dir;
  ::chmod(dir.write("a/tool", "#!/bin/sh\n").c_str(), 0644);  // not executable
  std::filesystem::create_directories(dir / "b/tool");        // a directory
  ::chmod(dir.write("c/tool", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(dir.write("d/tool", "#!/bin/sh\n").c_str(), 0755);
  PathVariable path(dir / "a" + ":" + dir / "b" + ":" + dir / "c" + ":" + dir / "d");
  // a/tool lacks the execute bit and b/tool is a directory, so c/tool is the first match and
  // d/tool is not reached.
  EXPECT_EQ(lib::find_in_path("tool"), dir / "c/tool");
  EXPECT_EQ(lib::find_in_path("missing"), "");
  EXPECT_EQ(lib::find_in_path(""), "");
  // A name that holds a slash bypasses the search, which would have found c/tool.
  EXPECT_EQ(lib::find_in_path(dir / "d/tool"), dir / "d/tool");
}
