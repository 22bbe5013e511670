/*
 * Checks how version numbers are parsed, and how the locally stored one is read as found, corrupt
 * or missing. The error texts are compared in full, so their wording is part of what is fixed
 * here.
 */
#include "update/version.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(ParseVersion, takes_one_to_ten_decimal_digits_only) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Leading zeros are still decimal, so "0012" is 12. Ten nines do not fit in 32 bits, hence the
  // 64-bit value.
  for (const Case& c : {Case{"5", 5}, Case{"0012", 12}, Case{"9999999999", 9999999999}}) {
    auto value = update::parse_version(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  for (const char* text :
       {"", "+", "-", "+7", "-3", " 5", "5 ", "1 2", "5a", "0x10", "1e3", "<html>", "1.0"}) {
    auto value = update::parse_version(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().message(),
              std::string("strconv.Atoi: parsing \"") + text + "\": invalid syntax");
  }
  // A mirror that published the largest number would pin every installation for good.
  for (const char* text : {"10000000000", "9223372036854775807", "99999999999999999999"}) {
    // The limit is the digit count, not the integer type: "10000000000" has eleven digits and
    // would fit in 64 bits, yet it is out of range.
    auto huge = update::parse_version(text);
    ASSERT_FALSE(huge) << text;
    EXPECT_EQ(huge.error().message(),
              std::string("strconv.Atoi: parsing \"") + text + "\": value out of range");
  }
}

TEST(ReadLocalVersion, trims_the_text_and_tells_missing_from_corrupt) {
  test::ScratchDir dir;
  const auto spaced = update::read_local_version(dir.write("spaced", "  7\n"));
  EXPECT_EQ(spaced.state, update::LocalVersion::State::found);
  EXPECT_EQ(spaced.value, 7);
  EXPECT_EQ(spaced.text, "7");

  const auto corrupt = update::read_local_version(dir.write("corrupt", "seven\n"));
  EXPECT_EQ(corrupt.state, update::LocalVersion::State::corrupt);
  // The quoted text is the trimmed one, without the file's line feed.
  EXPECT_EQ(corrupt.error.message(), "strconv.Atoi: parsing \"seven\": invalid syntax");

  // A directory can be looked up but not read: an empty text, hence corrupt.
  EXPECT_EQ(update::read_local_version(dir.path()).state, update::LocalVersion::State::corrupt);
  EXPECT_EQ(update::read_local_version(dir / "none").state, update::LocalVersion::State::missing);
}
