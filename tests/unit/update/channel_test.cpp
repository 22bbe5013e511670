#include "update/session.hpp"

#include "config/layout.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(UpdateChannel, each_channel_has_its_remote_directory_set_and_transaction_files) {
  const config::Layout layout = config::Layout::under("/r");
  const std::string install = "/r/opt/brannok/torvelund";
  const struct {
    update::Channel channel;
    const char* remote;
    const char* set;
  } cases[] = {
      {update::signature_channel(layout), "/torvelund/torvelund/db/", "/db"},
      {update::pattern_channel(layout), "/torvelund/torvelund/db2/", "/db2"},
      {update::rule_channel(layout), "/torvelund/torvelund/yara/", "/yara"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.name);
    EXPECT_EQ(c.channel.remote_prefix, c.remote);
    EXPECT_EQ(c.channel.set_dir, install + c.set);
    EXPECT_EQ(c.channel.version_file, install + c.set + "/version.txt");
    const update::TransactionPaths paths = c.channel.paths(layout);
    const std::string own = install + "/var/update/" + c.channel.name;
    EXPECT_EQ(paths.staging_dir, own + ".staging");
    EXPECT_EQ(paths.journal, own + ".journal");
    EXPECT_EQ(paths.records, own + ".records");
  }
}

TEST(UpdateChannel, the_yara_channel_installs_the_vendors_rule_files_alone) {
  const config::Layout layout = config::Layout::under("/r");
  const struct {
    const char* name;
    bool rules;  // taken by the yara channel
    bool other;  // taken by db and db2
  } cases[] = {
      {"torvelund-php.yar", true, true},
      {"torvelund-a b.yar", true, true},
      {"torvelund-.yar", false, true},
      {"torvelund-php.yara", false, true},
      {"torvelund-php.yar.vendor-new", false, false},
      {"torvelund-php.YAR", false, true},
      {"custom-mine.yar", false, true},
      {"custom-mine.yara", false, true},
      {"Torvelund-php.yar", false, true},
      {"main.hdb", false, true},
      {"version.txt", false, false},
      {"../torvelund-x.yar", false, false},
      {"torvelund-x/../x.yar", false, false},
      {".torvelund-x.yar", false, false},
      {"torvelund-\n.yar", false, false},
      {"", false, false},
  };
  const update::Channel rules = update::rule_channel(layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::is_vendor_rule_name(c.name), c.rules);
    EXPECT_EQ(update::channel_takes(rules, c.name), c.rules);
    EXPECT_EQ(update::channel_takes(update::signature_channel(layout), c.name), c.other);
    EXPECT_EQ(update::channel_takes(update::pattern_channel(layout), c.name), c.other);
  }
}
