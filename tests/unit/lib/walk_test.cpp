/*
 * Builds directory trees and checks which files the walker reports. The walker hands each path to
 * a callback, so the tests collect the paths, sort them and compare whole lists. One test covers
 * what is selected, one a tree too deep for ordinary paths, and one the warnings logged when
 * something cannot be read.
 */
#include "lib/walk.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::vector<std::string> listing(const std::string& start) {
  std::vector<std::string> paths;
  lib::walk_regular_files(start, lib::k_listing_max_size,
                          [&](const std::string& path) { paths.push_back(path); });
  // Directory entries come back in no fixed order, so both sides of a comparison must be sorted.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// truncate extends the empty file without writing data, so a file of 9 MiB is quick to make. The
// tests rely on write_file to create missing parent directories.
void sized_file(const std::string& path, off_t size) {
  testutil::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

}  // namespace

TEST(WalkRegularFiles, lists_regular_files_of_at_most_9_MiB_without_following_links) {
  testutil::TempDir dir;
  const std::string top = dir / "top";
  sized_file(top + "/a.php", 10);
  sized_file(top + "/sub/deep/b name;$(x).php", 0);
  sized_file(top + "/sub/line\nfeed.php", 1);
  // 9 MiB is 9437184 bytes; a file of exactly that size is listed and one byte more is not.
  sized_file(top + "/at_limit", 9 * 1024 * 1024);
  sized_file(top + "/over_limit", 9 * 1024 * 1024 + 1);
  sized_file(dir / "outside/secret.php", 1);
  ::symlink((dir / "outside").c_str(), (top + "/linkdir").c_str());
  ::symlink((dir / "outside/secret.php").c_str(), (top + "/link.php").c_str());
  ::mkfifo((top + "/fifo").c_str(), 0600);

  // The links and the FIFO are absent, and so is the file outside that the links lead to. Names
  // with spaces, shell characters or a line feed come through unaltered.
  EXPECT_EQ(listing(top), (std::vector<std::string>{top + "/a.php", top + "/at_limit",
                                                    top + "/sub/deep/b name;$(x).php",
                                                    top + "/sub/line\nfeed.php"}));
  // A trailing slash on the start must not show up as a double slash in the results.
  EXPECT_EQ(listing(top + "/"), (std::vector<std::string>{top + "/a.php", top + "/at_limit",
                                                          top + "/sub/deep/b name;$(x).php",
                                                          top + "/sub/line\nfeed.php"}));
  EXPECT_EQ(listing(top + "/a.php"), (std::vector<std::string>{top + "/a.php"}));
  // A link is not followed even when it is the starting point itself.
  EXPECT_TRUE(listing(top + "/linkdir").empty());
  EXPECT_TRUE(listing(dir / "missing").empty());
}

TEST(WalkFiles, a_tree_deeper_than_the_descriptor_cap_and_longer_than_a_path_is_walked_whole) {
  testutil::TempDir dir;
  // Names of 250 bytes, 20 levels: the paths pass PATH_MAX, and the walk may keep only 4
  // directories open, so every level above is closed and found again through "..".
  const std::string name(250, 'd');
  std::string relative;
  std::vector<std::string> expected;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 20; ++level) {
    // Directories are made relative to an open descriptor, because the full path soon becomes too
    // long for a system call to accept.
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
    relative += "/" + name;
    const int file = ::openat(fd, "f.php", O_WRONLY | O_CREAT, 0644);
    ::close(file);
    expected.push_back(dir.path() + relative + "/f.php");
  }
  ::close(fd);
  std::vector<std::string> paths;
  lib::walk_files(
      dir.path(), [](const struct stat&) { return true; },
      [&](const std::string& path) { paths.push_back(path); }, 4);
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  // Each level adds 251 characters, so the deepest path has 20 * 251 = 5020 before the file name
  // and the start, which proves the tree really passes 4096.
  EXPECT_GT(std::max_element(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); })
                ->size(),
            4096U);
}

TEST(WalkFiles, a_missing_start_and_an_unreadable_directory_are_warned_about) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  std::ignore = listing(dir / "missing");
  EXPECT_TRUE(
      log.logged("WARN", "Cannot scan " + (dir / "missing") + ": No such file or directory"))
      << log.text();
  if (testutil::running_as_root()) {
    return;  // root reads every directory
  }
  // The file would be listed if the directory could be read, so an empty listing shows that it was
  // skipped. The mode is restored at the end so that the contents can be reached again.
  testutil::write_file(dir / "closed/a.php", "x");
  ::chmod((dir / "closed").c_str(), 0);
  EXPECT_TRUE(listing(dir.path()).empty());
  EXPECT_TRUE(
      log.logged("WARN", "Cannot read directory " + (dir / "closed") + ": Permission denied"));
  ::chmod((dir / "closed").c_str(), 0755);
}
