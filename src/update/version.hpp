#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace update {

// Versions have at most this many decimal digits, so that no published number can pin an
// installation above every later release.
constexpr std::size_t k_max_version_digits = 10;

// The version `text` holds: 1 to 10 decimal digits, nothing else (no sign, no white space); the
// error quotes the text and says why it is no version (invalid syntax, value out of range), as
// the program's other integer conversions do.
lib::Result<std::int64_t> parse_version(std::string_view text);

// What an installed version file holds.
struct LocalVersion {
  enum class State { found, missing, corrupt };
  State state = State::missing;
  std::string text;        // the content without surrounding white space
  std::int64_t value = 0;  // when found
  lib::Error error{""};    // the conversion error, when corrupt
};

// Reads the version file `path`, without surrounding white space: missing when it cannot be
// looked up; a read error counts as an empty (hence corrupt) text.
LocalVersion read_local_version(const std::string& path);

}  // namespace update
