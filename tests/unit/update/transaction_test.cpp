/*
 * Tests how a set of files is replaced as a whole, and how an interrupted replacement is
 * completed. New files go into a staging directory, the rest of the installed set is linked in
 * beside them, and commit moves the result into place under a journal. Recovery depends on that
 * journal: with it the update is finished, without it the staged files are discarded. The tests
 * compare complete directory contents, so leftovers count as failures too.
 */
#include "update/transaction.hpp"

#include "support/scratch.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

// Every file of `dir` with its content.
std::map<std::string, std::string> contents(const std::string& dir) {
  // A map makes the comparison independent of the order in which the directory is read.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename()] = *lib::read_file(entry.path());
  }
  return files;
}

// Stand for digests by length alone, 64 characters as in hexadecimal SHA-256. They do not match
// the files' contents, so the tests expect them to be recorded as given.
const std::string k_sha_a(64, 'a');
const std::string k_sha_b(64, 'b');

}  // namespace

TEST(Journal, round_trips_and_refuses_malformed_text) {
  const update::Journal journal{7,
                                {"a.ndb", "name with spaces.hdb", "version.txt"},
                                {"old.ndb"},
                                {{"a.ndb", k_sha_a}, {"name with spaces.hdb", k_sha_b}}};
  auto read = update::parse_journal(update::journal_text(journal));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, journal);
  // In turn: empty, no version line, no final line feed, an unknown action, a digest that is too
  // short, and a version that is no number.
  for (const char* text : {"", "install a\n", "version 7\ninstall a", "version 7\nmove a b\n",
                           "version 7\nrecord abc a\n", "version x\n"}) {
    EXPECT_FALSE(update::parse_journal(text)) << text;
  }
}

TEST(Staging, commits_the_set_and_removes_every_trace) {
  test::ScratchDir root;
  const std::string set = root / "db";
  root.write("db/a.ndb", "old a");
  root.write("db/old.ndb", "old");
  root.write("db/custom-local.ndb", "mine");
  std::filesystem::create_directories(root / "update");
  const update::TransactionPaths paths(root / "update", "db", set);

  auto staging = update::Staging::create(paths);
  ASSERT_TRUE(staging) << staging.error().message();
  for (const auto& [name, content] : {std::pair{"a.ndb", "new a"}, {"version.txt", "7\n"}}) {
    auto fd = staging->create_file(name);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(lib::write_all(fd->get(), content, name));
  }
  // The argument names what to leave out. old.ndb is therefore dropped, custom-local.ndb is
  // carried over, and a.ndb keeps its newly staged content.
  ASSERT_TRUE(staging->link_rest_of_set({"old.ndb"}));
  // The staged set is the complete resulting set.
  EXPECT_EQ(contents(staging->path()),
            (std::map<std::string, std::string>{
                {"a.ndb", "new a"}, {"custom-local.ndb", "mine"}, {"version.txt", "7\n"}}));
  const update::Journal journal{7, {"a.ndb", "version.txt"}, {"old.ndb"}, {{"a.ndb", k_sha_a}}};
  const lib::Status committed = staging->commit(journal);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(contents(set),
            (std::map<std::string, std::string>{
                {"a.ndb", "new a"}, {"custom-local.ndb", "mine"}, {"version.txt", "7\n"}}));
  // Staging directory and journal are gone after the commit; only the records stay.
  EXPECT_EQ(contents(root / "update"),
            (std::map<std::string, std::string>{{"db.records", k_sha_a + " a.ndb\n"}}));
  auto records = update::read_records(paths.records);
  // Two levels: the outer value says that reading worked, the inner one that records exist.
  ASSERT_TRUE(records && *records);
  EXPECT_EQ(**records, journal.records);
}

TEST(Staging, an_uncommitted_set_leaves_nothing_installed_and_nothing_behind) {
  test::ScratchDir root;
  root.write("db/a.ndb", "old a");
  std::filesystem::create_directories(root / "update");
  const update::TransactionPaths paths(root / "update", "db", root / "db");
  {
    // The inner scope destroys the staging object without a commit, and that has to clean up the
    // update directory.
    auto staging = update::Staging::create(paths);
    ASSERT_TRUE(staging);
    ASSERT_TRUE(staging->create_file("a.ndb"));
  }
  EXPECT_EQ(contents(root / "db"), (std::map<std::string, std::string>{{"a.ndb", "old a"}}));
  EXPECT_TRUE(contents(root / "update").empty());
}

TEST(Recover, finishes_a_committed_update_stopped_between_two_renames) {
  test::ScratchDir root;
  root.write("db/a.ndb", "old a");
  root.write("db/b.ndb", "old b");
  root.write("db/version.txt", "6\n");
  std::filesystem::create_directories(root / "update");
  const update::TransactionPaths paths(root / "update", "db", root / "db");
  // The state a crash leaves after the journal was written and a.ndb was renamed into place.
  root.write("update/db.staging/b.ndb", "new b");
  // a.ndb is missing from staging because it was already renamed, so recovery must accept a
  // journal entry that has no staged file left.
  root.write("update/db.staging/version.txt", "7\n");
  root.write("db/a.ndb", "new a");
  const update::Journal journal{
      7, {"a.ndb", "b.ndb", "version.txt"}, {}, {{"a.ndb", k_sha_a}, {"b.ndb", k_sha_b}}};
  root.write("update/db.journal", update::journal_text(journal));

  auto finished = update::recover(paths);
  ASSERT_TRUE(finished) << finished.error().message();
  // The inner value is set only when a journal was found and finished; the second recovery below
  // succeeds with it empty.
  ASSERT_TRUE(*finished);
  EXPECT_EQ((*finished)->version, 7);
  EXPECT_EQ(contents(root / "db"),
            (std::map<std::string, std::string>{
                {"a.ndb", "new a"}, {"b.ndb", "new b"}, {"version.txt", "7\n"}}));
  EXPECT_EQ(contents(root / "update"),
            (std::map<std::string, std::string>{
                {"db.records", k_sha_a + " a.ndb\n" + k_sha_b + " b.ndb\n"}}));

  // A staging directory without a journal was never committed: it goes, the set stays.
  root.write("update/db.staging/a.ndb", "half");
  auto removed = update::recover(paths);
  ASSERT_TRUE(removed && !*removed);
  EXPECT_FALSE(std::filesystem::exists(paths.staging_dir));
  EXPECT_EQ(*lib::read_file(root / "db/a.ndb"), "new a");
}
