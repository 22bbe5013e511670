#include "sharing/verdict_cache.hpp"

#include "support/scratch.hpp"
#include "test_util.hpp"

#include "lib/files.hpp"
#include "lib/sqlite.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace {

// An installation with a file of each kind of input the digest covers.
struct Installation {
  Installation() {
    env.layout = config::Layout::under(dir.path());
    dir.write("opt/brannok/torvelund/db/torvelund.ndb", "Sample.A:0:*:6576616c28\n");
    dir.write("opt/brannok/torvelund/db/whitelist.fp", "");
    dir.write("opt/brannok/torvelund/db2/malware.db", "sealed patterns");
    dir.write("opt/brannok/torvelund/db2/whitelist.db", "/public_html/vendor/\n");
    dir.write("opt/brannok/torvelund/db2/ignore_strings", "harmless\n");
    dir.write("opt/brannok/torvelund/yara/torvelund-a.yar", "rule a { condition: false }\n");
  }

  std::string digest() const {
    auto digest = sharing::inputs_digest(env);
    EXPECT_TRUE(digest) << digest.error().message();
    return digest.value_or("");
  }

  test::ScratchDir dir;
  config::Environment env;
};

TEST(InputsDigest, changes_with_every_input_and_only_with_them) {
  const std::string install = "opt/brannok/torvelund/";
  const struct {
    const char* change;
    std::function<void(Installation&)> apply;
  } cases[] = {
      {"a byte of a ClamAV file",
       [&](Installation& i) {
         i.dir.write(install + "db/torvelund.ndb", "Sample.A:0:*:6576616c29\n");
       }},
      {"a new file in db/", [&](Installation& i) { i.dir.write(install + "db/custom-x.hdb", ""); }},
      {"a ClamAV file renamed",
       [&](Installation& i) {
         std::filesystem::rename(i.dir / (install + "db/whitelist.fp"),
                                 i.dir / (install + "db/whitelist.ign2"));
       }},
      {"a YARA rule",
       [&](Installation& i) {
         i.dir.write(install + "yara/torvelund-a.yar", "rule a { condition: true }\n");
       }},
      {"the YARA directory gone",
       [&](Installation& i) { std::filesystem::remove_all(i.dir / (install + "yara")); }},
      {"the pattern database",
       [&](Installation& i) { i.dir.write(install + "db2/malware.db", "sealed patterns 2"); }},
      {"whitelist.db", [&](Installation& i) { i.dir.write(install + "db2/whitelist.db", ""); }},
      {"ignore_strings",
       [&](Installation& i) { i.dir.write(install + "db2/ignore_strings", "harmless\nquiet\n"); }},
      {"an empty ignore file where none was",
       [&](Installation& i) { i.dir.write(install + "etc/user_ignore_paths", ""); }},
      {"the largest file scanned", [](Installation& i) { i.env.deployment.scan_max_file_size--; }},
      {"the PHP analysis off", [](Installation& i) { i.env.deployment.scan_php_analysis = false; }},
      {"over-budget payloads not reported",
       [](Installation& i) { i.env.deployment.scan_report_over_budget = false; }},
      {"the passphrase",
       [](Installation& i) { i.env.deployment.db_passphrase = config::Secret("other"); }},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Installation installation;
    const std::string before = installation.digest();
    ASSERT_EQ(before.size(), 64U);
    // Things that change no verdict leave it as it was.
    installation.dir.write(install + "db/subdirectory/ignored.ndb", "Sample.B:0:*:41\n");
    installation.env.deployment.report_email = "ops@example.com";
    EXPECT_EQ(installation.digest(), before);
    seen.insert(before);

    c.apply(installation);
    const std::string after = installation.digest();
    EXPECT_NE(after, before);
    EXPECT_TRUE(seen.insert(after).second) << "the same digest as another change";
  }
  EXPECT_EQ(seen.size(), std::size(cases) + 1);  // every installation began alike
}

TEST(InputsDigest, an_unreadable_input_is_an_error) {
  Installation installation;
  std::filesystem::create_directories(installation.dir / "opt/brannok/torvelund/etc/ignore_paths");
  EXPECT_FALSE(sharing::inputs_digest(installation.env));
}

class VerdictCacheTest : public ::testing::Test {
 protected:
  sharing::VerdictCache open(const std::string& digest, std::int64_t max_entries = 100) {
    auto cache = sharing::VerdictCache::open(m_path, digest, max_entries);
    EXPECT_TRUE(cache) << cache.error().message();
    return std::move(cache).value();
  }

  test::ScratchDir m_dir;
  std::string m_directory = m_dir.path() + "/var/verdict-cache";
  std::string m_path = m_directory + "/verdicts.db";
};

TEST_F(VerdictCacheTest, keys_recorded_stay_clean_under_their_digest_only) {
  test::LogCapture log;
  {
    auto cache = open("digest-1");
    EXPECT_EQ(cache.size(), 0);
    ASSERT_TRUE(cache.record({"sha-a 10", "sha-b 20"}, {}));
    EXPECT_TRUE(cache.clean("sha-a 10"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(m_directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  auto again = open("digest-1");
  EXPECT_EQ(again.size(), 2);
  EXPECT_TRUE(again.clean("sha-a 10"));
  EXPECT_TRUE(again.clean("sha-b 20"));
  EXPECT_FALSE(again.clean("sha-a 11"));
  EXPECT_FALSE(log.text().find("scanned again") != std::string::npos);

  // Another run with other signatures empties the cache; the older run's verdicts are refused.
  auto updated = open("digest-2");
  EXPECT_EQ(updated.size(), 0);
  EXPECT_FALSE(updated.clean("sha-a 10"));
  EXPECT_TRUE(log.logged("INFO",
                         "The signatures or the program changed since the last scan: "
                         "every file is scanned again"));
  EXPECT_FALSE(again.record({"sha-c 30"}, {"sha-a 10"}));
  ASSERT_TRUE(updated.record({"sha-d 40"}, {}));

  EXPECT_EQ(open("digest-2").size(), 1);
  EXPECT_EQ(open("digest-1").size(), 0);
}

TEST_F(VerdictCacheTest, the_bound_drops_the_least_recently_used_first) {
  auto cache = open("digest", 3);
  ASSERT_TRUE(cache.record({"k1", "k2", "k3"}, {}));
  ASSERT_TRUE(cache.record({}, {"k1"}));  // used again: now the most recent
  ASSERT_TRUE(cache.record({"k4"}, {}));
  auto reopened = open("digest", 3);
  for (const sharing::VerdictCache* held : {&cache, &reopened}) {
    EXPECT_EQ(held->size(), 3);
    EXPECT_FALSE(held->clean("k2"));
    EXPECT_TRUE(held->clean("k1"));
    EXPECT_TRUE(held->clean("k3"));
    EXPECT_TRUE(held->clean("k4"));
  }
}

TEST_F(VerdictCacheTest, a_damaged_database_is_rebuilt_never_trusted) {
  const struct {
    const char* damage;
    std::function<void(const std::string&)> apply;
  } cases[] = {
      {"garbage bytes",
       [](const std::string& path) {
         ASSERT_TRUE(lib::write_file(path, std::string(8192, '\x5a'), 0600));
       }},
      {"a truncated file",
       [](const std::string& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       }},
      {"a table of another schema",
       [](const std::string& path) {
         auto db = lib::sqlite::Database::open(path);
         ASSERT_TRUE(db);
         ASSERT_TRUE(
             db->execute("DROP TABLE verdicts; CREATE TABLE verdicts(key TEXT, used TEXT)"));
       }},
      {"another schema version",
       [](const std::string& path) {
         auto db = lib::sqlite::Database::open(path);
         ASSERT_TRUE(db);
         ASSERT_TRUE(db->execute("UPDATE meta SET value = '99' WHERE name = 'schema'"));
       }},
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    keys.push_back("content-" + std::to_string(i));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    std::filesystem::remove_all(m_directory);
    ASSERT_TRUE(open("digest", 5000).record(keys, {}));
    c.apply(m_path);

    test::LogCapture log;
    auto cache = open("digest", 5000);
    EXPECT_EQ(cache.size(), 0);
    EXPECT_FALSE(cache.clean("content-1"));
    EXPECT_NE(log.text().find("was rebuilt"), std::string::npos) << log.text();
    ASSERT_TRUE(cache.record({"content-1"}, {}));
    EXPECT_TRUE(open("digest", 5000).clean("content-1"));
  }
}

// Only root can give files away; CI runs the unit tests as root.
TEST_F(VerdictCacheTest, a_place_another_account_could_change_is_refused_and_never_followed) {
  if (!testutil::running_as_root()) {
    GTEST_SKIP() << "needs root";
  }
  const uid_t other = 65534;
  const std::string target = m_dir.write("elsewhere/target.db", "");
  const struct {
    const char* place;
    std::function<void(const std::string& dir, const std::string& db)> make;
  } cases[] = {
      {"a directory of another account",
       [&](const std::string& dir, const std::string&) {
         ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
       }},
      {"a directory writable by others",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::chmod(dir.c_str(), 0703), 0);
       }},
      {"a directory that is a link",
       [&](const std::string& dir, const std::string&) {
         std::filesystem::remove_all(dir);
         std::filesystem::create_directory_symlink(m_dir / "elsewhere", dir);
       }},
      {"a database of another account",
       [&](const std::string&, const std::string& db) {
         ASSERT_EQ(::chown(db.c_str(), other, other), 0);
       }},
      {"a database writable by the group",
       [](const std::string&, const std::string& db) { ASSERT_EQ(::chmod(db.c_str(), 0620), 0); }},
      {"a database that is a link",
       [&](const std::string&, const std::string& db) {
         std::filesystem::remove(db);
         std::filesystem::create_symlink(target, db);
       }},
      {"a write-ahead log that is a link",
       [&](const std::string&, const std::string& db) {
         std::filesystem::create_symlink(target, db + "-wal");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    std::filesystem::remove_all(m_directory);
    ASSERT_TRUE(open("digest").record({"key"}, {}));
    c.make(m_directory, m_path);
    EXPECT_FALSE(sharing::VerdictCache::open(m_path, "digest", 100));
    EXPECT_EQ(std::filesystem::file_size(target), 0U);
    std::filesystem::remove_all(m_directory);
  }
}

}  // namespace
