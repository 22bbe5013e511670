#pragma once

#include <string>
#include <string_view>

namespace lib {

// True when the descriptor `fd` is a terminal and TERM is not "dumb": only then do console
// messages carry colour sequences.
bool colours_wanted(int fd);

// `text` between the select-graphic-rendition sequence of `sgr` ("33", "97;41;1") and a reset.
std::string coloured(std::string_view sgr, std::string_view text);

}  // namespace lib
