// A tokenizer of PHP written for the scanner rather than taken from PHP: it must take any bytes
// (broken, truncated, hostile) without failing, resolve every escape form of strings, and hand
// the normaliser the few token kinds it reasons about. PHP's own lexer is not a library.
#include "php/tokenizer.hpp"

#include "lib/exec.hpp"

#include <array>
#include <cstdint>

namespace php {

namespace {

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Operators of more than one character, longest first.
constexpr std::array<std::string_view, 36> k_operators = {
    "<<=", ">>=", "**=", "...", "<=>", "===", "!==", "?\?=", "?->", "==", "!=", "<>",
    "<=",  ">=",  "&&",  "||",  "++",  "--",  "+=",  "-=",   "*=",  "/=", ".=", "%=",
    "&=",  "|=",  "^=",  "->",  "=>",  "::",  "<<",  ">>",   "??",  "**", "${", "#["};

// The characters that begin an operator of k_operators.
constexpr std::array<bool, 256> k_operator_starts = [] {
  std::array<bool, 256> starts{};
  for (std::string_view multi : k_operators) {
    starts[static_cast<unsigned char>(multi[0])] = true;
  }
  return starts;
}();

class Lexer {
 public:
  Lexer(std::string_view source, std::vector<Token>& out) : m_src(source), m_out(out) {}

  void run(Start start) {
    if (start == Start::html) {
      html();
    }
    while (m_pos < m_src.size()) {
      if (!code_token()) {
        html();
      }
    }
  }

 private:
  void emit(Kind kind, std::string text) { m_out.push_back(Token{kind, std::move(text), false}); }
  void op(std::string_view text) { emit(Kind::op, std::string(text)); }

  // Skips inline HTML up to and past the next opening tag.
  void html() {
    while (m_pos < m_src.size()) {
      const std::size_t lt = m_src.find("<?", m_pos);
      if (lt == std::string_view::npos) {
        m_pos = m_src.size();
        return;
      }
      if (starts_with_nocase(m_src, lt + 2, "php") &&
          (lt + 5 >= m_src.size() || is_space(static_cast<unsigned char>(m_src[lt + 5])))) {
        m_pos = lt + 5;
        return;
      }
      if (lt + 2 < m_src.size() && m_src[lt + 2] == '=') {
        m_pos = lt + 3;
        emit(Kind::identifier, "echo");
        return;
      }
      if (lt + 2 >= m_src.size() || is_space(static_cast<unsigned char>(m_src[lt + 2]))) {
        m_pos = lt + 2;  // a short opening tag
        return;
      }
      m_pos = lt + 2;
    }
  }

  // Reads one token of code; false at a closing tag, which the caller follows with html().
  bool code_token() {
    const unsigned char c = static_cast<unsigned char>(m_src[m_pos]);
    if (is_space(c)) {
      while (m_pos < m_src.size() && is_space(static_cast<unsigned char>(m_src[m_pos]))) {
        ++m_pos;
      }
      return true;
    }
    if (c == '?' && peek(1) == '>') {
      m_pos += 2;
      if (peek(0) == '\n') {
        ++m_pos;
      }
      op(";");
      return false;
    }
    if (c == '#' && peek(1) != '[') {
      line_comment();
      return true;
    }
    if (c == '/' && peek(1) == '/') {
      line_comment();
      return true;
    }
    if (c == '/' && peek(1) == '*') {
      const std::size_t end = m_src.find("*/", m_pos + 2);
      m_pos = end == std::string_view::npos ? m_src.size() : end + 2;
      return true;
    }
    if (c == '$' && m_pos + 1 < m_src.size() &&
        is_name_start(static_cast<unsigned char>(m_src[m_pos + 1]))) {
      ++m_pos;
      emit(Kind::variable, name());
      return true;
    }
    if (is_name_start(c) || (c == '\\' && m_pos + 1 < m_src.size() &&
                             is_name_start(static_cast<unsigned char>(m_src[m_pos + 1])))) {
      identifier();
      return true;
    }
    if (c >= '0' && c <= '9') {
      number();
      return true;
    }
    if (c == '.' && peek(1) >= '0' && peek(1) <= '9') {
      number();
      return true;
    }
    if (c == '\'') {
      ++m_pos;
      single_quoted();
      return true;
    }
    if (c == '"') {
      ++m_pos;
      interpolated('"');
      return true;
    }
    if (c == '`') {
      ++m_pos;
      emit(Kind::identifier, "shell_exec");
      op("(");
      interpolated('`');
      op(")");
      return true;
    }
    if (c == '<' && m_src.compare(m_pos, 3, "<<<") == 0) {
      heredoc();
      return true;
    }
    for (std::string_view multi : k_operators) {
      if (!k_operator_starts[c]) {
        break;  // most punctuation starts no operator of more than one character
      }
      if (multi[0] != static_cast<char>(c)) {
        continue;
      }
      if (m_src.compare(m_pos, multi.size(), multi) == 0) {
        m_pos += multi.size();
        if (multi == "${") {
          op("$");
          op("{");
        } else {
          op(multi);
        }
        return true;
      }
    }
    ++m_pos;
    op(std::string_view(&m_src[m_pos - 1], 1));
    return true;
  }

  char peek(std::size_t ahead) const {
    return m_pos + ahead < m_src.size() ? m_src[m_pos + ahead] : '\0';
  }

  void line_comment() {
    while (m_pos < m_src.size() && m_src[m_pos] != '\n') {
      if (m_src[m_pos] == '?' && peek(1) == '>') {
        return;  // a closing tag ends a line comment
      }
      ++m_pos;
    }
  }

  std::string name() {
    const std::size_t begin = m_pos;
    while (m_pos < m_src.size() && is_name_char(static_cast<unsigned char>(m_src[m_pos]))) {
      ++m_pos;
    }
    return std::string(m_src.substr(begin, m_pos - begin));
  }

  void identifier() {
    // The extent first, then one string: most names are read in one go.
    const std::size_t begin = m_pos;
    bool separators = false;
    while (m_pos < m_src.size()) {
      const unsigned char c = static_cast<unsigned char>(m_src[m_pos]);
      if (c == '\\' && m_pos + 1 < m_src.size() &&
          is_name_start(static_cast<unsigned char>(m_src[m_pos + 1]))) {
        separators = true;
      } else if (!is_name_char(c)) {
        break;
      }
      ++m_pos;
    }
    std::string text(m_src.substr(begin, m_pos - begin));
    if (separators) {
      // A leading namespace separator goes; the others stay.
      if (!text.empty() && text[0] == '\\') {
        text.erase(0, 1);
      }
    }
    for (char& c : text) {
      c = lower(c);
    }
    emit(Kind::identifier, std::move(text));
  }

  void number() {
    std::string text;
    while (m_pos < m_src.size()) {
      const char c = m_src[m_pos];
      const bool exponent_sign = (c == '+' || c == '-') && !text.empty() && (text.back() == 'e') &&
                                 text.find('x') == std::string::npos;
      if (!(is_name_char(static_cast<unsigned char>(c)) || c == '.' || exponent_sign)) {
        break;
      }
      if (c == '.' && text.find('.') != std::string::npos) {
        break;
      }
      if (c != '_') {
        text += lower(c);
      }
      ++m_pos;
    }
    emit(Kind::number, std::move(text));
  }

  void single_quoted() {
    std::string value;
    while (m_pos < m_src.size()) {
      // Up to the next quote or backslash in one piece.
      std::size_t stop = m_pos;
      while (stop < m_src.size() && m_src[stop] != '\'' && m_src[stop] != '\\') {
        ++stop;
      }
      value.append(m_src, m_pos, stop - m_pos);
      m_pos = stop;
      if (m_pos >= m_src.size() || m_src[m_pos] == '\'') {
        break;
      }
      if (peek(1) == '\'' || peek(1) == '\\') {
        ++m_pos;
      }
      value += m_src[m_pos++];
    }
    ++m_pos;  // past the closing quote, or past the end
    emit(Kind::string, std::move(value));
  }

  // One escape sequence of a double-quoted string or heredoc, m_pos at the backslash.
  void escape(std::string& value, char quote) {
    const char c = peek(1);
    switch (c) {
      case 'n':
        value += '\n';
        m_pos += 2;
        return;
      case 't':
        value += '\t';
        m_pos += 2;
        return;
      case 'r':
        value += '\r';
        m_pos += 2;
        return;
      case 'v':
        value += '\v';
        m_pos += 2;
        return;
      case 'e':
        value += '\x1b';
        m_pos += 2;
        return;
      case 'f':
        value += '\f';
        m_pos += 2;
        return;
      case '\\':
        value += '\\';
        m_pos += 2;
        return;
      case '$':
        value += '$';
        m_pos += 2;
        return;
      default:
        break;
    }
    if (c == quote && quote != '\0') {
      value += c;
      m_pos += 2;
      return;
    }
    if (c >= '0' && c <= '7') {
      unsigned code = 0;
      std::size_t i = 1;
      for (; i <= 3 && peek(i) >= '0' && peek(i) <= '7'; ++i) {
        code = code * 8 + static_cast<unsigned>(peek(i) - '0');
      }
      value += static_cast<char>(code & 0xff);
      m_pos += i;
      return;
    }
    if (c == 'x' && lib::hex_digit(peek(2)) >= 0) {
      int code = lib::hex_digit(peek(2));
      std::size_t used = 3;
      if (lib::hex_digit(peek(3)) >= 0) {
        code = code * 16 + lib::hex_digit(peek(3));
        used = 4;
      }
      value += static_cast<char>(code);
      m_pos += used;
      return;
    }
    if (c == 'u' && peek(2) == '{') {
      std::uint32_t cp = 0;
      std::size_t i = 3;
      for (; lib::hex_digit(peek(i)) >= 0 && i < 10; ++i) {
        cp = cp * 16 + static_cast<std::uint32_t>(lib::hex_digit(peek(i)));
      }
      if (peek(i) == '}' && i > 3) {
        append_utf8(value, cp > 0x10ffff ? 0xfffd : cp);
        m_pos += i + 1;
        return;
      }
    }
    value += '\\';  // not an escape: the backslash stays
    ++m_pos;
  }

  // The body of a double-quoted string, backtick command or heredoc up to `quote` (or, with
  // quote '\0', up to `end`), as one string or as the concatenation it interpolates.
  void interpolated(char quote, std::size_t end = std::string_view::npos) {
    const std::size_t limit = end == std::string_view::npos ? m_src.size() : end;
    std::vector<std::vector<Token>> parts;
    std::string value;
    auto flush = [&] {
      if (!value.empty()) {
        parts.push_back({Token{Kind::string, std::move(value), false}});
        value.clear();
      }
    };
    while (m_pos < limit && (quote == '\0' || m_src[m_pos] != quote)) {
      const char c = m_src[m_pos];
      if (c == '\\' && m_pos + 1 < limit) {
        escape(value, quote);
      } else if (c == '$' && m_pos + 1 < limit &&
                 is_name_start(static_cast<unsigned char>(m_src[m_pos + 1]))) {
        flush();
        ++m_pos;
        parts.push_back(simple_interpolation(limit));
      } else if ((c == '{' && peek(1) == '$') || (c == '$' && peek(1) == '{')) {
        flush();
        parts.push_back(complex_interpolation(limit));
      } else {
        // A run of plain characters in one piece.
        std::size_t stop = m_pos + 1;
        while (stop < limit && m_src[stop] != '\\' && m_src[stop] != '$' && m_src[stop] != '{' &&
               (quote == '\0' || m_src[stop] != quote)) {
          ++stop;
        }
        value.append(m_src, m_pos, stop - m_pos);
        m_pos = stop;
      }
    }
    if (quote != '\0' && m_pos < m_src.size()) {
      ++m_pos;  // the closing quote
    }
    if (parts.empty()) {
      emit(Kind::string, std::move(value));  // nothing interpolated, the usual case
      return;
    }
    flush();
    if (parts.size() == 1 && parts[0].size() == 1) {
      m_out.push_back(std::move(parts[0][0]));
      return;
    }
    op("(");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        op(".");
      }
      const bool group = parts[i].size() > 1;
      if (group) {
        op("(");
      }
      for (Token& t : parts[i]) {
        m_out.push_back(std::move(t));
      }
      if (group) {
        op(")");
      }
    }
    op(")");
  }

  // "$name", "$name[key]" or "$name->prop" inside a string, m_pos just past the "$".
  std::vector<Token> simple_interpolation(std::size_t limit) {
    std::vector<Token> expr;
    expr.push_back(Token{Kind::variable, name(), false});
    if (m_pos < limit && m_src[m_pos] == '[') {
      const std::size_t close = m_src.find(']', m_pos);
      if (close != std::string_view::npos && close < limit) {
        std::string key(m_src.substr(m_pos + 1, close - m_pos - 1));
        expr.push_back(Token{Kind::op, "[", false});
        if (!key.empty() && key[0] == '$') {
          expr.push_back(Token{Kind::variable, key.substr(1), false});
        } else if (!key.empty() && (key[0] >= '0' && key[0] <= '9')) {
          expr.push_back(Token{Kind::number, key, false});
        } else {
          if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"')) {
            key = key.substr(1, key.size() - 2);
          }
          expr.push_back(Token{Kind::string, key, false});
        }
        expr.push_back(Token{Kind::op, "]", false});
        m_pos = close + 1;
      }
    } else if (m_src.compare(m_pos, 2, "->") == 0 && m_pos + 2 < limit &&
               is_name_start(static_cast<unsigned char>(m_src[m_pos + 2]))) {
      m_pos += 2;
      expr.push_back(Token{Kind::op, "->", false});
      expr.push_back(Token{Kind::identifier, name(), false});
    }
    return expr;
  }

  // "{$expr}" or "${expr}" inside a string: the expression tokenized as code.
  std::vector<Token> complex_interpolation(std::size_t limit) {
    const bool dollar_brace = m_src[m_pos] == '$';
    const std::size_t open = m_pos + (dollar_brace ? 1 : 0);
    int depth = 0;
    std::size_t close = open;
    for (; close < limit; ++close) {
      if (m_src[close] == '{') {
        ++depth;
      } else if (m_src[close] == '}' && --depth == 0) {
        break;
      }
    }
    std::string_view inner = m_src.substr(open + 1, std::min(close, limit) - open - 1);
    std::vector<Token> expr;
    if (dollar_brace) {
      expr.push_back(Token{Kind::op, "$", false});
      expr.push_back(Token{Kind::op, "{", false});
    }
    if (dollar_brace && !inner.empty() && is_name_start(static_cast<unsigned char>(inner[0])) &&
        inner.find_first_of("[(-") == std::string_view::npos) {
      expr.clear();
      expr.push_back(Token{Kind::variable, std::string(inner), false});
    } else {
      Lexer(inner, expr).run(Start::code);
      if (dollar_brace) {
        expr.push_back(Token{Kind::op, "}", false});
      }
    }
    m_pos = close < limit ? close + 1 : limit;
    return expr;
  }

  // <<<ID, <<<"ID" (both interpolate) and <<<'ID' (nowdoc, literal).
  void heredoc() {
    std::size_t p = m_pos + 3;
    while (p < m_src.size() && (m_src[p] == ' ' || m_src[p] == '\t')) {
      ++p;
    }
    char quote = '\0';
    if (p < m_src.size() && (m_src[p] == '\'' || m_src[p] == '"')) {
      quote = m_src[p++];
    }
    const std::size_t id_begin = p;
    while (p < m_src.size() && is_name_char(static_cast<unsigned char>(m_src[p]))) {
      ++p;
    }
    const std::string id(m_src.substr(id_begin, p - id_begin));
    if (id.empty()) {
      m_pos += 3;
      op("<<");
      op("<");
      return;
    }
    if (quote != '\0' && p < m_src.size() && m_src[p] == quote) {
      ++p;
    }
    const std::size_t nl = m_src.find('\n', p);
    const std::size_t body = nl == std::string_view::npos ? m_src.size() : nl + 1;
    // The body ends at a line whose first non-blank text is the identifier, not followed by a
    // name character.
    std::size_t line = body;
    std::size_t body_end = m_src.size();
    std::size_t after = m_src.size();
    while (line < m_src.size()) {
      std::size_t q = line;
      while (q < m_src.size() && (m_src[q] == ' ' || m_src[q] == '\t')) {
        ++q;
      }
      if (m_src.compare(q, id.size(), id) == 0 &&
          (q + id.size() >= m_src.size() ||
           !is_name_char(static_cast<unsigned char>(m_src[q + id.size()])))) {
        body_end = line > body ? line - 1 : body;  // without the last line feed
        after = q + id.size();
        break;
      }
      const std::size_t next = m_src.find('\n', line);
      if (next == std::string_view::npos) {
        break;
      }
      line = next + 1;
    }
    if (quote == '\'') {
      emit(Kind::string, std::string(m_src.substr(body, body_end - body)));
    } else {
      m_pos = body;
      interpolated('\0', body_end);
    }
    m_pos = after;
  }

  std::string_view m_src;
  std::size_t m_pos = 0;
  std::vector<Token>& m_out;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, Start start) {
  std::vector<Token> tokens;
  tokens.reserve(source.size() / 5 + 16);  // PHP makes about a token for every five bytes
  Lexer(source, tokens).run(start);
  return tokens;
}

bool holds_php_tag(std::string_view source) {
  for (std::size_t at = source.find("<?"); at != std::string_view::npos;
       at = source.find("<?", at + 2)) {
    if (at + 2 < source.size() && source[at + 2] == '=') {
      return true;
    }
    if (starts_with_nocase(source, at + 2, "php")) {
      return true;
    }
  }
  return false;
}

bool is_assignment_op(const Token& t) {
  static constexpr std::array<std::string_view, 14> k_ops = {
      ".=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**=", "?\?=", "++"};
  return t.kind == Kind::op &&
         (t.text == "--" || std::find(k_ops.begin(), k_ops.end(), t.text) != k_ops.end());
}

std::size_t closing(const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i].kind != Kind::op) {
      continue;
    }
    const std::string& s = t[i].text;
    if (s == "(" || s == "[" || s == "{") {
      ++depth;
    } else if (s == ")" || s == "]" || s == "}") {
      if (--depth == 0) {
        return i;
      }
    }
  }
  return t.size();
}

}  // namespace php
