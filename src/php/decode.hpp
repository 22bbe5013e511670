#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace php {

// What a call of a PHP string function on literal arguments gave.
struct Evaluated {
  std::string value;
  bool decoded = false;     // the function decodes (base64, gzip, ...) rather than rearranges
  bool over_limit = false;  // the output would pass the limit: `value` is empty
  bool number = false;      // the value is an integer (ord()), not a string
};

// The integer a PHP integer literal or numeric string stands for: decimal, 0x hexadecimal, 0 or
// 0o octal, 0b binary; nullopt for anything else.
std::optional<long long> integer_value(std::string_view text);

// The result of `function` (lower case, as PHP names it) called with the literal `args`, as PHP
// would compute it, for the string functions that obfuscated code builds names and payloads
// with; nullopt for another function, arguments it does not take, or input PHP would refuse.
// No output grows beyond `limit` bytes: decompression stops there and says so.
std::optional<Evaluated> evaluate_call(std::string_view function,
                                       const std::vector<std::string>& args, std::size_t limit);

// `a ^ b` of two PHP strings: as long as the shorter one.
std::string xor_strings(std::string_view a, std::string_view b);

// PHP's base64_decode() without strict mode: characters outside the alphabet are skipped.
std::string base64_decode(std::string_view text);

}  // namespace php
