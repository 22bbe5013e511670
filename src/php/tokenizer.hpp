#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace php {

// What a token of PHP source is. Comments and whitespace make no token; inline HTML makes none
// either (a closing tag reads as the ";" it implies).
enum class Kind {
  identifier,  // a name or keyword, lower case, without a leading namespace separator
  variable,    // text is the name without "$"
  string,      // text is the value, every escape resolved
  number,      // text as written, lower case
  op,          // punctuation and operators, multi-character ones whole
};

struct Token {
  Kind kind = Kind::op;
  std::string text;
  // For strings: the value was computed by decoding (base64, gzip, ...) rather than written.
  bool decoded = false;
};

// Whether `t` is the operator `text`, or the name `text`. Compared by hand: these run for every
// token, and a call of memcmp costs more than the text.
inline bool is_op(const Token& t, std::string_view text) {
  return t.kind == Kind::op && t.text.size() == text.size() && t.text[0] == text[0] &&
         (text.size() == 1 || t.text == text);
}
inline bool is_ident(const Token& t, std::string_view text) {
  return t.kind == Kind::identifier && t.text.size() == text.size() && t.text[0] == text[0] &&
         t.text == text;
}

// Whether the token at `i` follows "->" or "::": a property, method or constant, not a
// variable or function of its own.
inline bool is_member(const std::vector<Token>& t, std::size_t i) {
  return i > 0 && (is_op(t[i - 1], "->") || is_op(t[i - 1], "::"));
}

// Whether `t` assigns to what it follows without "=": .= += -= and the others, ++ and --.
bool is_assignment_op(const Token& t);

// The index of the token that closes the bracket ("(", "[" or "{") opened at `open`, or
// t.size() when none does.
std::size_t closing(const std::vector<Token>& t, std::size_t open);

// Where the tokenizer starts: a file begins as inline HTML until an opening tag; code handed to
// eval() is PHP from its first byte.
enum class Start { html, code };

// The tokens of `source`. Never fails: an unterminated string, comment or heredoc runs to the
// end of the source. Interpolating strings ("a$b{$c[1]}") and backticks become the expression
// they stand for: ( "a" . $b . ( $c [ 1 ] ) ), and shell_exec ( ... ) for backticks.
std::vector<Token> tokenize(std::string_view source, Start start);

// Whether `source` holds PHP: an opening tag "<?php" or "<?=" anywhere, in any letter case.
bool holds_php_tag(std::string_view source);

}  // namespace php
