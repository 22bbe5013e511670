#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>

namespace lib {

// `count` bytes from the operating system's cryptographic random source.
Result<std::string> random_bytes(std::size_t count);

// `count` random bytes as lower-case hex digits (2 per byte); never fails (falls back to a
// time-seeded generator where the random source is unavailable).
std::string random_hex(std::size_t count);

// `count` random decimal digits.
std::string random_digits(std::size_t count);

}  // namespace lib
