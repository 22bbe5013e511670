#pragma once

#include <initializer_list>
#include <ostream>
#include <string_view>

namespace lib {

// One console line: the pieces joined by single spaces, ended by a line feed.
inline void print_line(std::ostream& out, std::initializer_list<std::string_view> pieces) {
  const char* separator = "";
  for (std::string_view piece : pieces) {
    out << separator << piece;
    separator = " ";
  }
  out << '\n';
}

}  // namespace lib
