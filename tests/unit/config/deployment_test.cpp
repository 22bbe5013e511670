#include "config/deployment.hpp"

#include "support/scratch.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

TEST(Deployment, reads_known_keys_and_ignores_comments_blank_lines_and_unknown_keys) {
  // A line splits at its first equals sign, so the URL keeps its own `a=b`, and the spaces around
  // the one after REPORT_EMAIL are dropped. The last line has no equals sign and is skipped.
  auto d = config::parse_deployment(
      "# comment\n\nDB_PASSPHRASE=abcdefghijklmnopqrstuvwxyz\nREPORT_EMAIL = ops@example.com\n"
      "UNKNOWN=1\nDOWNLOAD_BASE_URL=https://dl.example.com/x?a=b\nnot a setting\n");
  EXPECT_EQ(d.db_passphrase.reveal(), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(d.report_email, "ops@example.com");
  EXPECT_EQ(d.download_base_url, "https://dl.example.com/x?a=b");
  EXPECT_EQ(d.paste_site_domain, "pastebin.com");
}

TEST(Deployment, monitor_settings_take_only_the_values_they_know) {
  const struct {
    const char* text;
    std::string watcher;
    std::int64_t max_pending;
  } cases[] = {
      {"", "auto", 100000},
      {"MONITOR_WATCHER=inotify\nMONITOR_MAX_PENDING=500\n", "inotify", 500},
      {"MONITOR_WATCHER=fanotify-descriptors\n", "fanotify-descriptors", 100000},
      {"MONITOR_WATCHER=Inotify\nMONITOR_MAX_PENDING=-3\n", "auto", 100000},
      {"MONITOR_MAX_PENDING=lots\n", "auto", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = config::parse_deployment(c.text);
    EXPECT_EQ(d.monitor_watcher, c.watcher);
    EXPECT_EQ(d.monitor_max_pending, c.max_pending);
    EXPECT_FALSE(d.monitor_test_bounded_queue);
  }
}

TEST(Deployment, missing_file_gives_built_in_defaults) {
  auto d = config::load_deployment("/nonexistent/deployment.conf");
  EXPECT_TRUE(d.db_passphrase.empty());
  EXPECT_EQ(d.report_email, "root@localhost");
  EXPECT_EQ(d.paste_site_domain, "pastebin.com");
}

TEST(Deployment, secrets_file_is_read_over_the_settings_file) {
  test::ScratchDir dir;
  const std::string settings = dir.path() + "/deployment.conf";
  const std::string secrets = dir.path() + "/secrets.conf";
  ASSERT_TRUE(lib::write_file(settings, "DB_PASSPHRASE=old\nREPORT_EMAIL=ops@example.com\n", 0644));

  // An old installation keeps its passphrase in the settings file.
  EXPECT_EQ(config::load_deployment(settings, secrets).db_passphrase.reveal(), "old");

  ASSERT_TRUE(lib::write_file(secrets, "# secrets\nDB_PASSPHRASE=new\n", 0640));
  auto d = config::load_deployment(settings, secrets);
  EXPECT_EQ(d.db_passphrase.reveal(), "new");
  EXPECT_EQ(d.report_email, "ops@example.com");  // keys the secrets file lacks keep their value
}

TEST(Deployment, the_passphrase_never_formats_as_its_value) {
  config::Secret secret("hunter2hunter2hunter2hunter");
  // The 27 characters come out as eight asterisks, so the length does not show either.
  EXPECT_EQ(fmt::format("{}", secret), "********");
}

TEST(Deployment, the_scan_service_is_asked_by_every_scan_by_the_single_file_ones_or_by_none) {
  const struct {
    const char* text;
    bool single;
    bool batches;
    bool every_batch;
    std::int64_t batch_files;
    std::int64_t timeout;
  } cases[] = {
      {"", true, true, false, 2000, 30},
      {"SCAN_SERVICE=yes\nSCAN_SERVICE_TIMEOUT=5\nSCAN_SERVICE_BATCH_FILES=10\n", true, true, false,
       10, 5},
      {"SCAN_SERVICE=all\nSCAN_SERVICE_BATCH_FILES=0\n", true, true, true, 2000, 30},
      {"SCAN_SERVICE=single\n", true, false, false, 2000, 30},
      {"SCAN_SERVICE=no\nSCAN_SERVICE_TIMEOUT=0\n", false, false, false, 2000, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = config::parse_deployment(c.text);
    EXPECT_EQ(d.scan_service, c.single);
    EXPECT_EQ(d.scan_service_batches, c.batches);
    EXPECT_EQ(d.scan_service_every_batch, c.every_batch);
    EXPECT_EQ(d.scan_service_batch_files, c.batch_files);
    EXPECT_EQ(d.scan_service_timeout, c.timeout);
  }
}

TEST(Deployment, sharing_and_the_verdict_cache_are_on_unless_turned_off) {
  const struct {
    const char* text;
    bool sharing;
    bool cache;
    std::int64_t entries;
  } cases[] = {
      {"", true, true, 1000000},
      {"SCAN_SHARING=no\nSCAN_VERDICT_CACHE_ENTRIES=5000\n", false, true, 5000},
      {"SCAN_VERDICT_CACHE=no\nSCAN_SHARING=yes\n", true, false, 1000000},
      {"SCAN_VERDICT_CACHE_ENTRIES=0\n", true, true, 1000000},
      {"SCAN_VERDICT_CACHE_ENTRIES=many\n", true, true, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = config::parse_deployment(c.text);
    EXPECT_EQ(d.scan_sharing, c.sharing);
    EXPECT_EQ(d.scan_verdict_cache, c.cache);
    EXPECT_EQ(d.scan_verdict_cache_entries, c.entries);
  }
}
