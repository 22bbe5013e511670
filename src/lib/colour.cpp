/*
 * Decides from the environment and the descriptor whether output may carry colour, and wraps text
 * in escape sequences; the wrapping checks neither, so that decision has to come first.
 */
#include "lib/colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace lib {

bool no_colour_asked() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour != nullptr && *no_colour != '\0';
}

bool colours_wanted(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb") &&
         !no_colour_asked();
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
