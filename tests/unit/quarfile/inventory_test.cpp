#include "quarfile/inventory.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t k_day = 86400;

// What a quarantine directory holds under one name.
enum class Plant {
  entry,             // a file and its record
  record_only,       // a record whose file is gone
  file_only,         // a file whose record is gone
  link_as_file,      // a record beside a link to a file outside
  link_as_record,    // a file beside a link to a record outside
  malformed_record,  // a file beside a record that is not JSON
  foreign_record,    // a file beside a record another account owns
};

enum class Outcome { purged, kept, left_out };

// One name planted in the quarantine, its record's age and what a purge of entries older than
// 30 days does with it.
const struct Case {
  const char* name;
  Plant plant;
  std::int64_t age_days;
  Outcome outcome;
} k_cases[] = {
    {"old.php.aaaaaa", Plant::entry, 40, Outcome::purged},
    {"new.php.bbbbbb", Plant::entry, 29, Outcome::kept},
    {"gone.php.cccccc", Plant::record_only, 40, Outcome::left_out},
    {"bare.php.dddddd", Plant::file_only, 40, Outcome::left_out},
    {"link.php.eeeeee", Plant::link_as_file, 40, Outcome::left_out},
    {"linked.php.ffffff", Plant::link_as_record, 40, Outcome::left_out},
    {"broken.php.121212", Plant::malformed_record, 40, Outcome::left_out},
    {"foreign.php.343434", Plant::foreign_record, 40, Outcome::left_out},
};

class InventoryTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string quarantine = dir / "quarantine";
  std::string outside = dir / "outside";
  std::int64_t now = std::time(nullptr);

  void SetUp() override {
    if (!testutil::running_as_root()) {
      GTEST_SKIP() << "a record of another account's needs root to make";
    }
    fs::create_directories(quarantine);
    for (const Case& c : k_cases) {
      plant(c);
    }
  }

  // A record whose stated quarantine path points outside the directory: it is never believed.
  std::string record_of(const Case& c) const {
    quarfile::Info info;
    info.Name = "shell.php";
    info.FilePath = std::string("/home/alice/public_html/\x1b[2J") + c.name;
    info.QuarPath = outside + "/victim";
    info.QuarInfo = info.QuarPath + ".restoreinfo";
    info.User = "alice";
    info.Malware = "Php.Shell";
    return quarfile::encode_record(info);
  }

  void plant(const Case& c) {
    const std::string file = quarantine + "/" + c.name;
    const std::string record = file + ".restoreinfo";
    const std::string outside_file = outside + "/" + c.name;
    testutil::write_file(outside + "/victim", "victim");
    if (c.plant != Plant::record_only && c.plant != Plant::link_as_file) {
      testutil::write_file(file, "<?php evil(); ?>");
    }
    if (c.plant == Plant::link_as_file) {
      testutil::write_file(outside_file, "not quarantined");
      fs::create_symlink(outside_file, file);
    }
    if (c.plant == Plant::link_as_record) {
      testutil::write_file(outside_file + ".restoreinfo", record_of(c));
      fs::create_symlink(outside_file + ".restoreinfo", record);
    } else if (c.plant == Plant::malformed_record) {
      testutil::write_file(record, "{\"name\": ");
    } else if (c.plant != Plant::file_only) {
      testutil::write_file(record, record_of(c));
    }
    if (c.plant == Plant::foreign_record) {
      ASSERT_EQ(::lchown(record.c_str(), 65534, 65534), 0);
    }
    if (fs::exists(fs::symlink_status(record))) {
      const time_t when = now - c.age_days * k_day;
      const timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }

  static std::vector<std::string> names_of(const std::vector<quarfile::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
      names.push_back(entry.name);
    }
    return names;
  }
};

}  // namespace

TEST_F(InventoryTest, ListsFilesBesideTheirRecordsAndLeavesOutEverythingElse) {
  const auto inventory = quarfile::ListQuarantine(quarantine);
  ASSERT_TRUE(inventory) << inventory.error().message();

  EXPECT_EQ(names_of(inventory->entries),
            (std::vector<std::string>{"old.php.aaaaaa", "new.php.bbbbbb"}));  // oldest first
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const bool left_out = std::any_of(
        inventory->left_out.begin(), inventory->left_out.end(),
        [&](const std::string& text) { return text.find(c.name) != std::string::npos; });
    EXPECT_EQ(left_out, c.outcome == Outcome::left_out);
  }
  EXPECT_EQ(inventory->records, 7U);

  const quarfile::Entry& old = inventory->entries.front();
  EXPECT_EQ(old.path(), quarantine + "/old.php.aaaaaa");  // not the record's quar_path
  EXPECT_EQ(old.quarantined, now - 40 * k_day);
  EXPECT_EQ(old.info.Malware, "Php.Shell");
  const std::string table = quarfile::listing_table(inventory->entries);
  EXPECT_NE(table.find("\\x1b[2Jold.php.aaaaaa"), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1b' + std::string("[2J")), std::string::npos) << table;
}

TEST_F(InventoryTest, PurgeRemovesOnlyOldEntriesOfTheDirectory) {
  const auto purge = quarfile::PurgeQuarantine(quarantine, quarfile::purge_cutoff(now, 30));
  ASSERT_TRUE(purge) << purge.error().message();

  EXPECT_EQ(names_of(purge->removed), std::vector<std::string>{"old.php.aaaaaa"});
  EXPECT_TRUE(purge->failures.empty());
  EXPECT_EQ(names_of(purge->kept.entries), std::vector<std::string>{"new.php.bbbbbb"});
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const std::string file = quarantine + "/" + c.name;
    const bool kept = c.outcome != Outcome::purged;
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), kept && c.plant != Plant::record_only);
    EXPECT_EQ(fs::exists(fs::symlink_status(file + ".restoreinfo")),
              kept && c.plant != Plant::file_only);
  }
  EXPECT_EQ(testutil::read_file(outside + "/victim"), "victim");
  EXPECT_EQ(testutil::read_file(outside + "/link.php.eeeeee"), "not quarantined");
}

TEST(InventoryErrors, AQuarantineThatCannotBeOpenedIsAnError) {
  testutil::TempDir dir;
  EXPECT_FALSE(quarfile::ListQuarantine(dir / "missing"));
  EXPECT_FALSE(quarfile::PurgeQuarantine(dir / "missing", 0));
}

TEST(PurgeCutoff, IsDaysBeforeNowAndNeverWrapsAround) {
  constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t now, days, cutoff;
  } cases[] = {
      {1000000000, 1, 1000000000 - 86400},
      {1000000000, 30, 1000000000 - 30 * 86400},
      {1000000000, std::numeric_limits<std::int64_t>::max(), earliest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(quarfile::purge_cutoff(c.now, c.days), c.cutoff);
  }
}
