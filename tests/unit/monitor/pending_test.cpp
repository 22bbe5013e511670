#include "monitor/pending.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> paths_of(const std::vector<monitor::Pending>& taken) {
  std::vector<std::string> paths;
  for (const auto& file : taken) {
    paths.push_back(file.path);
  }
  return paths;
}

TEST(Roots, a_path_belongs_to_its_deepest_watched_directory_by_whole_components) {
  const monitor::Roots roots({"/home/a/public_html", "/home/a/public_html/shop/", "/var/www"});
  const struct {
    const char* path;
    std::optional<std::size_t> root;
  } cases[] = {
      {"/home/a/public_html/x.php", 0},
      {"/home/a/public_html", 0},
      {"/home/a/public_html/shop/y.php", 1},
      {"/home/a/public_html/shopping/y.php", 0},
      {"/home/a/public_html2/x.php", std::nullopt},
      {"/home/a/x.php", std::nullopt},
      {"/var/www/html/index.php", 2},
      {"/var/wwwx", std::nullopt},
      {"relative/x.php", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(roots.index_of(c.path), c.root);
  }
}

TEST(PendingSet, each_path_waits_once_and_the_accounts_are_taken_in_turns) {
  const monitor::Roots roots({"/home/a", "/home/b", "/home/c"});
  monitor::PendingSet pending(roots, 100);
  for (int i = 0; i < 5; ++i) {
    pending.add("/home/a/flood" + std::to_string(i), 1001);
  }
  pending.add("/home/a/flood0", 1002);  // written again, by another account: one entry
  pending.add("/home/b/shell.php", std::nullopt);
  pending.add_found("/home/c/found.php");
  EXPECT_EQ(pending.size(), 7U);

  const auto first = pending.take(4);
  EXPECT_EQ(paths_of(first), (std::vector<std::string>{"/home/a/flood0", "/home/b/shell.php",
                                                       "/home/c/found.php", "/home/a/flood1"}));
  EXPECT_EQ(first[0].writer, 1002U);
  EXPECT_EQ(first[1].writer, std::nullopt);
  EXPECT_FALSE(pending.settled());
  EXPECT_EQ(paths_of(pending.take(10)),
            (std::vector<std::string>{"/home/a/flood2", "/home/a/flood3", "/home/a/flood4"}));
  EXPECT_TRUE(pending.settled());
  EXPECT_EQ(pending.take_lost(), std::nullopt);
}

TEST(PendingSet, past_its_bound_the_set_is_dropped_and_the_loss_said_once) {
  const monitor::Roots roots({"/home/a"});
  monitor::PendingSet pending(roots, 3);
  for (int i = 0; i < 4; ++i) {
    pending.add("/home/a/f" + std::to_string(i), std::nullopt);
  }
  EXPECT_EQ(pending.size(), 0U);
  EXPECT_FALSE(pending.settled());
  EXPECT_EQ(pending.take_lost(), "more than 3 files were waiting to be scanned");
  EXPECT_EQ(pending.take_lost(), std::nullopt);
  // A sweep's findings are kept whatever the bound: they replace what was dropped.
  for (int i = 0; i < 5; ++i) {
    pending.add_found("/home/a/f" + std::to_string(i));
  }
  EXPECT_EQ(pending.take(10).size(), 5U);
  pending.lost("the kernel's fanotify queue overflowed");
  EXPECT_FALSE(pending.settled());
  EXPECT_EQ(pending.take_lost(), "the kernel's fanotify queue overflowed");
}

}  // namespace
