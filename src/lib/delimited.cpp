/*
 * Reads and writes records of separated fields, quoted where needed. The reader takes its text one
 * physical line at a time and cuts fields from that line, fetching further lines only while a
 * quoted field is open. Lines are consumed before they are parsed, so after a syntax error the
 * next call goes on with the line after the last one read. The first record parsed without a
 * syntax error fixes the field count the later ones are held to. Writing applies the quoting rules
 * field by field.
 */
#include "lib/delimited.hpp"

#include <fmt/format.h>

namespace lib::delimited {

namespace {

bool is_space_start(std::string_view field) {
  if (field.empty()) {
    return false;
  }
  const auto c = static_cast<unsigned char>(field.front());
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
    return true;
  }
  // U+0085 and U+00A0 are white space too, as UTF-8 sequences.
  return field.size() >= 2 && c == 0xC2 &&
         (static_cast<unsigned char>(field[1]) == 0x85 ||
          static_cast<unsigned char>(field[1]) == 0xA0);
}

}  // namespace

Reader::Reader(std::string_view text, char separator, Quotes quotes)
    : m_text(text), m_separator(separator), m_quotes(quotes) {}

// Reads the next physical line with its line end as it stands: whether a "\r\n" is a line end
// or two bytes of a quoted field depends on where the line is cut.
bool Reader::read_line(std::string& line) {
  if (m_pos >= m_text.size()) {
    return false;
  }
  std::size_t end = m_text.find('\n', m_pos);
  if (end == std::string_view::npos) {
    line.assign(m_text.substr(m_pos));
    m_pos = m_text.size();
  } else {
    // The line feed stays in the line and the position moves past it, so between records the
    // offset is the start of a line.
    line.assign(m_text.substr(m_pos, end + 1 - m_pos));
    m_pos = end + 1;
  }
  ++m_line;
  return true;
}

ReadResult Reader::next() {
  std::string& line = m_current;
  // Skip blank lines.
  for (;;) {
    if (!read_line(line)) {
      return {{}, ReadError::end_of_file, "EOF"};
    }
    // A line of spaces is not blank here; it gives a record of one field.
    if (line != "\n" && line != "\r\n" && !line.empty()) {
      break;
    }
  }
  const std::int64_t start_line = m_line;
  // Columns are bytes counted from 1 in the line last read, which for a quoted field over several
  // lines is not the line the record began on.
  auto syntax_error = [&](std::size_t column, const char* what) {
    std::string message =
        start_line == m_line
            ? fmt::format("parse error on line {}, column {}: {}", m_line, column, what)
            : fmt::format("record on line {}; parse error on line {}, column {}: {}", start_line,
                          m_line, column, what);
    return ReadResult{{}, ReadError::syntax, std::move(message)};
  };

  Record record;
  record.reserve(m_fields.value_or(2));
  std::size_t pos = 0;
  const bool lenient = m_quotes == Quotes::lenient;
  for (;;) {
    // Strip the line end for unquoted parsing.
    std::string_view rest(line);
    rest.remove_prefix(pos);
    // The rest is empty when the text ends right after a separator; that still adds an empty
    // field, so "a," gives two.
    if (rest.empty() || rest.front() != '"') {
      // Unquoted field.
      std::size_t end = rest.find(m_separator);
      std::string_view field = rest.substr(0, end);
      // Only the field that runs to the end of the line can hold the line end; a '\r' without a
      // '\n' after it stays in the field.
      if (end == std::string_view::npos && !field.empty() && field.back() == '\n') {
        field.remove_suffix(1);
        if (!field.empty() && field.back() == '\r') {
          field.remove_suffix(1);  // "\r\n" ends the line
        }
      }
      if (!lenient) {
        if (auto quote = field.find('"'); quote != std::string_view::npos) {
          return syntax_error(pos + quote + 1, "bare \" in non-quoted-field");
        }
      }
      record.emplace_back(field);
      if (end == std::string_view::npos) {
        break;
      }
      pos += end + 1;
      continue;
    }
    // Quoted field: may continue over further lines.
    std::string field;
    // For a,"b""c" the quoted part starts at 2, so reading starts at 3: b is copied, the pair at 4
    // and 5 adds one quote, c follows, and the quote at 7 closes the field as b"c.
    std::size_t i = pos + 1;
    bool finished_record = false;
    for (;;) {
      if (i >= line.size()) {
        std::string more;
        if (!read_line(more)) {
          if (!lenient) {
            return syntax_error(line.size() + 1, "extraneous or missing \" in quoted-field");
          }
          // In lenient mode the end of the text closes an open quote, and the field keeps what was
          // gathered, line breaks included.
          finished_record = true;
          break;
        }
        // The indexes now refer to the new line. Line breaks inside the quotes were copied as they
        // stand, "\r\n" included.
        line = std::move(more);
        i = 0;
        continue;
      }
      const char c = line[i];
      if (c != '"') {
        field += c;
        ++i;
        continue;
      }
      // A quote: escaped, closing, or stray.
      if (i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        i += 2;
      } else if (i + 1 < line.size() && line[i + 1] == m_separator) {
        pos = i + 2;
        break;
      } else if (i + 1 >= line.size() || line[i + 1] == '\n' ||
                 (line[i + 1] == '\r' && i + 2 < line.size() && line[i + 2] == '\n')) {
        finished_record = true;
        break;
      } else if (lenient) {
        // A stray quote is kept as text: "a"b" reads as a"b, since only the last quote stands
        // before the line's end.
        field += '"';
        ++i;
      } else {
        return syntax_error(i + 2, "extraneous or missing \" in quoted-field");
      }
    }
    record.push_back(std::move(field));
    if (finished_record) {
      break;
    }
  }

  // A record of another length leaves the expected count alone: lengths 2, 3, 2 give an error for
  // the second only.
  if (!m_fields) {
    m_fields = record.size();
  } else if (record.size() != *m_fields) {
    return {std::move(record), ReadError::field_count,
            fmt::format("record on line {}: wrong number of fields", start_line)};
  }
  return {std::move(record), ReadError::none, {}};
}

bool needs_quotes(std::string_view field, char separator) {
  if (field.empty()) {
    return false;
  }
  // PostgreSQL's COPY takes these two characters alone on a line as the end of the data, and none
  // of the rules below would quote them.
  if (field == "\\.") {
    return true;
  }
  // The separator decides too: a;b is quoted when fields are joined by ';' and left bare with ','.
  return field.find_first_of(std::string{separator, '"', '\r', '\n'}) != std::string_view::npos ||
         is_space_start(field);
}

// For reading by people only, as field borders are lost: "a b", "c" and "a", "b c" both show as [a
// b c].
std::string log_text(const Record& record) {
  std::string text = "[";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += record[i];
  }
  return text + "]";
}

std::string format_record(const Record& record, char separator) {
  std::string out;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    const std::string& field = record[i];
    if (!needs_quotes(field, separator)) {
      out += field;
      continue;
    }
    out += '"';
    // Doubling each inner quote is what the reader undoes: a"b is written as "a""b".
    for (char c : field) {
      out += c;
      if (c == '"') {
        out += '"';
      }
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace lib::delimited
