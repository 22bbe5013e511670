#include "lib/colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace lib {

bool colours_wanted(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

std::string coloured(std::string_view sgr, std::string_view text) {
  std::string out = "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace lib
