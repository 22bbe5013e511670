/*
 * Exercises configuration reading in two layers: the decoder, which fills a record from JSON text,
 * and the store, which loads a file and hands out snapshots. The decoder touches only what the
 * text gives, while the store decides what stands in for a missing key, a missing file or a broken
 * one. That choice depends on earlier loads, so the store tests write a file, load it, change it
 * and load again, in that order. The last test adds the copy on disk that carries a good
 * configuration over to another store.
 */
#include "config/config.hpp"

#include "support/scratch.hpp"
#include "test_util.hpp"

#include "lib/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// The address must equal the one the stores below are built with, or the comparison of whole
// records fails on Email.
config::Config defaults() {
  config::Config c;
  config::apply_defaults(c, "root@localhost");
  return c;
}

}  // namespace

TEST(ConfigDecode, keys_match_without_case_and_missing_keys_leave_fields) {
  config::Config c;
  c.RunFullScan = "weekly";
  // The first key is in capitals and still sets its field. RunFullScan is not in the text, so the
  // value set beforehand has to survive.
  ASSERT_TRUE(config::decode_config(
      R"({"HTTP_UPLOAD_SCAN": true, "ftp_upload_action": "delete", "unknown": 5})", c));
  EXPECT_TRUE(c.HTTPUploadScan);
  EXPECT_EQ(c.FTPUploadScanAction, "delete");
  EXPECT_EQ(c.RunFullScan, "weekly");
  EXPECT_EQ(c.Email, "");  // no default applies to a good reading
}

TEST(ConfigDecode, a_wrong_type_is_an_error_after_the_rest_is_decoded) {
  config::Config c;
  // The faulty key comes first, so the email arrives only if decoding carries on past the error.
  auto status = config::decode_config(R"({"monitoring": "yes", "email": "a@b"})", c);
  EXPECT_FALSE(status);
  EXPECT_EQ(c.Email, "a@b");
}

TEST(ConfigDecode, text_that_is_no_object_is_an_error_naming_where_and_changes_nothing) {
  // The second text is well-formed JSON, but 7e606 is beyond the range of a double, so it counts
  // as unreadable text and not as a wrong type. A wrong type would let the other keys through.
  for (const char* text : {"{\"email\": \"a@b\",}", "{\"monitoring\": 7e606}", "[1, 2]", ""}) {
    config::Config c;
    c.Email = "kept";
    const lib::Status decoded = config::decode_config(text, c);
    EXPECT_FALSE(decoded) << text;
    EXPECT_EQ(c.Email, "kept") << text;
  }
  config::Config c;
  auto trailing = config::decode_config("{\n  \"email\": \"a@b\",\n}", c);
  EXPECT_NE(trailing.error().message().find("line 3, column 1"), std::string::npos)
      << trailing.error().message();
}

// Members are initialised in the order of their declaration: the path needs the directory and the
// store needs the path, so they can't be reordered. This store is given no path for a last good
// copy.
class ConfigStoreTest : public ::testing::Test {
 protected:
  testutil::TempDir m_dir;
  std::string m_path = m_dir / "config.json";
  config::ConfigStore m_store{m_path, "root@localhost"};
};

TEST_F(ConfigStoreTest, missing_or_invalid_file_gives_the_defaults) {
  m_store.load();
  EXPECT_EQ(*m_store.snapshot(), defaults());
  // No good reading came before this one, so there is nothing to keep and the defaults apply, just
  // as for the missing file.
  testutil::write_file(m_path, "{not json");
  m_store.load();
  EXPECT_EQ(*m_store.snapshot(), defaults());
  EXPECT_TRUE(m_store.snapshot()->HTTPUploadScan);
  EXPECT_EQ(m_store.snapshot()->HTTPUploadScanAction, "log");
}

TEST_F(ConfigStoreTest, a_vanished_file_keeps_the_schedule_of_the_last_good_reading) {
  testutil::write_file(m_path, R"({"runfullscan": "weekly", "weeklyscanday": "Monday",
                                   "http_upload_scan": false, "email": "ops@example.com"})");
  m_store.load();
  EXPECT_FALSE(m_store.snapshot()->HTTPUploadScan);
  // Removing the file is not treated like breaking it. Only the two schedule fields outlive it;
  // the upload switch goes from false back to its default of true, and the email returns to the
  // fallback address.
  std::filesystem::remove(m_path);
  m_store.load();
  auto c = m_store.snapshot();
  EXPECT_EQ(c->RunFullScan, "weekly");
  EXPECT_EQ(c->WeeklyScanDay, "Monday");
  EXPECT_TRUE(c->HTTPUploadScan);
  EXPECT_EQ(c->Email, "root@localhost");
}

TEST(ConfigReload, the_task_replaces_the_record_while_readers_hold_their_snapshot) {
  testutil::TempDir dir;
  const std::string path = dir / "config.json";
  testutil::write_file(path, R"({"monitoring_action": "log"})");
  auto store = std::make_shared<config::ConfigStore>(path, "root@localhost");
  store->load();
  // This snapshot is taken before the task starts, and must still say "log" after the store has
  // moved on to "quarantine".
  auto before = store->snapshot();
  config::ConfigStore::start_reload_task(store, std::chrono::milliseconds(10));
  testutil::write_file(path, R"({"monitoring_action": "quarantine"})");
  // Polling ends as soon as the change is seen and gives up after 500 waits of 10 ms, about five
  // seconds, so a slow machine has room without slowing the usual run.
  for (int i = 0; i < 500 && store->snapshot()->MonitoringAction != "quarantine"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store->snapshot()->MonitoringAction, "quarantine");
  EXPECT_EQ(before->MonitoringAction, "log");

  // Once the store is dropped the task lets go of it and writes nothing more.
  test::LogCapture log;
  // A weak pointer watches the store without keeping it alive. It expires only when no shared
  // owner is left, the task included.
  const std::weak_ptr<config::ConfigStore> weak = store;
  store.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(weak.expired());
  // The length is taken after the store is gone. The 100 ms that follow span ten reload periods,
  // enough for a task still running to show itself in the log.
  const std::size_t logged = log.text().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.text().size(), logged);
}

TEST(ConfigDebugString, renders_field_names_and_bare_values) {
  config::Config c = defaults();
  c.RunFullScan = "daily";
  EXPECT_EQ(config::to_debug_string(c),
            "{HTTPUploadScan:true HTTPUploadScanAction:log HTTPUploadBlockHashBang:false "
            "HTTPUploadBlockProhibitedExt:false HTTPUploadProhibitedExt:.php,.py,.pl "
            "FTPUploadScan:true FTPUploadScanAction:log Monitoring:true MonitoringAction:log "
            "RunFullScan:daily WeeklyScanDay: Email:root@localhost}");
}

TEST_F(ConfigStoreTest, a_key_left_out_takes_its_default_not_false) {
  testutil::write_file(m_path, R"({"http_upload_action": "quarantine"})");
  // The decoder alone would leave the missing key's field untouched; it is the load that supplies
  // the default of true.
  m_store.load();
  EXPECT_TRUE(m_store.snapshot()->HTTPUploadScan);
  EXPECT_EQ(m_store.snapshot()->HTTPUploadScanAction, "quarantine");
  EXPECT_EQ(m_store.problem(), "");
}

// A trailing comma or a quoted boolean must not turn the upload hook's quarantine into "log".
TEST_F(ConfigStoreTest, a_broken_file_keeps_the_last_good_configuration_and_says_where) {
  const std::string last_good = m_dir / "config.json.last-good";
  testutil::write_file(m_path, R"({"http_upload_action": "quarantine", "monitoring": false})");
  {
    // The third argument names the file for the last good copy. The first load reads a valid file,
    // which sets the state both broken cases fall back on.
    config::ConfigStore first(m_path, "root@localhost", last_good);
    first.load();
    if (lib::IsRoot()) {
      EXPECT_TRUE(std::filesystem::exists(last_good));
    }
    struct Case {
      const char* text;
      const char* problem;
    };
    // Both cases run on the same store, so the second starts from what the first left behind. Its
    // text has no monitoring key, yet Monitoring stays false: after a faulty reading a missing key
    // keeps the last good value, not the default of true.
    for (const Case& c : {
             Case{"{\n  \"http_upload_action\": \"delete\",\n}", "parse error at line 3, column 1"},
             Case{R"({"http_upload_scan": "yes", "http_upload_action": "delete"})",
                  "Config.http_upload_scan"},
         }) {
      SCOPED_TRACE(c.text);
      testutil::write_file(m_path, c.text);
      test::LogCapture log;
      first.load();
      // The second load meets the same broken file, which is what puts the count of one error line
      // below to the test.
      first.load();
      EXPECT_NE(first.problem().find(c.problem), std::string::npos) << first.problem();
      EXPECT_NE(first.problem().find(m_path), std::string::npos) << first.problem();
      // Logged once, at error level, however often the file is read again.
      EXPECT_EQ(occurrences(log.text(), "ERRO"), 1U) << log.text();
      EXPECT_TRUE(first.snapshot()->HTTPUploadScan);
      EXPECT_FALSE(first.snapshot()->Monitoring);
    }
    // The wrong type kept its key's value; the rest of the file was read.
    EXPECT_EQ(first.snapshot()->HTTPUploadScanAction, "delete");
  }
  if (!lib::IsRoot()) {
    return;  // only root keeps the copy
  }
  // Another process, the hooks included, starts from root's copy when the file does not parse.
  testutil::write_file(m_path, "{\"http_upload_action\": ");
  // A new store has no earlier reading in memory, so its values can come only from the copy.
  // Getting "quarantine" and not "delete" also shows that neither broken reading above replaced
  // the copy.
  config::ConfigStore later(m_path, "root@localhost", last_good);
  later.load();
  EXPECT_EQ(later.snapshot()->HTTPUploadScanAction, "quarantine");
  EXPECT_FALSE(later.snapshot()->Monitoring);
  EXPECT_NE(later.problem().find(last_good), std::string::npos) << later.problem();
}
