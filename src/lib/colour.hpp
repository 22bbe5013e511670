#pragma once

#include <string>
#include <string_view>

namespace lib {

// True when NO_COLOR is set to a text that is not empty: then nothing the program writes carries
// a colour sequence, the log's levels included (https://no-color.org).
bool no_colour_asked();

// True when the descriptor `fd` is a terminal, TERM is not "dumb" and NO_COLOR is not set: only
// then do console messages carry colour sequences.
bool colours_wanted(int fd);

// `text` between the select-graphic-rendition sequence of `sgr` ("33", "97;41;1") and a reset.
std::string coloured(std::string_view sgr, std::string_view text);

}  // namespace lib
