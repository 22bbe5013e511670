#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lib::json {

// JSON text for the program's record files (scan reports, quarantine records). Written here
// rather than with a JSON library because the files are exact: keys in record order, four-space
// indentation, no final line feed, "<", ">" and "&" written as \u003c, \u003e, \u0026 -- and
// because file paths on hosting servers are not always UTF-8. A byte that is not part of a valid
// UTF-8 sequence is written as the escape \udcXX (XX its value, the "surrogateescape" convention)
// and read back as that byte, so every path survives a round trip byte for byte while the file
// stays valid JSON text.

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text);

using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

// Members of an object whose values are scalars; nested arrays and objects are skipped.
using Object = std::vector<std::pair<std::string, Value>>;

// Parses the JSON object `text`.
Result<Object> parse_object(std::string_view text);

// The value of `key` in `object`, matched exactly first, then without regard to case (the last
// matching member wins, as repeated keys overwrite).
const Value* find(const Object& object, std::string_view key);

// Builds an object's text, members in the order they are added.
class ObjectWriter {
 public:
  enum class Style { indented, compact };
  explicit ObjectWriter(Style style) : m_style(style) {}

  ObjectWriter& add(std::string_view key, std::string_view value);
  ObjectWriter& add(std::string_view key, const char* value) {
    return add(key, std::string_view(value));  // not the bool overload
  }
  ObjectWriter& add(std::string_view key, std::int64_t value);
  ObjectWriter& add(std::string_view key, bool value);
  // "{...}" with four-space indentation (indented) or no white space (compact); no line feed.
  std::string finish() const;

 private:
  ObjectWriter& add_raw(std::string_view key, std::string value_text);

  Style m_style;
  std::vector<std::pair<std::string, std::string>> m_members;
};

}  // namespace lib::json
