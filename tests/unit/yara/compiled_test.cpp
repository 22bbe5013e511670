#include "yara/compiled.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using yara::CompiledRules;
using yara::Factor;

CompiledRules compile(const std::string& text) {
  auto rules = CompiledRules::compile({{"t", text}});
  EXPECT_TRUE(rules) << text;
  return std::move(rules).value();
}

bool occurs(const Factor& factor, const std::string& data) {
  const auto fold = [&factor](char c) {
    return factor.caseless ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  };
  return std::search(data.begin(), data.end(), factor.bytes.begin(), factor.bytes.end(),
                     [&fold](char a, char b) { return fold(a) == fold(b); }) != data.end();
}

std::vector<std::string> matched(
    const CompiledRules& rules, const std::string& data,
    CompiledRules::Reading reading = CompiledRules::Reading::strings_and_conditions) {
  auto result = rules.scan(data, yara::Externals{"a.php", "/srv/a.php", ".php", "php", "web"}, 10,
                           true, reading);
  EXPECT_TRUE(result);
  std::vector<std::string> names;
  for (const auto& match : result->matches) {
    names.push_back(match.rule);
  }
  return names;
}

// Rules of the shapes rule sets use, and data that some of their strings match and some not.
// Whenever a string matches, one factor at least occurs in the data; where none occurs, the rules
// without their string search, and the conditions read alone (outside executables), match
// exactly what the whole rules match (conditions on the file size, the bytes, the modules and
// the externals included).
TEST(YaraFactors, EveryStringMatchHoldsAFactorAndWithoutOneTheStringSearchChangesNothing) {
  const std::string text = R"(
import "math"
import "hash"
rule literal { strings: $a = "eval(base64_decode(" condition: $a }
rule caseless { strings: $a = "passthru" nocase condition: #a > 1 }
rule wide_only { strings: $a = "cmd.exe" wide condition: $a }
rule wide_ascii { strings: $a = "hidden" wide ascii condition: $a }
rule hex_jump { strings: $a = { 4d 5a 90 00 [2-8] 50 45 00 00 } condition: $a at 0 }
rule hex_masked { strings: $a = { 3c 3f 70 ?? 70 20 65 76 61 6c } condition: $a }
rule class_then_tail { strings: $a = /yugggk[0-9]{2,4}qcau/ condition: $a }
rule alternation { strings: $a = /ab(cd|ef)+ghij.kl*mnop?qrstu/ condition: $a }
rule caseless_re { strings: $a = /shell_(exec|cmd)\s*\(/ nocase condition: $a }
rule long_gap { strings: $a = { 41 42 43 44 [1000-2000] 45 46 47 48 } condition: $a }
rule size_only { condition: filesize > 20 and filesize < 30 }
rule bytes_only {
  strings: $b = "never-in-any-sample"
  condition: uint16(0) == 0x5a4d and not $b or filesize == 3 }
rule entropy { condition: math.entropy(0, filesize) > 4.5 and filesize > 60 }
rule digest { condition: hash.md5(0, filesize) == "900150983cd24fb0d6963f7d28e17f72" }
rule external { condition: extension == ".php" and filesize == 7 }
rule no_entry { condition: not defined entrypoint and filesize == 1500 }
)";
  const CompiledRules rules = compile(text);
  const auto factors = rules.factors();
  ASSERT_TRUE(factors);
  const CompiledRules without = rules.without_strings();

  std::string entropic;
  for (int i = 0; i < 256; ++i) {
    entropic += static_cast<char>(i);
  }
  const std::string gap(1500, 'x');
  const std::vector<std::string> samples = {
      "<?php eval(base64_decode('x'));",
      "PassThru(1); PASSTHRU(2);",
      std::string("c\0m\0d\0.\0e\0x\0e\0", 14),
      std::string("h\0i\0d\0d\0e\0n\0", 12),
      "hidden",
      std::string("MZ\x90\0abcdPE\0\0", 12),
      "<?php eval",
      "<?pxp eval",
      "..yugggk123qcau..",
      "yugggkqcau qcau yugggk",
      "abcdefcdghijxkllmnoqrstu",
      "abefghijZkmnopqrstu",
      "SHELL_EXEC (1)",
      "ABCD" + gap + "EFGH",
      "a sample of 25 bytes.....",
      "MZ and more",
      "abc",
      entropic,
      "1234567",
      "nothing at all here",
      gap,
      "",
  };
  for (const std::string& data : samples) {
    auto whole = rules.scan(data, {"a.php", "/srv/a.php", ".php", "php", "web"}, 10, true);
    ASSERT_TRUE(whole);
    bool any_string = false;
    for (const auto& match : whole->matches) {
      any_string = any_string || !match.strings.empty();
    }
    const bool some_factor = std::any_of(factors->begin(), factors->end(),
                                         [&data](const Factor& f) { return occurs(f, data); });
    if (any_string) {
      EXPECT_TRUE(some_factor) << "a string matched without a factor in: " << data;
    }
    if (!some_factor) {
      EXPECT_EQ(matched(without, data), matched(rules, data)) << data;
      if (!CompiledRules::has_entry_point(data)) {
        EXPECT_EQ(matched(rules, data, CompiledRules::Reading::conditions), matched(rules, data))
            << data;
      }
    }
  }
  // What the data above shows the rules do, so that the comparison is not between two blanks.
  EXPECT_EQ(matched(rules, "PassThru(1); PASSTHRU(2);"),
            (std::vector<std::string>{"caseless", "size_only"}));
  EXPECT_EQ(matched(without, "abc"), (std::vector<std::string>{"bytes_only", "digest"}));
  EXPECT_EQ(matched(without, entropic), (std::vector<std::string>{"entropy"}));
  EXPECT_EQ(matched(without, "1234567"), (std::vector<std::string>{"external"}));
  EXPECT_EQ(matched(without, "MZ and more"), (std::vector<std::string>{"bytes_only"}));
  EXPECT_EQ(matched(rules, gap, CompiledRules::Reading::conditions),
            (std::vector<std::string>{"no_entry"}));
  // Each regular expression is known by its longest piece that every match holds, not by the
  // four bytes libyara's automaton looks for.
  EXPECT_NE(std::find(factors->begin(), factors->end(), Factor{"yugggk", false}), factors->end());
  EXPECT_NE(std::find(factors->begin(), factors->end(), Factor{"qrstu", false}), factors->end());
}

TEST(YaraFactors, NoneWhereAStringIsTriedEverywhereOrTransformedAndNoneNeededWithoutStrings) {
  for (const char* text : {
           R"(rule r { strings: $a = "hello" xor condition: $a })",
           R"(rule r { strings: $a = "hello" base64 condition: $a })",
           R"(rule r { strings: $a = /.*/ condition: $a })",
           R"(rule r { strings: $a = { ?? ?? } condition: $a })",
       }) {
    EXPECT_FALSE(compile(text).factors()) << text;
  }
  const auto none = compile("rule r { condition: filesize > 10 }").factors();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
