/*
 * Runs byte strings through lib::printable and compares the results with exact expected text.
 */
#include "lib/printable.hpp"

#include <gtest/gtest.h>

TEST(Printable, escapes_controls_and_invalid_bytes_and_keeps_valid_utf8) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/home/a/index.php", "/home/a/index.php"},
      {"/home/a/\x1b]0;owned\x07x", "/home/a/\\x1b]0;owned\\x07x"},
      {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},  // CSI as a C1 code point
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"bad \x9b lone \xff end \xc3", "bad \\x9b lone \\xff end \\xc3"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::printable(c.text), c.shown);
  }
}
