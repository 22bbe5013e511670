/*
 * Compares rendered text tables with the exact expected output, borders and padding included, and
 * checks how long text is split into lines.
 */
#include "lib/table.hpp"

#include <gtest/gtest.h>

namespace {

// Numeric cells go to the right and other cells to the left, while titles are upper-cased and
// centred. The widest id has 15 characters, so its border is 17 dashes.
TEST(Table, NumbersAlignRightUnlessEveryCellIsLeftAligned) {
  lib::Table table({"id", "files"});
  table.add_row({"20240101-abcdef", "7"});
  table.add_row({"x", "-1.5"});
  EXPECT_EQ(table.render(),
            "+-----------------+-------+\n"
            "|       ID        | FILES |\n"
            "+-----------------+-------+\n"
            "| 20240101-abcdef |     7 |\n"
            "| x               |  -1.5 |\n"
            "+-----------------+-------+\n");
}

// The cell is 5 bytes but 3 characters, so the border has 3 + 2 dashes; counting bytes would make
// it 7.
TEST(Table, WidthCountsCharactersNotBytes) {
  lib::Table table({"a"});
  table.add_row({"\xC3\xA9t\xC3\xA9"});  // "été"
  EXPECT_EQ(table.render(),
            "+-----+\n"
            "|  A  |\n"
            "+-----+\n"
            "| \xC3\xA9t\xC3\xA9 |\n"
            "+-----+\n");
}

TEST(WrapWords, BreaksAtSpacesWhereWordsAllow) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"ab  cd", {"ab  cd"}},  // short text keeps its spaces
      {"aaaa bbbb cccc", {"aaaa", "bbbb", "cccc"}},
      {"aaa bbb ccc", {"aaa bbb", "ccc"}},
      {"aaaaaaaaaaaa b", {"aaaaaaaaaaaa", "b"}},  // a long word stands alone
      {"a  b   ccccccccc", {"a b", "ccccccccc"}},
      {"ab\ncd", {"ab", "cd"}},
  };
  // With a width of 8, "aaa bbb" fits in 7, while "aaaa bbbb" needs 9 and is split.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lib::wrap_words(c.text, 8), c.lines);
  }
}

}  // namespace

TEST(Table, ColouredHeaderAndFooterKeepTheirWidthsAndRepeatTheTitles) {
  lib::Table table({"Id", "Count"});
  table.colour_header({"1;42;97", ""});
  // The footer is set before the row is added but is still drawn below it.
  table.set_footer({"Id", "Count"});
  table.add_row({"abcdef", "7"});
  EXPECT_EQ(table.render(),
            "+--------+-------+\n"
            "| \x1b[1;42;97m  ID  \x1b[0m | COUNT |\n"
            "+--------+-------+\n"
            "| abcdef |     7 |\n"
            "+--------+-------+\n"
            "| \x1b[1;42;97m  ID  \x1b[0m | COUNT |\n"
            "+--------+-------+\n");
}
