#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lib {

// A boxed console table: "+" at the corners and crossings, "-" rules above and below the header
// and below the last row, "|" between columns, one space of padding in each cell. Header titles
// are shown in upper case and centred; a cell longer than 30 characters is wrapped at spaces into
// further lines of its row.
class Table {
 public:
  // How body cells are aligned: numbers right and other cells left, or every cell left.
  enum class Alignment { numbers_right, left };

  explicit Table(std::vector<std::string> header, Alignment body = Alignment::numbers_right);

  // Colours the header cells (and the footer's): `sgr` holds one select-graphic-rendition
  // parameter list per column ("1;42;97"); each padded title is written between that sequence
  // and a reset, whether or not the output is a terminal. An empty entry leaves its cell plain.
  void colour_header(std::vector<std::string> sgr);

  // Adds a footer row below the body, shown like the header (upper case, centred, coloured), and
  // closed by a further rule.
  void set_footer(std::vector<std::string> footer);

  // Appends a row; missing cells are blank, extra cells are dropped.
  void add_row(std::vector<std::string> cells);

  // The whole table, each line ended by a line feed.
  std::string render() const;

 private:
  std::vector<std::string> m_header;
  std::vector<std::string> m_header_sgr;
  std::vector<std::string> m_footer;
  std::vector<std::vector<std::string>> m_rows;
  Alignment m_body;
};

// Characters of `text` as a terminal shows them: one per UTF-8 sequence, one per stray byte.
std::size_t display_width(const std::string& text);

// `text` as lines of at most `width` characters, broken at spaces where its words allow (a word
// longer than `width` stands alone on its line). Text of at most `width` characters and no line
// break is returned as it is.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width);

}  // namespace lib
