/*
 * Draws a bordered text table from a header, rows and an optional footer. The header's length
 * fixes the number of columns, and rows and footer are brought to it as they are stored, so
 * rendering can index the columns without checks. Rendering wraps every cell first, takes the
 * column widths from the wrapped lines, and only then pads, colours and joins them. Widths count
 * characters rather than bytes, so UTF-8 text lines up.
 */
#include "lib/table.hpp"

#include "lib/colour.hpp"

#include <algorithm>
#include <cctype>

namespace lib {

namespace {

// Limits where text is broken, not the column itself: a single longer word stays whole and widens
// its column.
constexpr std::size_t k_wrap_width = 30;

// Accepts an optional sign, digits and at most one point, with at least one digit: "-1.5" and "5."
// pass, while "", "-", "." and "1e5" do not.
bool is_number(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

std::string upper(std::string text) {
  for (auto& c : text) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values other
    // than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

enum class Place { left, right, centre };

std::string pad(const std::string& text, std::size_t width, Place place) {
  // The min() keeps the unsigned subtraction from wrapping round when the text is wider than
  // `width`.
  const std::size_t gap = width - std::min(width, display_width(text));
  switch (place) {
    case Place::left:
      return text + std::string(gap, ' ');
    case Place::right:
      return std::string(gap, ' ') + text;
    case Place::centre:
      // An odd gap puts the extra space on the right: a gap of 3 becomes 1 before and 2 after.
      return std::string(gap / 2, ' ') + text + std::string(gap - gap / 2, ' ');
  }
  return text;
}

// One row of cells, each already wrapped into its lines.
using WrappedRow = std::vector<std::vector<std::string>>;

WrappedRow wrap_row(const std::vector<std::string>& cells) {
  WrappedRow row;
  for (const auto& cell : cells) {
    row.push_back(wrap_words(cell, k_wrap_width));
  }
  return row;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte "é"
// counts as 1. Every code point counts as one column, wide and combining ones included.
std::size_t display_width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

// Line ends in the text are kept as breaks, and each part between them is wrapped by itself. With
// width 5, "ab cd ef" gives "ab cd" (2 + 1 + 2 fits exactly) and "ef". An empty text gives one
// empty line, so a cell has at least one line.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
    // A part that fits is kept as it is, repeated spaces included.
    if (display_width(part) <= width) {
      lines.push_back(part);
    } else {
      std::string line;
      std::size_t word_start = 0;
      while (word_start < part.size()) {
        std::size_t word_end = part.find(' ', word_start);
        word_end = word_end == std::string::npos ? part.size() : word_end;
        const std::string word = part.substr(word_start, word_end - word_start);
        word_start = word_end + 1;
        if (word.empty()) {
          continue;  // runs of spaces collapse where a cell is wrapped
        }
        // The check for an empty line lets a word longer than `width` stand alone, uncut, without
        // an empty line before it.
        if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
          lines.push_back(std::move(line));
          // A moved-from string has an unspecified value, so it is cleared before reuse.
          line.clear();
        }
        line += line.empty() ? word : " " + word;
      }
      lines.push_back(std::move(line));
    }
    if (end == std::string::npos) {
      return lines;
    }
    start = end + 1;
  }
}

Table::Table(std::vector<std::string> header, Alignment body)
    : m_header(std::move(header)), m_body(body) {}

// One entry per column, used for the header and the footer alike; an empty or absent entry leaves
// its column uncoloured.
void Table::colour_header(std::vector<std::string> sgr) {
  m_header_sgr = std::move(sgr);
}

void Table::set_footer(std::vector<std::string> footer) {
  footer.resize(m_header.size());
  m_footer = std::move(footer);
}

// Short rows are filled with empty cells; cells beyond the header's columns are dropped.
void Table::add_row(std::vector<std::string> cells) {
  cells.resize(m_header.size());
  m_rows.push_back(std::move(cells));
}

std::string Table::render() const {
  auto titles = [](const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    for (const auto& cell : cells) {
      out.push_back(upper(cell));
    }
    return wrap_row(out);
  };
  const WrappedRow header = titles(m_header);
  const WrappedRow footer = titles(m_footer);
  std::vector<WrappedRow> body;
  for (const auto& row : m_rows) {
    body.push_back(wrap_row(row));
  }

  std::vector<std::size_t> widths(m_header.size(), 0);
  auto widen = [&widths](const WrappedRow& row) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      for (const auto& line : row[column]) {
        widths[column] = std::max(widths[column], display_width(line));
      }
    }
  };
  widen(header);
  widen(footer);
  std::for_each(body.begin(), body.end(), widen);

  std::string rule = "+";
  for (std::size_t width : widths) {
    // The 2 covers the space on each side of a cell: widths 3 and 5 give "+-----+-------+".
    rule += std::string(width + 2, '-') + "+";
  }
  rule += "\n";

  std::string out = rule;
  auto emit = [&](const WrappedRow& row, const std::vector<Place>& places,
                  const std::vector<std::string>& sgr) {
    // The tallest cell sets the height of the row; shorter cells are filled with blank lines
    // below.
    std::size_t height = 0;
    for (const auto& lines : row) {
      height = std::max(height, lines.size());
    }
    for (std::size_t i = 0; i < height; ++i) {
      out += "|";
      for (std::size_t column = 0; column < row.size(); ++column) {
        const std::string text = i < row[column].size() ? row[column][i] : std::string();
        std::string cell = pad(text, widths[column], places[column]);
        if (column < sgr.size() && !sgr[column].empty()) {
          // Colour goes on after padding, so that its escape sequences are not counted as width.
          cell = coloured(sgr[column], cell);
        }
        out += ' ';
        out += cell;
        out += " |";
      }
      out += "\n";
    }
  };
  const std::vector<Place> centred(widths.size(), Place::centre);
  emit(header, centred, m_header_sgr);
  out += rule;
  for (std::size_t r = 0; r < body.size(); ++r) {
    std::vector<Place> places;
    // Alignment is decided for each cell, not for the column, and from the text before wrapping:
    // in a column of numbers "n/a" still goes left.
    for (const auto& cell : m_rows[r]) {
      const bool right = m_body == Alignment::numbers_right && is_number(cell);
      places.push_back(right ? Place::right : Place::left);
    }
    emit(body[r], places, {});
  }
  out += rule;
  if (!m_footer.empty()) {
    emit(footer, centred, m_header_sgr);
    out += rule;
  }
  return out;
}

}  // namespace lib
