#include "lib/delimited.hpp"

#include <gtest/gtest.h>

using lib::delimited::format_record;
using lib::delimited::Quotes;
using lib::delimited::Reader;
using lib::delimited::ReadError;
using lib::delimited::Record;

namespace {

// All records up to the end or the first error; the error kind ends the list.
std::pair<std::vector<Record>, ReadError> read_all(const std::string& text, char separator,
                                                   Quotes quotes) {
  Reader reader(text, separator, quotes);
  std::vector<Record> records;
  for (;;) {
    auto result = reader.next();
    if (!result.ok()) {
      return {records, result.error};
    }
    records.push_back(result.record);
  }
}

}  // namespace

TEST(DelimitedFormat, quotes_only_fields_that_need_it) {
  const struct {
    Record record;
    const char* line;
  } cases[] = {
      {{"/home/u/a.php", "Php.Shell"}, "/home/u/a.php:Php.Shell\n"},
      {{"/home/u/a:b.php", "X"}, "\"/home/u/a:b.php\":X\n"},
      {{"say \"hi\"", "X"}, "\"say \"\"hi\"\"\":X\n"},
      {{" lead", "X"}, "\" lead\":X\n"},
      {{"line\nfeed", "c\rr"}, "\"line\nfeed\":\"c\rr\"\n"},
      {{"", "X"}, ":X\n"},
      {{"a", "b", "c"}, "a:b:c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_record(c.record, ':'), c.line);
    auto [records, error] = read_all(c.line, ':', Quotes::strict);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0], c.record);
  }
}

TEST(DelimitedReader, skips_blank_lines_and_normalises_crlf) {
  auto [records, error] = read_all("a:b\r\n\n\nc:d\n", ':', Quotes::strict);
  EXPECT_EQ(records, (std::vector<Record>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(error, ReadError::end_of_file);
}

TEST(DelimitedReader, a_crlf_inside_quotes_is_part_of_the_field) {
  // A name holding CR LF must not read back as the name holding only LF: that is another file.
  const Record record{"/home/a/x\r\ny.php", "Sig"};
  for (const char* line_end : {"\n", "\r\n"}) {
    std::string text = format_record(record, ':');
    text.replace(text.size() - 1, 1, line_end);
    auto [records, error] = read_all(text + "next:one\r\n", ':', Quotes::strict);
    EXPECT_EQ(records, (std::vector<Record>{record, {"next", "one"}})) << "line end " << line_end;
  }
}

TEST(DelimitedReader, a_field_count_change_is_returned_with_its_record) {
  Reader reader("a:b\nc:d:e\nf:g\n", ':', Quotes::strict);
  EXPECT_TRUE(reader.next().ok());
  auto changed = reader.next();
  EXPECT_EQ(changed.error, ReadError::field_count);
  EXPECT_EQ(changed.record, (Record{"c", "d", "e"}));
  EXPECT_EQ(changed.message, "record on line 2: wrong number of fields");
  EXPECT_TRUE(reader.next().ok());
}

TEST(DelimitedReader, strict_quotes_reject_a_bare_quote_lenient_quotes_keep_it) {
  auto [strict, strict_error] = read_all("a:b\nsay\"x:c\n", ':', Quotes::strict);
  EXPECT_EQ(strict.size(), 1U);
  EXPECT_EQ(strict_error, ReadError::syntax);

  auto [lenient, lenient_error] =
      read_all("n1,co\"de\n\"n2\",\"a \"quoted\" b\"\n", ',', Quotes::lenient);
  EXPECT_EQ(lenient, (std::vector<Record>{{"n1", "co\"de"}, {"n2", "a \"quoted\" b"}}));
  EXPECT_EQ(lenient_error, ReadError::end_of_file);
}

TEST(DelimitedReader, a_quoted_field_may_span_lines) {
  auto [records, error] = read_all("\"multi\nline\",x\nnext,y\n", ',', Quotes::strict);
  EXPECT_EQ(records, (std::vector<Record>{{"multi\nline", "x"}, {"next", "y"}}));
}

TEST(DelimitedReader, an_unterminated_quote_is_an_error_only_when_strict) {
  EXPECT_EQ(read_all("\"open,x\n", ',', Quotes::strict).second, ReadError::syntax);
  auto [records, error] = read_all("\"open,x\n", ',', Quotes::lenient);
  EXPECT_EQ(records, (std::vector<Record>{{"open,x\n"}}));
}

TEST(DelimitedReader, offset_follows_the_lines_each_record_took) {
  const std::string text = "\n\"multi\nline\",x\nbad\"quote,y\nlast,z";
  Reader reader(text, ',', Quotes::strict);
  EXPECT_EQ(reader.offset(), 0U);
  EXPECT_TRUE(reader.next().ok());
  EXPECT_EQ(text.substr(reader.offset()), "bad\"quote,y\nlast,z");
  EXPECT_EQ(reader.next().error, ReadError::syntax);
  EXPECT_EQ(text.substr(reader.offset()), "last,z");
  EXPECT_TRUE(reader.next().ok());
  EXPECT_EQ(reader.offset(), text.size());
}
