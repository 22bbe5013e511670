#include "lib/walk.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::vector<std::string> listing(const std::string& start) {
  std::vector<std::string> paths;
  lib::walk_regular_files(start, lib::k_listing_max_size,
                          [&](const std::string& path) { paths.push_back(path); });
  std::sort(paths.begin(), paths.end());
  return paths;
}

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
  sized_file(top + "/at_limit", 9 * 1024 * 1024);
  sized_file(top + "/over_limit", 9 * 1024 * 1024 + 1);
  sized_file(dir / "outside/secret.php", 1);
  ::symlink((dir / "outside").c_str(), (top + "/linkdir").c_str());
  ::symlink((dir / "outside/secret.php").c_str(), (top + "/link.php").c_str());
  ::mkfifo((top + "/fifo").c_str(), 0600);

  EXPECT_EQ(listing(top), (std::vector<std::string>{top + "/a.php", top + "/at_limit",
                                                    top + "/sub/deep/b name;$(x).php",
                                                    top + "/sub/line\nfeed.php"}));
  EXPECT_EQ(listing(top + "/"), (std::vector<std::string>{top + "/a.php", top + "/at_limit",
                                                          top + "/sub/deep/b name;$(x).php",
                                                          top + "/sub/line\nfeed.php"}));
  EXPECT_EQ(listing(top + "/a.php"), (std::vector<std::string>{top + "/a.php"}));
  EXPECT_TRUE(listing(top + "/linkdir").empty());
  EXPECT_TRUE(listing(dir / "missing").empty());
}
