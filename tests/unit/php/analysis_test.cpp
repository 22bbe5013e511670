#include "php/analysis.hpp"

#include "php/behaviour.hpp"
#include "php/normaliser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::string base64(std::string_view data) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k_alphabet[(buffer >> bits) & 0x3f];
    }
  }
  if (bits > 0) {
    out += k_alphabet[(buffer << (6 - bits)) & 0x3f];
  }
  while (out.size() % 4 != 0) {
    out += '=';
  }
  return out;
}

// `code` wrapped in `levels` layers of eval(base64_decode('...')).
std::string nested(std::string code, int levels) {
  for (int i = 0; i < levels; ++i) {
    code = "eval(base64_decode('" + base64(code) + "'));";
  }
  return "<?php " + code;
}

TEST(Analysis, DecodesLayerByLayer) {
  const php::Analysis analysis = php::analyse(nested("system($_GET['c']);", 3));
  ASSERT_EQ(analysis.layers.size(), 4U);
  EXPECT_EQ(analysis.layers[3].depth, 3);
  EXPECT_EQ(php::canonical_text(analysis.layers[3].tokens), "system($_GET[\"c\"]);");
  EXPECT_EQ(analysis.over_budget, "");
}

TEST(Analysis, LayersBeyondTheBudgetAreAFinding) {
  const php::Analysis within = php::analyse(nested("echo 1;", php::k_max_layers));
  EXPECT_EQ(within.over_budget, "");
  const php::Analysis beyond = php::analyse(nested("echo 1;", php::k_max_layers + 2));
  EXPECT_EQ(beyond.over_budget, "layers");
  EXPECT_LE(beyond.layers.size(), static_cast<std::size_t>(php::k_max_layers) + 1);
}

TEST(Analysis, DecodedOutputIsBounded) {
  // A payload run through eval() that decodes to more than the budget.
  const std::string payload = base64(std::string(3U << 20, 'a'));
  const php::Analysis run = php::analyse("<?php eval(base64_decode('" + payload + "'));");
  EXPECT_EQ(run.over_budget, "output");
  // The same bytes as data the code only keeps: an application's large literal.
  const php::Analysis kept = php::analyse("<?php $font = base64_decode('" + payload + "');");
  EXPECT_EQ(kept.over_budget, "");
  // Budgets that the test sets.
  php::Limits small;
  small.decoded_bytes = 8;
  EXPECT_EQ(php::analyse(nested("echo 'a longer payload';", 2), small).over_budget, "output");
}

TEST(Analysis, TimeIsBounded) {
  php::Limits none;
  none.time = std::chrono::milliseconds(0);
  const php::Analysis analysis = php::analyse(nested("echo 1;", 4), none);
  EXPECT_LE(analysis.layers.size(), 2U);
  EXPECT_EQ(analysis.over_budget, "time");
}

TEST(Analysis, HugeLiteralIsReadOnceWithinItsBudget) {
  // 100 MB of base64 in one literal: tokenized once, decoded never past the budget.
  std::string source = "<?php $x = '";
  source.append(100'000'000, 'A');
  source += "'; eval(base64_decode($x));";
  const auto start = std::chrono::steady_clock::now();
  const php::Analysis analysis = php::analyse(source);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(analysis.layers.size(), 1U);
  EXPECT_NE(analysis.over_budget, "");  // the output's budget, or the time's on a slow machine
}

TEST(Analysis, KnowsPhpByNameOrTag) {
  EXPECT_TRUE(php::is_php(".php", "plain"));
  EXPECT_TRUE(php::is_php(".phtml", ""));
  EXPECT_TRUE(php::is_php(".ico", "\x89PNG....<?php eval($_POST[1]);"));
  EXPECT_TRUE(php::is_php(".jpg", "GIF89a<?= $x ?>"));
  EXPECT_TRUE(php::is_php(".txt", "<?PHP echo 1;"));
  EXPECT_FALSE(php::is_php(".js", "var a = '<?xml version';"));
  EXPECT_FALSE(php::is_php(".html", "<p>text</p>"));
}

}  // namespace
