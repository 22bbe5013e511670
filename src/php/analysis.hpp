#pragma once

#include "php/tokenizer.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace php {

// The budgets of one file's analysis. A payload that needs more than these is reported itself.
// At most this many layers of code decoded from code decoded from the file.
constexpr int k_max_layers = 8;
// At most this many bytes decoded per file (base64, gzip and the others together).
constexpr std::size_t k_max_decoded_bytes = 1U << 20;
// At most this long on one file: a hostile file must not hold a scanning thread for long.
constexpr std::chrono::milliseconds k_time_budget{250};

// One layer of code: the file itself (depth 0) or code decoded from a layer above it.
struct Layer {
  int depth = 0;
  std::string source;  // the decoded code (empty for the file itself, which the caller has)
  // For the file itself, the bytes the caller handed to analyse(), which must outlive the
  // analysis.
  std::string_view file;
  std::vector<Token> tokens;  // normalised; canonical_text(tokens) is what the rules read
  // Code with nothing any rule starts from, left as the tokenizer read it.
  bool inert = false;

  // The layer's code as written.
  std::string_view code() const { return depth > 0 ? std::string_view(source) : file; }
};

struct Analysis {
  std::vector<Layer> layers;
  // Which budget a payload needed more than ("layers", "output" or "time"), or empty.
  std::string over_budget;
  // An encoded literal holds a program (ELF or Windows executable) that the file can drop.
  bool executable_payload = false;
};

// Whether the file at `extension` (lower case, with its dot) with content `data` is analysed as
// PHP: a PHP extension, or an opening tag anywhere in it.
bool is_php(std::string_view extension, std::string_view data);

// What one analysis may spend: the budgets above, or others for tests.
struct Limits {
  int layers = k_max_layers;
  std::size_t decoded_bytes = k_max_decoded_bytes;
  std::chrono::milliseconds time = k_time_budget;
};

// The layers of the PHP file `data`, each normalised, within `limits`. The first layer's text
// is `data` itself.
Analysis analyse(std::string_view data, const Limits& limits = {});

}  // namespace php
