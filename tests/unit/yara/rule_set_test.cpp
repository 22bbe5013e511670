#include "yara/rule_set.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A rules directory and a cache directory in a scratch directory.
class YaraRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::running_as_root()) {
      GTEST_SKIP() << "the cache must belong to root";
    }
    fs::create_directories(dir / "yara");
  }

  void rules(const std::string& name, const std::string& text) { dir.write("yara/" + name, text); }

  std::unique_ptr<yara::RuleSet> load(bool writer) const {
    return yara::RuleSet::load({dir / "yara", dir / "cache", writer, 0});
  }

  // The detection for `content` in a file named `name`, owned by root.
  static std::string detect(const yara::RuleSet& set, const std::string& content,
                            const std::string& name = "/srv/www/x.php") {
    struct stat st {};
    st.st_uid = 0;
    return set.detect(content, name, st);
  }

  testutil::TempDir dir;
};

constexpr const char* k_eval_rule = R"(
rule eval_post { strings: $a = "eval($_POST" condition: $a }
)";

TEST_F(YaraRules, EachFileIsItsOwnNamespaceSoTheSameRuleNameLoadsTwice) {
  rules("custom-a.yar", k_eval_rule);
  rules("torvelund-b.yar", "rule eval_post { condition: filesize > 1000000 }\n");
  rules("custom-c.yara", "rule shell_exec { strings: $s = \"shell_exec(\" condition: $s }\n");
  rules("other.yar", "rule never { condition: true }\n");  // not a rule file name
  const auto set = load(true);
  EXPECT_EQ(set->files(),
            (std::vector<std::string>{"custom-a.yar", "custom-c.yara", "torvelund-b.yar"}));
  EXPECT_EQ(set->rule_names(),
            (std::vector<std::string>{"custom-a.eval_post", "custom-c.shell_exec",
                                      "torvelund-b.eval_post"}));
  EXPECT_EQ(detect(*set, "<?php eval($_POST['x']);"), "{YARA}.custom-a.eval_post");
  EXPECT_EQ(detect(*set, "<?php shell_exec('id');"), "{YARA}.custom-c.shell_exec");
  EXPECT_EQ(detect(*set, "<?php echo 1;"), "");
}

TEST_F(YaraRules, AFileThatDoesNotCompileIsNamedAndTheOthersStillLoad) {
  rules("custom-a.yar", k_eval_rule);
  rules("custom-broken.yar", "rule broken {\n  strings: $a = \"x\"\n  condition: $b\n}\n");
  testutil::LogCapture log;
  const auto set = load(true);
  ASSERT_EQ(set->problems().size(), 1U);
  EXPECT_EQ(set->problems()[0].file, "custom-broken.yar");
  EXPECT_NE(set->problems()[0].message.find("line 4: undefined string"), std::string::npos)
      << set->problems()[0].message;
  EXPECT_NE(log.text().find("custom-broken.yar not loaded: line 4"), std::string::npos);
  EXPECT_EQ(detect(*set, "eval($_POST"), "{YARA}.custom-a.eval_post");
  // The accounts' processes learn of the failure from root's cache.
  EXPECT_EQ(load(false)->problems().size(), 1U);
}

TEST_F(YaraRules, OthersLoadRootsCacheAndNeverCompile) {
  rules("custom-a.yar", k_eval_rule);
  EXPECT_TRUE(load(false)->empty());  // nothing compiled yet
  ASSERT_FALSE(load(true)->empty());
  const auto reader = load(false);
  EXPECT_EQ(detect(*reader, "eval($_POST"), "{YARA}.custom-a.eval_post");
  // Changed rules: root compiles again; the others keep root's last rules meanwhile.
  rules("custom-a.yar", "rule other { strings: $a = \"system(\" condition: $a }\n");
  EXPECT_EQ(detect(*load(false), "eval($_POST"), "{YARA}.custom-a.eval_post");
  EXPECT_EQ(detect(*load(true), "system("), "{YARA}.custom-a.other");
  EXPECT_EQ(detect(*load(false), "system("), "{YARA}.custom-a.other");
}

TEST_F(YaraRules, ACacheNotRootsOrDamagedIsRefusedAndRootMakesItAgain) {
  rules("custom-a.yar", k_eval_rule);
  ASSERT_FALSE(load(true)->empty());
  const std::string cache = dir / "cache/yara-rules.cache";
  const std::string good = testutil::read_file(cache);

  // An account's own file in its place.
  ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(load(false)->empty());
  // Damaged: one byte of the compiled rules changed.
  ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0);
  std::string damaged = good;
  damaged[damaged.size() - 10] ^= 0x55;
  testutil::write_file(cache, damaged);
  ::chmod(cache.c_str(), 0640);
  EXPECT_TRUE(load(false)->empty());
  EXPECT_EQ(detect(*load(true), "eval($_POST"), "{YARA}.custom-a.eval_post");
  EXPECT_EQ(testutil::read_file(cache), good);
}

TEST_F(YaraRules, RulesSeeTheFilesExternals) {
  rules("custom-x.yar", R"(
rule by_name { condition: filename == "up.PHP" and extension == ".php" }
rule by_path { condition: filepath matches /\/uploads\// and filetype == "php" }
rule by_owner { condition: owner == "root" and filetype == "elf" }
)");
  const auto set = load(true);
  EXPECT_EQ(detect(*set, "text", "/srv/a/up.PHP"), "{YARA}.custom-x.by_name");
  EXPECT_EQ(detect(*set, "<?php x();", "/srv/uploads/a.txt"), "{YARA}.custom-x.by_path");
  EXPECT_EQ(detect(*set,
                   "\x7f"
                   "ELF....",
                   "/srv/a/bin"),
            "{YARA}.custom-x.by_owner");
  EXPECT_EQ(detect(*set, "text", "/srv/a/b.txt"), "");
}

TEST(YaraFileType, FirstBytesThenName) {
  const struct {
    std::string data;
    const char* extension;
    const char* type;
  } cases[] = {
      {"\x7f"
       "ELF\x02",
       ".php", "elf"},
      {"MZ\x90", "", "pe"},
      {"PK\x03\x04", ".zip", "zip"},
      {"\x1f\x8b\x08", ".gz", "gzip"},
      {"GIF89a", ".php", "image"},
      {"#!/bin/sh\n", "", "script"},
      {"<html><?php x();", ".html", "php"},
      {"var a;", ".js", "js"},
      {"<p>", ".htm", "html"},
      {"plain", ".txt", "text"},
      {std::string("a\0b", 3), "", "binary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yara::file_type(c.data, c.extension), c.type) << c.data;
  }
}

}  // namespace

namespace {

TEST(RuleVariables, OnlyNamesReadByConditionsCount) {
  const std::set<std::string> names = {"filepath", "owner"};
  const struct {
    const char* text;
    std::set<std::string> read;
  } cases[] = {
      {"rule a { condition: owner == \"www-data\" }", {"owner"}},
      {"rule a { strings: $owner = \"filepath\" condition: $owner and #owner > 1 }", {}},
      {"// owner\n/* filepath\n owner */ rule a { condition: true }", {}},
      {"rule a { condition: filepath contains \"/uploads/\" and owner_x }", {"filepath"}},
      {"rule a { strings: $s = \"a\\\"owner\" condition: $s }", {}},
      // A string left open ends with its line, so the next line still counts.
      {"rule a { strings: $s = \"open\ncondition: owner }", {"owner"}},
      {"rule a { strings: $r = /https?:\\/\\/x/ condition: $r and filepath }", {"filepath"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yara::variables_named(c.text, names), c.read) << c.text;
  }
}

}  // namespace
