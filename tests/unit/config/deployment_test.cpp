#include "config/deployment.hpp"

#include <gtest/gtest.h>

TEST(Deployment, reads_known_keys_and_ignores_comments_blank_lines_and_unknown_keys) {
  auto d = config::parse_deployment(
      "# comment\n\nDB_PASSPHRASE=abcdefghijklmnopqrstuvwxyz\nREPORT_EMAIL = ops@example.com\n"
      "UNKNOWN=1\nDOWNLOAD_BASE_URL=https://dl.example.com/x?a=b\nnot a setting\n");
  EXPECT_EQ(d.db_passphrase.reveal(), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(d.report_email, "ops@example.com");
  EXPECT_EQ(d.download_base_url, "https://dl.example.com/x?a=b");
  EXPECT_EQ(d.paste_site_domain, "pastebin.com");
}

TEST(Deployment, missing_file_gives_built_in_defaults) {
  auto d = config::load_deployment("/nonexistent/deployment.conf");
  EXPECT_TRUE(d.db_passphrase.empty());
  EXPECT_EQ(d.report_email, "root@localhost");
  EXPECT_EQ(d.paste_site_domain, "pastebin.com");
}

TEST(Deployment, the_passphrase_never_formats_as_its_value) {
  config::Secret secret("hunter2hunter2hunter2hunter");
  EXPECT_EQ(fmt::format("{}", secret), "********");
}
