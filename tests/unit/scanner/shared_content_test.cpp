#include "scanner/shared_content.hpp"

#include "lib/files.hpp"
#include "scanner/scan_world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace {

using scanner::ContentSharing;
using scanner::SharedVerdict;
using test::ScanWorld;

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

// What one batch made of three copies of a file, the first scanned, when `changed` (by its place
// among the copies) was written to after it was hashed.
struct Case {
  const char* label;
  int changed;  // -1: none
  SharedVerdict::Kind verdict;
  std::vector<int> taken;
  std::vector<int> rescanned;
  bool judged_clean;
};

class SharedContent : public ::testing::TestWithParam<Case> {
 protected:
  ScanWorld world;
};

TEST_P(SharedContent, ACopyTakesTheVerdictOnlyWhenItAndTheScannedFileAreAsHashed) {
  const Case& c = GetParam();
  std::vector<std::string> copies;
  for (const char* dir : {"a", "b", "c"}) {
    copies.push_back(world.write(std::string(dir) + "/x.php", "<?php echo 1; ?>\n"));
  }
  const std::string other = world.write("d/y.php", "<?php echo 2; ?>\n");
  ContentSharing sharing(world.context(), {copies[0], copies[1], other, copies[2]}, {}, 2);
  ASSERT_EQ(sharing.to_scan(), (std::vector<std::string>{copies[0], other}));
  if (c.changed >= 0) {
    append(copies[static_cast<std::size_t>(c.changed)], "//\n");
  }

  std::vector<std::string> taken;
  const auto outcome = sharing.resolve(
      [&](const std::string& path) {
        return path == copies[0] ? SharedVerdict{c.verdict, "Found", true}
                                 : SharedVerdict{SharedVerdict::Kind::clean, {}, false};
      },
      [&](const std::string& copy, const SharedVerdict& verdict) {
        EXPECT_EQ(verdict.kind, c.verdict);
        taken.push_back(copy);
      });
  std::vector<std::string> expect_taken, expect_rescanned;
  for (int i : c.taken) {
    expect_taken.push_back(copies[static_cast<std::size_t>(i)]);
  }
  for (int i : c.rescanned) {
    expect_rescanned.push_back(copies[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(taken, expect_taken);
  EXPECT_EQ(outcome.rescan, expect_rescanned);
  EXPECT_EQ(outcome.shared, static_cast<std::int64_t>(expect_taken.size()));
  // The other file, alone in its group, is clean and kept; the copies' group only when clean
  // and as hashed.
  EXPECT_EQ(outcome.judged.size(), c.judged_clean ? 2U : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedContent,
    ::testing::Values(
        Case{"unchanged_detection", -1, SharedVerdict::Kind::detected, {1, 2}, {}, false},
        Case{"unchanged_clean", -1, SharedVerdict::Kind::clean, {1, 2}, {}, true},
        Case{"copy_changed", 1, SharedVerdict::Kind::clean, {2}, {1}, true},
        Case{"scanned_file_changed", 0, SharedVerdict::Kind::clean, {}, {1, 2}, false},
        Case{
            "scanned_file_not_examined", -1, SharedVerdict::Kind::not_examined, {}, {1, 2}, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(SharedContentCache, KeptVerdictsAndHashesServeTheNextScanOfUnchangedFiles) {
  ScanWorld world;
  const std::string a = world.write("a/x.php", "<?php echo 1; ?>\n");
  const std::string b = world.write("b/x.php", "<?php echo 1; ?>\n");
  const std::string gone = world.path("gone.php");
  auto cache = sharing::VerdictCache::open(world.path("cache/verdicts.db"), "digest", 100);
  ASSERT_TRUE(cache) << cache.error().message();
  // The kernel sets the change time: the files must be two seconds old for their identities to
  // vouch for their bytes next time. One written just before the scan is hashed every time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string fresh = world.write("c/y.php", "<?php echo 2; ?>\n");

  const auto clean = [](const std::string&) {
    return SharedVerdict{SharedVerdict::Kind::clean, {}, false};
  };
  const auto ignore = [](const std::string&, const SharedVerdict&) {};
  {
    ContentSharing first(world.context(), {a, b, gone, fresh}, &*cache, 1);
    EXPECT_EQ(first.to_scan(), (std::vector<std::string>{a, gone, fresh}));
    EXPECT_EQ(first.hashed().size(), 2U);
    const auto outcome = first.resolve(clean, ignore);
    ASSERT_EQ(outcome.judged.size(), 2U);
    EXPECT_EQ(outcome.judged[0].substr(0, 64), lib::sha256_hex("<?php echo 1; ?>\n"));
    ASSERT_TRUE(cache->record(outcome.judged, outcome.used, first.hashed()));
  }
  auto reopened = sharing::VerdictCache::open(world.path("cache/verdicts.db"), "digest", 100);
  ASSERT_TRUE(reopened);
  ContentSharing second(world.context(), {a, b, gone, fresh}, &*reopened, 1);
  // A file that could not be hashed is left to the engines, which say why.
  EXPECT_EQ(second.to_scan(), std::vector<std::string>{gone});
  EXPECT_EQ(second.from_cache(), 3);
  // Only the fresh file was read again: the others' identities vouched for their bytes.
  ASSERT_EQ(second.hashed().size(), 0U);
  EXPECT_EQ(second.resolve(clean, ignore).used.size(), 2U);
}

}  // namespace
