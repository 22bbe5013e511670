/*
 * Pins down which lines of a file list count as names, and which names mark site files.
 */
#include "update/file_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ListedNames, keeps_plain_names_trimmed_and_in_order) {
  // The explicit length 9 keeps the NUL inside its line; a plain literal would end at "nul" and
  // run into "version.txt".
  const std::string list =
      std::string("main.hdb\n\n  daily.ndb  \r\n../etc/passwd\na/b\n.\n..\n/abs\n") +
      std::string("nul\0name\n", 9) + "version.txt\n   \nlast.fp";
  const std::vector<std::string> expected = {"main.hdb", "daily.ndb", "version.txt", "last.fp"};
  EXPECT_EQ(update::listed_names(list), expected);
  EXPECT_TRUE(update::listed_names("").empty());
  EXPECT_TRUE(update::listed_names("\n\n").empty());
}

TEST(IsSiteFile, is_true_for_custom_files_only) {
  EXPECT_TRUE(update::is_site_file("custom-whitelist.fp"));
  EXPECT_TRUE(update::is_site_file("custom-blacklist.hdb"));
  EXPECT_FALSE(update::is_site_file("whitelist.fp"));
  EXPECT_FALSE(update::is_site_file("my-custom-list.hdb"));
}
