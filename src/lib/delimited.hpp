#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::delimited {

// Delimited text with the common quoting convention, as the infected-file lists, the pattern
// database and the pattern whitelist store it. Written here rather than taken from a library
// because the stored files depend on this exact dialect: which fields get quoted, what a bare
// quote does, how a field count that changes is reported, and a record returned together with
// its error.

using Record = std::vector<std::string>;

enum class Quotes {
  strict,   // a double quote inside an unquoted field is an error
  lenient,  // a double quote may stand inside an unquoted field or unescaped inside a quoted one
};

enum class ReadError {
  none,
  end_of_file,
  syntax,       // a bare or extraneous double quote; the record is empty
  field_count,  // the record is returned with a field count other than the first record's
};

struct ReadResult {
  Record record;
  ReadError error = ReadError::none;
  std::string message;  // the error text for syntax and field_count errors

  bool ok() const { return error == ReadError::none; }
};

// Reads records from in-memory text. Blank lines are skipped; a quoted field may hold line
// breaks; "\r\n" line ends read as "\n". The first record's field count is expected of all.
class Reader {
 public:
  Reader(std::string_view text, char separator, Quotes quotes);

  ReadResult next();

  // The position in the text just after the last record read (or skipped over as unparsable).
  std::size_t offset() const { return m_pos; }

 private:
  bool read_line(std::string& line);

  std::string_view m_text;
  std::size_t m_pos = 0;
  char m_separator;
  Quotes m_quotes;
  std::optional<std::size_t> m_fields;
  std::int64_t m_line = 0;
  std::string m_current;  // the physical line being parsed, reused across records
};

// Whether `field` must be written between double quotes: it holds the separator, a double
// quote, a carriage return or a line feed, or begins with white space.
bool needs_quotes(std::string_view field, char separator);

// The record as log lines show it: its fields in brackets, separated by single spaces.
std::string log_text(const Record& record);

// One record as a line: fields joined by `separator`, quoted where needed (inner quotes
// doubled), ended by a line feed.
std::string format_record(const Record& record, char separator);

}  // namespace lib::delimited
