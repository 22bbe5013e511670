#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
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

// Length of the valid UTF-8 sequence that begins `text` (not empty); 0 when it is not one.
std::size_t utf8_sequence(std::string_view text);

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

// The name of a value's JSON type, as decoding errors name it.
const char* kind_of(const Value& value);

// Sets `field` (a string, an integer or a bool) from the member `key` of `object`. A missing
// member or null leaves the field as it is; a member of another type leaves it too and is an
// error naming `record`.`key`, as a JSON decoder reports it.
template <typename T>
Status decode_member(const Object& object, std::string_view record, std::string_view key,
                     T& field) {
  const Value* value = find(object, key);
  if (value == nullptr || std::holds_alternative<std::nullptr_t>(*value)) {
    return Status::ok();
  }
  if (const T* typed = std::get_if<T>(value)) {
    field = *typed;
    return Status::ok();
  }
  const char* type = std::is_same_v<T, bool>          ? "bool"
                     : std::is_same_v<T, std::string> ? "string"
                                                      : "int64";
  return Error("json: cannot unmarshal " + std::string(kind_of(*value)) + " into field " +
               std::string(record) + "." + std::string(key) + " of type " + type);
}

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
  ObjectWriter& add(std::string_view key, const std::vector<std::string>& strings);  // an array
  ObjectWriter& add_null(std::string_view key);
  // A value that is JSON text already: an array from array() or another writer's object.
  ObjectWriter& add_json(std::string_view key, std::string json_text);
  // "{...}" with four-space indentation (indented) or no white space (compact); no line feed.
  std::string finish() const;

 private:
  Style m_style;
  std::vector<std::pair<std::string, std::string>> m_members;
};

// The JSON texts `values` as one compact array.
std::string array(const std::vector<std::string>& values);

}  // namespace lib::json
