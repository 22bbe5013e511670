// The delimited text codec, strict and lenient, with the pattern database's "," and the
// infected-file lists' ":": the reader always moves on, and every record it returns, written by
// format_record, reads back as itself under either rule.
#include "fuzz_support.hpp"

#include "lib/delimited.hpp"

namespace {

using lib::delimited::Quotes;
using lib::delimited::Reader;
using lib::delimited::ReadError;
using lib::delimited::Record;

void check_round_trip(const Record& record, char separator) {
  // A record of one empty field is a blank line once written, and blank lines are skipped.
  if (record.size() == 1 && record[0].empty()) {
    return;
  }
  const std::string line = lib::delimited::format_record(record, separator);
  for (Quotes quotes : {Quotes::strict, Quotes::lenient}) {
    Reader reader(line, separator, quotes);
    const lib::delimited::ReadResult again = reader.next();
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.record == record);
    FUZZ_CHECK(reader.offset() == line.size());
    FUZZ_CHECK(reader.next().error == ReadError::end_of_file);
  }
}

void read_all(std::string_view text, char separator, Quotes quotes) {
  Reader reader(text, separator, quotes);
  for (;;) {
    const std::size_t before = reader.offset();
    const lib::delimited::ReadResult result = reader.next();
    FUZZ_CHECK(reader.offset() <= text.size());
    if (result.error == ReadError::end_of_file) {
      FUZZ_CHECK(reader.offset() == text.size());
      return;
    }
    FUZZ_CHECK(reader.offset() > before);
    if (result.error == ReadError::syntax) {
      FUZZ_CHECK(quotes == Quotes::strict && result.record.empty());
      continue;
    }
    check_round_trip(result.record, separator);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the separator; the rest is the text.
  const char separator = (data[0] & 1U) != 0 ? ':' : ',';
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  read_all(text, separator, Quotes::strict);
  read_all(text, separator, Quotes::lenient);
  return 0;
}
