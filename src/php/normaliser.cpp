#include "php/normaliser.hpp"

#include "php/decode.hpp"

#include "lib/exec.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace php {

bool Budget::out_of_time() {
  if (!time_exceeded && std::chrono::steady_clock::now() > deadline) {
    time_exceeded = true;
  }
  return time_exceeded;
}

namespace {

// How many rounds of substituting literal variables and folding again: each round reaches one
// more assignment of a chain ($a = 'as'; $b = $a . 'sert'; $b(...)).
constexpr int k_substitution_rounds = 4;
// The most arguments a folded call takes.
constexpr std::size_t k_max_call_args = 8;

bool is_literal(const Token& t) {
  return t.kind == Kind::string || t.kind == Kind::number;
}

// Keywords that may stand before "(" without making it a call.
bool is_keyword_before_paren(std::string_view name) {
  static constexpr std::array<std::string_view, 20> k_keywords = {
      "echo",  "print", "return", "and",        "or",           "xor",     "case",
      "else",  "in",    "as",     "include",    "include_once", "require", "require_once",
      "yield", "throw", "clone",  "instanceof", "elseif",       "new"};
  return std::find(k_keywords.begin(), k_keywords.end(), name) != k_keywords.end();
}

bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 64) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9') || (i > 0 && c == '\\');
    if (!ok) {
      return false;
    }
  }
  return true;
}

// A name as a function's: in lower case, without a leading namespace separator.
std::string lower_name(std::string_view s) {
  return lib::lower_ascii(!s.empty() && s[0] == '\\' ? s.substr(1) : s);
}

class Folder {
 public:
  explicit Folder(Budget& budget) : m_budget(budget) {}

  std::vector<Token> fold(std::vector<Token> in) {
    m_out.clear();
    m_out.reserve(in.size());
    for (Token& t : in) {
      if (is_op(t, "@")) {
        continue;
      }
      reduce_binary(&t);
      // ~"..." of a literal: its bytes inverted, a way to hide a name.
      if (t.kind == Kind::string && !m_out.empty() && is_op(at(1), "~") &&
          !(m_out.size() >= 2 && (is_literal(at(2)) || at(2).kind == Kind::variable ||
                                  is_op(at(2), ")") || is_op(at(2), "]")))) {
        for (char& c : t.text) {
          c = static_cast<char>(~c);
        }
        t.decoded = true;
        m_out.pop_back();
      }
      // "name"(...) calls the function the literal names.
      if (is_op(t, "(") && !m_out.empty() && at(1).kind == Kind::string && is_name(at(1).text) &&
          !(m_out.size() >= 2 &&
            (at(2).kind == Kind::identifier || is_op(at(2), "->") || is_op(at(2), "::")))) {
        at(1) = Token{Kind::identifier, lower_name(at(1).text), false};
      }
      m_out.push_back(std::move(t));
      reduce_closer();
    }
    reduce_binary(nullptr);
    return std::move(m_out);
  }

 private:
  Token& at(std::size_t back) { return m_out[m_out.size() - back]; }

  // "a" . "b" and "a" ^ "b", once the token that follows them (`next`, null at the end) shows
  // that nothing binds tighter to the right one.
  void reduce_binary(const Token* next) {
    while (m_out.size() >= 3 && is_literal(at(1)) && is_literal(at(3)) && at(2).kind == Kind::op) {
      if (at(1).kind == Kind::number && at(3).kind == Kind::number) {
        if (!reduce_arithmetic(next)) {
          return;
        }
        continue;
      }
      if (at(1).kind == Kind::number || at(3).kind == Kind::number) {
        if (at(2).text != "." || !as_string(at(1)) || !as_string(at(3))) {
          return;
        }
      }
      const bool tight_next = next != nullptr && next->kind == Kind::op &&
                              (next->text == "[" || next->text == "(" || next->text == "->" ||
                               next->text == "::" || next->text == "{");
      if (tight_next) {
        return;
      }
      if (m_out.size() >= 4 && at(4).kind == Kind::op &&
          (at(4).text == "->" || at(4).text == "::" || at(4).text == "$")) {
        return;
      }
      if (at(2).text == ".") {
        Token joined{Kind::string, at(3).text + at(1).text, at(3).decoded || at(1).decoded};
        replace_top(3, std::move(joined));
      } else if (at(2).text == "^" &&
                 !(next != nullptr && next->kind == Kind::op &&
                   (next->text == "." || next->text == "+" || next->text == "-" ||
                    next->text == "*" || next->text == "/" || next->text == "%" ||
                    next->text == "<<" || next->text == ">>" || next->text == "&"))) {
        Token x{Kind::string, xor_strings(at(3).text, at(1).text), true};
        replace_top(3, std::move(x));
      } else {
        return;
      }
    }
  }

  // A number token as the string PHP makes of it in a concatenation; false for a non-integer.
  static bool as_string(Token& t) {
    if (t.kind == Kind::string) {
      return true;
    }
    const auto value = integer_value(t.text);
    if (!value) {
      return false;
    }
    t = Token{Kind::string, std::to_string(*value), false};
    return true;
  }

  // N + M, N - M and N * M of integers, when `next` binds no tighter than the operator.
  bool reduce_arithmetic(const Token* next) {
    const std::string& op = at(2).text;
    const bool additive = op == "+" || op == "-";
    if (!additive && op != "*") {
      return false;
    }
    if (next != nullptr && next->kind == Kind::op &&
        (next->text == "*" || next->text == "/" || next->text == "%" || next->text == "**" ||
         next->text == "[" || next->text == "(" || (!additive && next->text == "**"))) {
      return false;
    }
    if (m_out.size() >= 4 && at(4).kind == Kind::op &&
        (at(4).text == "*" || at(4).text == "/" || at(4).text == "%" || at(4).text == "-" ||
         at(4).text == "**")) {
      return false;
    }
    const auto a = integer_value(at(3).text);
    const auto b = integer_value(at(1).text);
    if (!a || !b || *a > 1000000 || *b > 1000000 || *a < -1000000 || *b < -1000000) {
      return false;
    }
    const long long r = op == "+" ? *a + *b : op == "-" ? *a - *b : *a * *b;
    replace_top(3, Token{Kind::number, std::to_string(r), false});
    return true;
  }

  void replace_top(std::size_t count, Token t) {
    m_out.resize(m_out.size() - count);
    m_out.push_back(std::move(t));
  }

  // Reductions a closing ")", "]" or "}" makes possible.
  void reduce_closer() {
    while (true) {
      const Token& top = at(1);
      if (top.kind != Kind::op) {
        return;
      }
      if (top.text == ")" && reduce_paren()) {
        continue;
      }
      if ((top.text == "]" || top.text == "}") && m_out.size() >= 4 && at(2).kind == Kind::number &&
          is_op(at(3), top.text == "]" ? "[" : "{") && at(4).kind == Kind::string) {
        // "abc"[1] and the older "abc"{1}: one character of a literal.
        const auto index = integer_value(at(2).text);
        const std::string& text = at(4).text;
        if (index && *index >= 0 && static_cast<std::size_t>(*index) < text.size()) {
          Token c{Kind::string, std::string(1, text[static_cast<std::size_t>(*index)]),
                  at(4).decoded};
          replace_top(4, std::move(c));
          continue;
        }
        return;
      }
      if (top.text == "]" && m_out.size() >= 4 && at(2).kind == Kind::string && is_op(at(3), "[") &&
          at(4).kind == Kind::variable && at(4).text == "GLOBALS" && is_name(at(2).text)) {
        Token v{Kind::variable, at(2).text, false};
        replace_top(4, std::move(v));
        return;
      }
      // ${name}: the variable a constant names, its own name when it is undefined.
      if (top.text == "}" && m_out.size() >= 4 && at(2).kind == Kind::identifier &&
          is_op(at(3), "{") && is_op(at(4), "$") && is_name(at(2).text)) {
        Token v{Kind::variable, at(2).text, false};
        replace_top(4, std::move(v));
        return;
      }
      if (top.text == "}" && m_out.size() >= 4 && at(2).kind == Kind::string && is_op(at(3), "{") &&
          is_op(at(4), "$") && is_name(at(2).text)) {
        Token v{Kind::variable, at(2).text, false};
        replace_top(4, std::move(v));
        return;
      }
      return;
    }
  }

  // ( literal ) and f( literal, ... ) of a function evaluate_call() knows.
  bool reduce_paren() {
    // Walk back over literal arguments separated by commas to the opening parenthesis.
    std::vector<std::string> args;
    std::size_t back = 2;
    bool expect_literal = true;
    while (back <= m_out.size()) {
      const Token& t = at(back);
      if (expect_literal && is_literal(t)) {
        args.push_back(t.text);
        expect_literal = false;
      } else if (!expect_literal && is_op(t, ",")) {
        expect_literal = true;
      } else if (is_op(t, "(") && !expect_literal && args.size() <= k_max_call_args) {
        break;
      } else {
        return false;
      }
      ++back;
    }
    if (back > m_out.size()) {
      return false;
    }
    std::reverse(args.begin(), args.end());
    const std::size_t open = back;  // at(open) is "("
    const bool has_callee = m_out.size() > open;
    const Token* callee = has_callee ? &at(open + 1) : nullptr;
    bool decoded_input = false;
    for (std::size_t i = 2; i < open; ++i) {
      decoded_input = decoded_input || at(i).decoded;
    }
    if (callee != nullptr && callee->kind == Kind::identifier &&
        !is_keyword_before_paren(callee->text)) {
      if (has_callee && m_out.size() > open + 1 &&
          (is_op(at(open + 2), "->") || is_op(at(open + 2), "::") ||
           (at(open + 2).kind == Kind::identifier && at(open + 2).text == "function"))) {
        return false;  // a method or a declaration, not the function
      }
      if (m_budget.spent()) {
        return false;
      }
      auto result = evaluate_call(callee->text, args, m_budget.output_left);
      if (!result) {
        return false;
      }
      if (result->over_limit) {
        m_budget.output_exceeded = true;
        return false;
      }
      if (result->decoded) {
        m_budget.output_left -= std::min(m_budget.output_left, result->value.size());
      }
      replace_top(open + 1, Token{result->number ? Kind::number : Kind::string,
                                  std::move(result->value), result->decoded || decoded_input});
      return true;
    }
    const bool call_or_index =
        callee != nullptr && (callee->kind == Kind::variable || callee->kind == Kind::identifier ||
                              is_op(*callee, ")") || is_op(*callee, "]") || is_op(*callee, "}"));
    if (call_or_index || args.size() != 1) {
      return false;
    }
    Token inner = std::move(at(2));
    replace_top(3, std::move(inner));
    return true;
  }

  Budget& m_budget;
  std::vector<Token> m_out;
};

// Whether the index that opens at `open` ($v[...] or $v{...}) is written: followed by an
// assignment or by a further index that could be.
bool element_written(const std::vector<Token>& t, std::size_t open) {
  const std::size_t close = closing(t, open);
  if (close + 1 >= t.size()) {
    return false;
  }
  const Token& after = t[close + 1];
  return is_op(after, "=") || is_assignment_op(after) || is_op(after, "[") || is_op(after, "{");
}

struct Assignments {
  int literal = 0;
  int other = 0;
  const Token* value = nullptr;
};

// Variables assigned exactly one literal and nothing else in `t`.
std::unordered_map<std::string, const Token*> literal_variables(const std::vector<Token>& t) {
  std::unordered_map<std::string, Assignments> seen;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Kind::variable) {
      continue;
    }
    const Token* prev = i > 0 ? &t[i - 1] : nullptr;
    const Token* next = i + 1 < t.size() ? &t[i + 1] : nullptr;
    if (prev != nullptr && (is_op(*prev, "->") || is_op(*prev, "::"))) {
      continue;
    }
    Assignments& a = seen[t[i].text];
    if (next != nullptr && is_op(*next, "=")) {
      if (i + 3 < t.size() && t[i + 2].kind == Kind::string &&
          (is_op(t[i + 3], ";") ||
           (is_op(t[i + 3], ")") && prev != nullptr && is_op(*prev, "(")))) {
        ++a.literal;
        a.value = &t[i + 2];
      } else {
        ++a.other;
      }
    } else if (next != nullptr && (is_op(*next, "[") || is_op(*next, "{")) &&
               element_written(t, i + 1)) {
      ++a.other;
    } else if ((next != nullptr && is_assignment_op(*next)) ||
               (prev != nullptr &&
                (is_op(*prev, "&") || is_assignment_op(*prev) || is_op(*prev, "$") ||
                 (prev->kind == Kind::identifier &&
                  (prev->text == "as" || prev->text == "global" || prev->text == "static"))))) {
      ++a.other;
    } else if (prev != nullptr && (is_op(*prev, "(") || is_op(*prev, ",")) && i >= 2) {
      // A parameter of a function declaration is assigned by every call.
      for (std::size_t j = i - 1; j > 0 && i - j < 64; --j) {
        if (is_op(t[j], "(")) {
          if (j >= 2 && t[j - 2].kind == Kind::identifier && t[j - 2].text == "function") {
            ++a.other;
          } else if (j >= 1 && t[j - 1].kind == Kind::identifier &&
                     (t[j - 1].text == "function" || t[j - 1].text == "fn" ||
                      t[j - 1].text == "use" || t[j - 1].text == "list")) {
            ++a.other;
          }
          break;
        }
        if (is_op(t[j], ")") || is_op(t[j], ";") || is_op(t[j], "{")) {
          break;
        }
      }
    }
  }
  std::unordered_map<std::string, const Token*> literals;
  for (const auto& [name, a] : seen) {
    if (a.literal == 1 && a.other == 0 && name != "this") {
      literals.emplace(name, a.value);
    }
  }
  return literals;
}

using Elements = std::unordered_map<std::string, Token>;
using Arrays = std::unordered_map<std::string, Elements>;

// The key a literal index names: a number as PHP reads it (0x1 is 1), a string as written.
std::string element_key(const Token& index) {
  if (index.kind == Kind::number) {
    if (const auto n = integer_value(index.text)) {
      return std::to_string(*n);
    }
  }
  return index.text;
}

// The element of a literal array that t[i], a read of $name[literal], gives, or null.
const Token* element_read(const Arrays& arrays, const std::vector<Token>& t, std::size_t i) {
  if (t[i].kind != Kind::variable || i + 3 >= t.size() || !is_op(t[i + 1], "[") ||
      !is_literal(t[i + 2]) || !is_op(t[i + 3], "]")) {
    return nullptr;
  }
  const auto array = arrays.find(t[i].text);
  if (array == arrays.end()) {
    return nullptr;
  }
  const auto element = array->second.find(element_key(t[i + 2]));
  return element == array->second.end() ? nullptr : &element->second;
}

// The elements of the array literal array(...) or [...] that begins at `i` and ends before a
// ";", keyed by their index as text; nullopt unless every key and value is a literal.
std::optional<Elements> array_literal(const std::vector<Token>& t, std::size_t i) {
  if (i + 6 < t.size() && t[i].kind == Kind::identifier && t[i].text == "explode" &&
      is_op(t[i + 1], "(") && t[i + 2].kind == Kind::string && is_op(t[i + 3], ",") &&
      t[i + 4].kind == Kind::string && is_op(t[i + 5], ")") && is_op(t[i + 6], ";") &&
      !t[i + 2].text.empty()) {
    Elements elements;
    const std::string& sep = t[i + 2].text;
    const std::string& text = t[i + 4].text;
    std::size_t from = 0;
    for (long long n = 0;; ++n) {
      const std::size_t at = text.find(sep, from);
      elements[std::to_string(n)] =
          Token{Kind::string, text.substr(from, at - from), t[i + 4].decoded};
      if (at == std::string::npos) {
        break;
      }
      from = at + sep.size();
    }
    return elements;
  }
  std::size_t open = i;
  if (i < t.size() && t[i].kind == Kind::identifier && t[i].text == "array") {
    ++open;
  }
  if (open >= t.size() || !(is_op(t[open], "(") || is_op(t[open], "["))) {
    return std::nullopt;
  }
  const std::string close_text = is_op(t[open], "(") ? ")" : "]";
  Elements elements;
  long long next_index = 0;
  std::size_t j = open + 1;
  while (j < t.size() && !is_op(t[j], close_text)) {
    if (!is_literal(t[j])) {
      return std::nullopt;
    }
    if (j + 2 < t.size() && is_op(t[j + 1], "=>") && is_literal(t[j + 2])) {
      elements[element_key(t[j])] = t[j + 2];
      if (const auto n = integer_value(t[j].text); n && t[j].kind == Kind::number) {
        next_index = *n + 1;
      }
      j += 3;
    } else {
      elements[std::to_string(next_index++)] = t[j];
      j += 1;
    }
    if (j < t.size() && is_op(t[j], ",")) {
      ++j;
    } else if (j < t.size() && !is_op(t[j], close_text)) {
      return std::nullopt;
    }
  }
  if (j + 1 >= t.size() || !is_op(t[j + 1], ";")) {
    return std::nullopt;
  }
  return elements;
}

// Arrays assigned one literal array and never written otherwise.
Arrays literal_arrays(const std::vector<Token>& t) {
  std::unordered_map<std::string, std::pair<int, std::optional<Elements>>> seen;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Kind::variable || is_member(t, i)) {
      continue;
    }
    auto& [writes, elements] = seen[t[i].text];
    if (is_op(t[i + 1], "=")) {
      ++writes;
      elements = array_literal(t, i + 2);
    } else if (is_op(t[i + 1], "[")) {
      if (element_written(t, i + 1)) {
        writes += 2;
      }
    } else if (is_assignment_op(t[i + 1]) ||
               (i > 0 &&
                (is_op(t[i - 1], "&") || (t[i - 1].kind == Kind::identifier &&
                                          (t[i - 1].text == "as" || t[i - 1].text == "global"))))) {
      writes += 2;
    }
  }
  Arrays arrays;
  for (auto& [name, state] : seen) {
    if (state.first == 1 && state.second) {
      arrays.emplace(name, std::move(*state.second));
    }
  }
  return arrays;
}

// The literal name last assigned to the variable called at `i` ($f(...)) in the statements
// just before it, or "": what a dynamic call calls, whatever is assigned to the variable later.
std::string last_assigned_name(const std::vector<Token>& t, std::size_t i) {
  constexpr std::size_t k_reach = 200;
  for (std::size_t j = i; j > 0 && i - j < k_reach; --j) {
    const std::size_t at = j - 1;
    if (t[at].kind == Kind::variable && t[at].text == t[i].text && at + 3 < t.size() &&
        is_op(t[at + 1], "=") && (at == 0 || !is_op(t[at - 1], "->"))) {
      // A literal, or a bare name ($f = passthru;), which PHP before 8 reads as a string.
      if ((t[at + 2].kind == Kind::string || t[at + 2].kind == Kind::identifier) &&
          is_op(t[at + 3], ";") && is_name(t[at + 2].text)) {
        return lower_name(t[at + 2].text);
      }
      return {};
    }
  }
  return {};
}

// Constants defined once with a literal: define("NAME", "value").
std::unordered_map<std::string, Token> literal_constants(const std::vector<Token>& t) {
  std::unordered_map<std::string, std::pair<int, Token>> seen;
  for (std::size_t i = 0; i + 5 < t.size(); ++i) {
    if (t[i].kind == Kind::identifier && t[i].text == "define" && is_op(t[i + 1], "(") &&
        t[i + 2].kind == Kind::string && is_op(t[i + 3], ",") && is_literal(t[i + 4]) &&
        is_op(t[i + 5], ")") && is_name(t[i + 2].text)) {
      auto& entry = seen[lower_name(t[i + 2].text)];
      ++entry.first;
      entry.second = t[i + 4];
    }
  }
  std::unordered_map<std::string, Token> constants;
  for (auto& [name, entry] : seen) {
    if (entry.first == 1) {
      constants.emplace(name, std::move(entry.second));
    }
  }
  return constants;
}

// Replaces the uses of literal constants; false when there was none.
bool substitute_constants(std::vector<Token>& t) {
  const auto constants = literal_constants(t);
  if (constants.empty()) {
    return false;
  }
  bool changed = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Kind::identifier) {
      continue;
    }
    const auto found = constants.find(t[i].text);
    const bool bare = !(i + 1 < t.size() && (is_op(t[i + 1], "(") || is_op(t[i + 1], "::"))) &&
                      !(i > 0 && (is_op(t[i - 1], "->") || is_op(t[i - 1], "::") ||
                                  (t[i - 1].kind == Kind::identifier &&
                                   (t[i - 1].text == "function" || t[i - 1].text == "const" ||
                                    t[i - 1].text == "new" || t[i - 1].text == "class"))));
    if (found != constants.end() && bare) {
      t[i] = found->second;
      changed = true;
    }
  }
  return changed;
}

// Replaces the reads of literal variables and of literal arrays' elements; false when there was
// none.
bool substitute(std::vector<Token>& t) {
  const auto literals = literal_variables(t);
  const auto arrays = literal_arrays(t);
  if (literals.empty() && arrays.empty()) {
    bool any_dynamic = false;
    for (std::size_t i = 0; i + 1 < t.size() && !any_dynamic; ++i) {
      any_dynamic = t[i].kind == Kind::variable && is_op(t[i + 1], "(");
    }
    if (!any_dynamic) {
      return false;
    }
  }
  std::vector<Token> out;
  out.reserve(t.size());
  bool changed = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    const auto found = tok.kind == Kind::variable ? literals.find(tok.text) : literals.end();
    const bool assigned_here = i + 1 < t.size() && is_op(t[i + 1], "=");
    const bool member = is_member(t, i);
    if (tok.kind == Kind::variable && !member && found == literals.end() && i + 3 < t.size() &&
        is_op(t[i + 1], "[") && is_literal(t[i + 2]) && is_op(t[i + 3], "]") &&
        !(i + 4 < t.size() && (is_op(t[i + 4], "=") || is_assignment_op(t[i + 4])))) {
      if (const Token* element = element_read(arrays, t, i)) {
        out.push_back(*element);
        i += 3;
        changed = true;
        continue;
      }
    }
    if (tok.kind == Kind::variable && !member && found == literals.end() && i + 1 < t.size() &&
        is_op(t[i + 1], "(") &&
        !(i > 0 && t[i - 1].kind == Kind::identifier && t[i - 1].text == "new")) {
      const std::string name = last_assigned_name(t, i);
      if (!name.empty()) {
        out.push_back(Token{Kind::identifier, name, false});
        changed = true;
        continue;
      }
    }
    if (found == literals.end() || assigned_here || member) {
      out.push_back(tok);
      continue;
    }
    const Token& value = *found->second;
    changed = true;
    if (!out.empty() && is_op(out.back(), "$") && is_name(value.text)) {
      out.back() = Token{Kind::variable, value.text, false};  // $$name
    } else if (i + 1 < t.size() && is_op(t[i + 1], "(") && is_name(value.text)) {
      out.push_back(Token{Kind::identifier, lower_name(value.text), false});
    } else {
      out.push_back(value);
    }
  }
  t = std::move(out);
  return changed;
}

bool is_word(const Token& t) {
  return t.kind == Kind::identifier || t.kind == Kind::number;
}

}  // namespace

// The end of the right-hand side that begins at `b`: the ";" or "," at its depth, or the bracket
// that closes around it.
std::size_t expression_end(const std::vector<Token>& t, std::size_t b) {
  int depth = 0;
  for (std::size_t i = b; i < t.size(); ++i) {
    if (t[i].kind != Kind::op) {
      continue;
    }
    const std::string& x = t[i].text;
    if (x == "(" || x == "[" || x == "{") {
      ++depth;
    } else if (x == ")" || x == "]" || x == "}") {
      if (--depth < 0) {
        return i;
      }
    } else if ((x == ";" || x == ",") && depth == 0) {
      return i;
    }
  }
  return t.size();
}

// Values followed in the order of the code: each assignment of what folds to a literal sets the
// variable's value until it is assigned again, and the reads in between take it. This finds
// names built over several statements ($_ = "sser"; $_ = "a" . $_ . "t"; $_(...)), which the
// single-assignment substitution cannot. Branches and loops are not followed: the value of the
// text before is taken.
std::vector<Token> propagate(std::vector<Token> t, Folder& folder) {
  std::unordered_map<std::string, Token> values;
  Arrays arrays;
  std::vector<Token> out;
  out.reserve(t.size());
  // Each token is read once, so it moves to the output.
  auto read = [&](std::size_t& i) {
    Token& tok = t[i];
    const bool member = is_member(t, i);
    if (tok.kind != Kind::variable || member) {
      out.push_back(std::move(tok));
      return;
    }
    if (const Token* element = element_read(arrays, t, i)) {
      out.push_back(*element);
      i += 3;
      return;
    }
    const auto v = values.find(tok.text);
    if (v == values.end()) {
      out.push_back(std::move(tok));
    } else if (!out.empty() && is_op(out.back(), "$") && is_name(v->second.text)) {
      out.back() = Token{Kind::variable, v->second.text, false};  // $$name
    } else if (i + 1 < t.size() && is_op(t[i + 1], "(") && is_name(v->second.text)) {
      out.push_back(Token{Kind::identifier, lower_name(v->second.text), false});
    } else {
      out.push_back(v->second);
    }
  };
  // The variables assigned within each open block: after the block their value is unknown,
  // since the block may not have run.
  std::vector<std::vector<std::string>> blocks;
  int parens = 0;
  auto forget = [&](const std::string& name) {
    values.erase(name);
    arrays.erase(name);
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind == Kind::identifier && (tok.text == "function" || tok.text == "fn")) {
      values.clear();  // a function's body has variables of its own
      arrays.clear();
    }
    if (is_op(tok, "{")) {
      blocks.emplace_back();
    } else if (is_op(tok, "}") && !blocks.empty()) {
      for (const std::string& name : blocks.back()) {
        forget(name);
      }
      blocks.pop_back();
    }
    const bool member = is_member(t, i);
    const bool assigned = tok.kind == Kind::variable && !member && i + 1 < t.size() &&
                          (is_op(t[i + 1], "=") || is_op(t[i + 1], ".="));
    if (assigned && !blocks.empty()) {
      blocks.back().push_back(tok.text);
    }
    if (is_op(tok, "(")) {
      ++parens;
    } else if (is_op(tok, ")") && parens > 0) {
      --parens;
    }
    // if (...) $x = ...; else $x = ...;: a branch without braces; for ($i = 0; ...): a loop.
    const bool branch =
        assigned && (parens > 0 || (i > 0 && (is_op(t[i - 1], ")") || is_ident(t[i - 1], "else") ||
                                              is_op(t[i - 1], ":"))));
    if (!assigned) {
      if (tok.kind == Kind::variable && !member && i + 1 < t.size() &&
          (is_assignment_op(t[i + 1]) || (is_op(t[i + 1], "[") && element_written(t, i + 1)) ||
           (i > 0 && (is_op(t[i - 1], "&") || is_assignment_op(t[i - 1]))))) {
        values.erase(tok.text);
        arrays.erase(tok.text);
        out.push_back(tok);
        continue;
      }
      read(i);
      continue;
    }
    const bool append = is_op(t[i + 1], ".=");
    const std::size_t end = expression_end(t, i + 2);
    std::vector<Token> rhs;
    std::swap(rhs, out);
    for (std::size_t j = i + 2; j < end; ++j) {
      read(j);
    }
    std::swap(rhs, out);
    rhs = folder.fold(std::move(rhs));
    out.push_back(tok);
    out.push_back(t[i + 1]);
    const bool literal = rhs.size() == 1 && is_literal(rhs[0]) && !branch;
    if (branch) {
      forget(tok.text);
    } else if (literal && append) {
      const auto v = values.find(tok.text);
      if (v != values.end() && v->second.kind == Kind::string && rhs[0].kind == Kind::string) {
        v->second.text += rhs[0].text;
      } else {
        values.erase(tok.text);
      }
    } else if (literal) {
      values[tok.text] = rhs[0];
      arrays.erase(tok.text);
    } else {
      values.erase(tok.text);
      std::vector<Token> probe = rhs;
      probe.push_back(Token{Kind::op, ";", false});
      if (auto elements = array_literal(probe, 0); elements && !append) {
        arrays[tok.text] = std::move(*elements);
      } else {
        arrays.erase(tok.text);
      }
    }
    for (Token& r : rhs) {
      out.push_back(std::move(r));
    }
    i = end - 1;
  }
  return out;
}

std::vector<Token> normalise(std::vector<Token> tokens, Budget& budget) {
  Folder folder(budget);
  tokens = folder.fold(std::move(tokens));
  tokens = folder.fold(propagate(std::move(tokens), folder));
  for (int round = 0; round < k_substitution_rounds && !budget.spent(); ++round) {
    const bool constants = substitute_constants(tokens);
    if (!substitute(tokens) && !constants) {
      break;
    }
    tokens = folder.fold(std::move(tokens));
  }
  return tokens;
}

std::string canonical_text(const std::vector<Token>& tokens) {
  std::string out;
  const Token* prev = nullptr;
  for (const Token& t : tokens) {
    if (prev != nullptr && is_word(*prev) && is_word(t)) {
      out += ' ';
    }
    switch (t.kind) {
      case Kind::identifier:
      case Kind::number:
      case Kind::op:
        out += t.text;
        break;
      case Kind::variable:
        out += '$';
        out += t.text;
        break;
      case Kind::string:
        out += '"';
        for (char c : t.text) {
          if (c == '"' || c == '\\') {
            out += '\\';
          }
          out += c;
        }
        out += '"';
        break;
    }
    prev = &t;
  }
  return out;
}

}  // namespace php
