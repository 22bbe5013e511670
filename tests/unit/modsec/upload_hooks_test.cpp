/*
 * Checks two pieces of the upload hooks: the test for a leading hash-bang, and the creation of the
 * two upload log databases. Both cases work in a scratch directory of their own, and the layout
 * for the databases is rooted there. The database case opens both files again through SQLite after
 * creating them, so it judges what is on disk as well as what was printed.
 */
#include "modsec/modsec.hpp"
#include "pureftpd/pureftpd.hpp"
#include "support/scratch.hpp"

#include "lib/sqlite.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(ModsecHook, HashBangIsExactlyTheFirstThreeBytes) {
  test::ScratchDir dir;
  const struct {
    const char* content;
    bool hashbang;
  } cases[] = {{"#!/bin/sh\n", true}, {"#!/", true},         {"#! /bin/sh\n", false}, {"#!", false},
               {"", false},           {" #!/bin/sh", false}, {"#!\\/bin/sh", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(modsec::fileHasHashBang(dir.write("f" + std::to_string(n++), c.content)), c.hashbang);
  }
  EXPECT_FALSE(modsec::fileHasHashBang(dir / "missing"));
  EXPECT_FALSE(modsec::fileHasHashBang(dir.path()));  // a directory reads nothing
}

// Both hooks' databases, created twice: the success line each time and one table.
TEST(UploadHooks, CreateDBTwiceLeavesOneTable) {
  test::ScratchDir dir;
  const config::Layout layout = config::Layout::under(dir.path());
  ASSERT_TRUE(lib::make_directories(layout.log_dir, 0755));
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    modsec::CreateDB(layout, std::nullopt, out);
    pureftpd::CreateDB(layout, out);
    EXPECT_EQ(out.str(), "File Upload log database " + layout.upload_database +
                             "\nFile Upload log database " + layout.ftp_database + "\n");
  }
  for (const auto& [path, table] : {std::pair{layout.upload_database, "http_upload"},
                                    std::pair{layout.ftp_database, "ftp_logs"}}) {
    auto db = lib::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    auto tables = db->prepare("SELECT group_concat(name) FROM sqlite_master WHERE type='table'");
    ASSERT_TRUE(tables && *tables->step());
    // SQLite makes sqlite_sequence by itself for a table with an AUTOINCREMENT column, so this
    // also shows how the row key was declared.
    EXPECT_EQ(tables->column_text(0), std::string(table) + ",sqlite_sequence");
  }
}

}  // namespace
