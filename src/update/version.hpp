#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// The decimal integer `text` (an optional sign, then digits only; nothing else, not even white
// space); the error quotes the text and says why it is no number (invalid syntax, value out of
// range), as the program's other integer conversions do.
lib::Result<std::int64_t> parse_version(std::string_view text);

// The version published at `url`, or nothing after logging why not: the fetch error or the
// conversion error at error level. The fetched text is logged at debug level after `label`.
std::optional<std::int64_t> fetch_remote_version(const std::string& url, std::string_view label);

// What an installed version file holds.
struct LocalVersion {
  enum class State { found, missing, corrupt };
  State state = State::missing;
  std::string text;        // the content without surrounding white space
  std::int64_t value = 0;  // when found
  lib::Error error{""};    // the conversion error, when corrupt
};

// Reads the version file `path`: missing when it cannot be looked up; a read error counts as an
// empty (hence corrupt) text.
LocalVersion read_local_version(const std::string& path);

}  // namespace update
