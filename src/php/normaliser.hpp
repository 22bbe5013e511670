#pragma once

#include "php/tokenizer.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace php {

// What the analysis of one file may spend. A file that needs more is itself suspicious: PHP
// applications do not hide code under layer after layer of encodings.
struct Budget {
  std::size_t output_left;                         // decoded bytes that may still be produced
  std::chrono::steady_clock::time_point deadline;  // when the work on the file stops
  bool output_exceeded = false;
  bool time_exceeded = false;

  bool spent() { return output_exceeded || out_of_time(); }
  bool out_of_time();
};

// The tokens with literal expressions computed, as far as `budget` allows:
// - strings joined across ".", parentheses around a literal dropped, "a" ^ "b" of literals;
// - calls of the string functions of evaluate_call() on literals ("chr(101)",
// "base64_decode('...')",
//   nested ones from the inside out);
// - ${"name"} and $GLOBALS["name"] read as $name;
// - a variable assigned one literal, and never anything else, replaced where it is read: by the
//   function name it holds where it is called ($f(...) becomes name(...)), by the literal
//   elsewhere (as a callback argument, for instance);
// - the silencing "@" dropped.
std::vector<Token> normalise(std::vector<Token> tokens, Budget& budget);

// The canonical text of normalised tokens: no comments or whitespace (one space only between two
// names or numbers), names in lower case, variables as $name, strings double-quoted with only
// '"' and '\' escaped by a backslash.
std::string canonical_text(const std::vector<Token>& tokens);

}  // namespace php
