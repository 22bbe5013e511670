/*
 * Checks two small text producers: a duration in words and a random identifier.
 */
#include "lib/system.hpp"

#include <gtest/gtest.h>

// 90'061 seconds is 86'400 + 3'600 + 60 + 1, one of each unit from the day down. Zero takes the
// singular form, and every result ends in a space.
TEST(SecondsToHuman, starts_at_the_largest_non_zero_unit_and_keeps_smaller_zeros) {
  const struct {
    std::int64_t seconds;
    const char* words;
  } cases[] = {
      {0, "0 second "},
      {1, "1 second "},
      {59, "59 seconds "},
      {61, "1 minute 1 second "},
      {3'600, "1 hour 0 minute 0 second "},
      {90'061, "1 day 1 hour 1 minute 1 second "},
      {604'800, "1 week 0 day 0 hour 0 minute 0 second "},
      {18'144'000, "1 month 0 week 0 day 0 hour 0 minute 0 second "},
      {217'728'000, "1 year 0 month 0 week 0 day 0 hour 0 minute 0 second "},
      {2 * 217'728'000 + 2, "2 years 0 month 0 week 0 day 0 hour 0 minute 2 seconds "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(lib::SecondsToHuman(c.seconds), c.words);
  }
}

TEST(GenerateUUID, is_lower_case_hex_in_8_4_4_4_12_groups) {
  const std::string id = lib::GenerateUUID();
  // 32 hex digits and 4 dashes make 36 characters, with the dashes at 8, 13, 18 and 23.
  ASSERT_EQ(id.size(), 36U);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
  EXPECT_NE(id, lib::GenerateUUID());
}
