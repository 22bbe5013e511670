#include "lib/json_text.hpp"

#include <strings.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>

namespace lib::json {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0U | (cp >> 6U));
    out += static_cast<char>(0x80U | (cp & 0x3FU));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0U | (cp >> 12U));
    out += static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (cp & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (cp >> 18U));
    out += static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (cp & 0x3FU));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  Result<Object> object() {
    Object members;
    skip_space();
    if (!consume('{')) {
      return fail("expected {");
    }
    skip_space();
    if (consume('}')) {
      return finish(std::move(members));
    }
    // After a comma the loop asks for a key again, so a trailing comma as in {"a":1,} ends in
    // "expected string".
    for (;;) {
      skip_space();
      auto key = string();
      if (!key) {
        return key.error();
      }
      skip_space();
      if (!consume(':')) {
        return fail("expected :");
      }
      skip_space();
      // A nested value is stepped over and its key dropped, so find() treats such a member as
      // missing.
      if (peek() == '{' || peek() == '[') {
        TRY(skip_nested());
      } else {
        auto value = scalar();
        if (!value) {
          return value.error();
        }
        members.emplace_back(std::move(*key), std::move(*value));
      }
      skip_space();
      if (consume('}')) {
        return finish(std::move(members));
      }
      if (!consume(',')) {
        return fail("expected , or }");
      }
    }
  }

 private:
  Result<Object> finish(Object members) {
    skip_space();
    if (m_pos != m_text.size()) {
      return fail("invalid character after top-level value");
    }
    return members;
  }

  Error fail(const char* what) const {
    return Error(fmt::format("json: {} at offset {}", what, m_pos));
  }
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  bool consume(char c) {
    // peek() gives '\0' at the end of the text as well as for a real NUL byte, so the position is
    // checked too.
    if (peek() == c && m_pos < m_text.size()) {
      ++m_pos;
      return true;
    }
    return false;
  }
  void skip_space() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                     m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
      ++m_pos;
    }
  }

  Result<std::uint32_t> hex4() {
    if (m_pos + 4 > m_text.size()) {
      return fail("short \\u escape");
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(m_text.data() + m_pos, m_text.data() + m_pos + 4, value, 16);
    // from_chars stops at the first character that is not a hex digit; comparing the end rejects
    // 12G4, where it stops after two.
    if (ec != std::errc() || end != m_text.data() + m_pos + 4) {
      return fail("bad \\u escape");
    }
    m_pos += 4;
    return value;
  }

  Result<std::string> string() {
    if (!consume('"')) {
      return fail("expected string");
    }
    std::string out;
    for (;;) {
      if (m_pos >= m_text.size()) {
        return fail("unterminated string");
      }
      const char c = m_text[m_pos++];
      if (c == '"') {
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character in string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash that ends the text yields '\0' here and falls to the default case as a bad
      // escape.
      const char e = m_pos < m_text.size() ? m_text[m_pos++] : '\0';
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) {
            return cp.error();
          }
          TRY(append_escape(out, *cp));
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  Status append_escape(std::string& out, std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDBFF && m_text.substr(m_pos, 2) == "\\u") {
      const std::size_t saved = m_pos;
      m_pos += 2;
      auto low = hex4();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((cp - 0xD800) << 10U) + (*low - 0xDC00));
        return Status::ok();
      }
      // The second escape did not complete the pair, so the position goes back to its backslash
      // and string() handles it on its own, reporting it if it is malformed.
      m_pos = saved;
    }
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);  // an escaped byte that was not UTF-8
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Other lone surrogates have no valid UTF-8 form, so U+FFFD, the replacement character,
      // takes their place.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, cp);
    }
    return Status::ok();
  }

  Result<Value> scalar() {
    if (peek() == '"') {
      auto text = string();
      if (!text) {
        return text.error();
      }
      return Value(std::move(*text));
    }
    for (auto [word, value] :
         {std::pair<std::string_view, Value>{"true", true}, {"false", false}, {"null", nullptr}}) {
      if (m_text.substr(m_pos, word.size()) == word) {
        m_pos += word.size();
        return value;
      }
    }
    // Collects the longest run of number characters without checking their order; the conversions
    // below decide, as each must consume the whole run.
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() &&
           (std::isdigit(static_cast<unsigned char>(m_text[m_pos])) != 0 ||
            std::string_view("+-.eE").find(m_text[m_pos]) != std::string_view::npos)) {
      ++m_pos;
    }
    const std::string_view number = m_text.substr(start, m_pos - start);
    std::int64_t integer = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), integer);
    if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) {
      return Value(integer);
    }
    // Reached by a fraction, an exponent or an integer beyond 64 bits: for 1.5 the integer
    // conversion stops at the point, and 9223372036854775808 is out of its range, so both become
    // doubles.
    double real = 0;
    auto [end2, ec2] = std::from_chars(number.data(), number.data() + number.size(), real);
    if (ec2 == std::errc() && end2 == number.data() + number.size() && !number.empty()) {
      return Value(real);
    }
    return fail("invalid value");
  }

  // Steps over an array or object by counting brackets until the depth is back to 0. The caller
  // has checked that an opening bracket is at the current position.
  Status skip_nested() {
    int depth = 0;
    do {
      const char c = peek();
      if (c == '\0' && m_pos >= m_text.size()) {
        return fail("unterminated value");
      }
      // A string is consumed whole so that brackets inside it are not counted.
      if (c == '"') {
        auto text = string();
        if (!text) {
          return text.error();
        }
        continue;
      }
      depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
      ++m_pos;
    } while (depth > 0);
    return Status::ok();
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

std::string quote(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        out += "\\udc";
        out += k_hex[c >> 4U];
        out += k_hex[c & 0xFU];
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      // These are U+2028 and U+2029; they differ only in the last byte, which picks the escape.
      if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
        out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out += sequence;
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += k_hex[c >> 4U];
          out += k_hex[c & 0xFU];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Length of the valid UTF-8 sequence starting `text` (0 when invalid).
std::size_t utf8_sequence(std::string_view text) {
  // The text must not be empty, as its first byte is read before any size check.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    return 1;
  }
  if ((b0 & 0xE0U) == 0xC0U) {
    length = 2;
    min = 0x80;
  } else if ((b0 & 0xF0U) == 0xE0U) {
    length = 3;
    min = 0x800;
  } else if ((b0 & 0xF8U) == 0xF0U) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  // The shift leaves the payload bits of the lead byte: 0x7F >> 2 is 0x1F for a two-byte sequence,
  // 0x7F >> 4 is 0x07 for a four-byte one.
  std::uint32_t cp = b0 & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0U) != 0x80U) {
      return 0;
    }
    cp = (cp << 6U) | (b & 0x3FU);
  }
  // Rejects overlong forms, values above the Unicode range and surrogates. C0 80 decodes to 0,
  // below the two-byte minimum of 0x80, so quote() escapes both bytes one by one.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

Result<Object> parse_object(std::string_view text) {
  return Parser(text).object();
}

const char* kind_of(const Value& value) {
  // The entries follow the order of the alternatives in Value, so the two must change together.
  constexpr std::array<const char*, 5> k_kinds = {"null", "bool", "number", "number", "string"};
  return k_kinds.at(value.index());
}

const Value* find(const Object& object, std::string_view key) {
  // The loops run on after a match, which is how the last one wins. The result points into the
  // object and is valid only while the object lives unchanged.
  const Value* found = nullptr;
  for (const auto& [name, value] : object) {
    if (name == key) {
      found = &value;
    }
  }
  if (found != nullptr) {
    return found;
  }
  for (const auto& [name, value] : object) {
    // The sizes are compared first because strncasecmp looks at key.size() characters only:
    // without that, the name "pathname" would match the key "path".
    if (name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0) {
      found = &value;
    }
  }
  return found;
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::string_view value) {
  return add_json(key, quote(value));
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::int64_t value) {
  return add_json(key, std::to_string(value));
}

ObjectWriter& ObjectWriter::add(std::string_view key, bool value) {
  return add_json(key, value ? "true" : "false");
}

ObjectWriter& ObjectWriter::add(std::string_view key, const std::vector<std::string>& strings) {
  std::vector<std::string> quoted;
  quoted.reserve(strings.size());
  for (const auto& text : strings) {
    quoted.push_back(quote(text));
  }
  return add_json(key, array(quoted));
}

ObjectWriter& ObjectWriter::add_null(std::string_view key) {
  return add_json(key, "null");
}

ObjectWriter& ObjectWriter::add_json(std::string_view key, std::string json_text) {
  m_members.emplace_back(quote(key), std::move(json_text));
  return *this;
}

std::string array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += i == 0 ? "" : ",";
    out += values[i];
  }
  return out + "]";
}

std::string ObjectWriter::finish() const {
  if (m_members.empty()) {
    return "{}";
  }
  // A single member a with the value 1 gives {"a":1} in the compact style; the indented style puts
  // the member and the closing brace on lines of their own.
  const bool indented = m_style == Style::indented;
  std::string out = "{";
  for (std::size_t i = 0; i < m_members.size(); ++i) {
    out += i == 0 ? "" : ",";
    out += indented ? "\n    " : "";
    out += m_members[i].first + (indented ? ": " : ":") + m_members[i].second;
  }
  return out + (indented ? "\n}" : "}");
}

}  // namespace lib::json
