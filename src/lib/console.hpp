#pragma once

#include "lib/printable.hpp"

#include <initializer_list>
#include <ostream>
#include <string_view>

namespace lib {

// One console line: the pieces joined by single spaces, ended by a line feed, with control
// characters shown escaped; a piece's own final line feed (a message that ends in an empty
// line) is kept.
inline void print_line(std::ostream& out, std::initializer_list<std::string_view> pieces) {
  const char* separator = "";
  for (std::string_view piece : pieces) {
    const bool final_line_feed = piece.ends_with('\n');
    if (final_line_feed) {
      piece.remove_suffix(1);
    }
    out << separator << printable(piece) << (final_line_feed ? "\n" : "");
    separator = " ";
  }
  out << '\n';
}

}  // namespace lib
