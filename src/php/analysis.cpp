#include "php/analysis.hpp"

#include "php/decode.hpp"
#include "php/names.hpp"
#include "php/normaliser.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace php {

namespace {

// A decoded literal shorter than this is a name or a word, not code worth a layer.
constexpr std::size_t k_min_layer_size = 12;

// A literal of only base64 characters this long is decoded even when no visible call decodes
// it: shells keep their payloads so and decode them through a name built at run time.
constexpr std::size_t k_min_hidden_payload = 100;

bool is_base64_text(std::string_view s) {
  if (s.size() < k_min_hidden_payload) {
    return false;
  }
  std::size_t line_ends = 0;
  for (char c : s) {
    line_ends += c == '\n' || c == '\r';
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=' || c == '\n' || c == '\r';
    if (!ok) {
      return false;
    }
  }
  return s.size() - line_ends >= k_min_hidden_payload;
}

// Whether `s` reads as text rather than binary (an image, compressed bytes): the payloads that
// are code are text.
bool looks_like_text(std::string_view s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 4096);
  std::size_t binary = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      ++binary;
    }
  }
  return binary * 20 <= n;
}

bool names_code_runner(const Token& t) {
  return t.kind == Kind::identifier && names::among(t.text, names::k_code_sinks);
}

// The literals of `tokens` that are code to analyse as a layer of their own.
std::vector<const Token*> code_literals(const std::vector<Token>& tokens) {
  std::vector<const Token*> found;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Kind::string || t.text.size() < k_min_layer_size) {
      continue;
    }
    const bool run =
        (i >= 2 && is_op(tokens[i - 1], "(") && names_code_runner(tokens[i - 2])) ||
        // preg_replace("/.../e", CODE, ...) runs its replacement
        (i >= 4 && is_op(tokens[i - 1], ",") && tokens[i - 2].kind == Kind::string &&
         is_op(tokens[i - 3], "(") && tokens[i - 4].kind == Kind::identifier &&
         tokens[i - 4].text == "preg_replace") ||
        (i >= 4 && is_op(tokens[i - 1], ",") && is_op(tokens[i - 3], "(") &&
         tokens[i - 4].kind == Kind::identifier && tokens[i - 4].text == "create_function");
    const bool holds_code = t.text.find("<?php") != std::string::npos ||
                            t.text.find("eval(") != std::string::npos ||
                            t.text.find("assert(") != std::string::npos;
    if ((t.decoded || run || holds_code) && looks_like_text(t.text)) {
      found.push_back(&t);
    }
  }
  return found;
}

// Whether `tokens` hold anything a behaviour rule starts from: request data (or a way to name
// it: $$x, ${...}, $GLOBALS), a decoding function, code evaluation, commands, another server, a
// dynamic call, or a literal that is a script, a shell's path or a long encoded payload.
bool worth_normalising(const std::vector<Token>& tokens) {
  static const std::unordered_set<std::string_view> k_names = [] {
    std::unordered_set<std::string_view> all;
    all.insert(names::k_code_sinks.begin(), names::k_code_sinks.end());
    all.insert(names::k_command_sinks.begin(), names::k_command_sinks.end());
    all.insert(names::k_decoders.begin(), names::k_decoders.end());
    all.insert(names::k_connections.begin(), names::k_connections.end());
    all.insert(names::k_openers.begin(), names::k_openers.end());
    for (std::string_view name :
         {"preg_replace", "preg_filter", "mb_ereg_replace", "mb_eregi_replace", "copy",
          "file_put_contents", "getallheaders", "apache_request_headers", "getenv", "extract",
          "mail", "function_exists", "is_callable", "reflectionfunction", "com", "symlink"}) {
      all.insert(name);
    }
    return all;
  }();
  static constexpr std::array<std::string_view, 10> k_literal_marks = {
      "<?php",       "eval(",         "assert(", "/bin/",       "cmd.exe",
      "/etc/passwd", ".bash_history", "wscript", "php://input", "HTTP_"};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case Kind::variable:
        if (t.text.starts_with('_') || t.text == "GLOBALS" || t.text.starts_with("HTTP_") ||
            (i + 1 < tokens.size() && is_op(tokens[i + 1], "("))) {
          return true;
        }
        break;
      case Kind::identifier:
        if (k_names.contains(t.text)) {
          return true;
        }
        break;
      case Kind::op:
        if (t.text == "$" ||
            (t.text == "]" && i + 1 < tokens.size() && is_op(tokens[i + 1], "("))) {
          return true;
        }
        break;
      case Kind::string:
        if (is_base64_text(t.text)) {
          return true;
        }
        for (std::string_view mark : k_literal_marks) {
          if (t.text.find(mark) != std::string::npos) {
            return true;
          }
        }
        break;
      case Kind::number:
        break;
    }
  }
  return false;
}

}  // namespace

bool is_php(std::string_view extension, std::string_view data) {
  static constexpr std::array<std::string_view, 10> k_extensions = {
      ".php", ".php3", ".php4", ".php5", ".php7", ".php8", ".phtml", ".pht", ".phps", ".inc"};
  if (std::find(k_extensions.begin(), k_extensions.end(), extension) != k_extensions.end()) {
    return true;
  }
  return holds_php_tag(data);
}

// Whether code still runs a decoding call that the budget stopped short of: eval(base64_decode(
// with the literal left undecoded.
bool runs_undecoded_payload(std::string_view canonical) {
  static constexpr std::array<std::string_view, 3> k_runners = {"eval(", "assert(",
                                                                "create_function("};
  static constexpr std::array<std::string_view, 6> k_decoding = {
      "base64_decode(", "gzinflate(", "gzuncompress(", "gzdecode(", "str_rot13(", "hex2bin("};
  for (std::string_view runner : k_runners) {
    for (std::size_t at = canonical.find(runner); at != std::string_view::npos;
         at = canonical.find(runner, at + 1)) {
      const std::string_view rest = canonical.substr(at + runner.size());
      for (std::string_view decoding : k_decoding) {
        if (rest.starts_with(decoding)) {
          return true;
        }
      }
    }
  }
  return false;
}

Analysis analyse(std::string_view data, const Limits& limits) {
  Analysis analysis;
  Budget budget{limits.decoded_bytes, std::chrono::steady_clock::now() + limits.time};
  std::unordered_set<std::size_t> seen;

  std::function<void(std::string_view, Start, int)> layer = [&](std::string_view code, Start start,
                                                                int depth) {
    Layer l;
    l.depth = depth;
    if (depth > 0) {
      l.source = std::string(code);
    } else {
      l.file = code;
    }
    l.tokens = tokenize(code, start);
    // Code that reads no request, decodes nothing, runs no code and calls no name it computed
    // gives no rule anything to follow: most of an application's files. It stays as written.
    if (depth == 0 && !worth_normalising(l.tokens)) {
      l.inert = true;
      analysis.layers.push_back(std::move(l));
      return;
    }
    l.tokens = normalise(std::move(l.tokens), budget);
    analysis.layers.push_back(std::move(l));
    const std::size_t index = analysis.layers.size() - 1;
    // Each code literal is one layer further down.
    std::vector<std::string> children;
    for (const Token* t : code_literals(analysis.layers[index].tokens)) {
      if (seen.insert(std::hash<std::string>{}(t->text)).second) {
        children.push_back(t->text);
      }
    }
    for (const Token& t : analysis.layers[index].tokens) {
      if (t.kind != Kind::string || !is_base64_text(t.text) || budget.output_left < t.text.size()) {
        continue;
      }
      std::string decoded = base64_decode(t.text);
      if (decoded.starts_with("\x7f"
                              "ELF") ||
          (decoded.starts_with("MZ") &&
           (decoded.find("This program cannot be run") != std::string::npos ||
            decoded.substr(0, 1024).find(std::string("PE\0\0", 4)) != std::string::npos))) {
        analysis.executable_payload = true;
        continue;
      }
      if (!looks_like_text(decoded)) {
        // Compressed before it was encoded, most often.
        for (const char* inflater : {"gzinflate", "gzuncompress", "gzdecode"}) {
          auto inflated = evaluate_call(inflater, {decoded}, budget.output_left);
          if (inflated && !inflated->over_limit && looks_like_text(inflated->value) &&
              !inflated->value.empty()) {
            decoded = std::move(inflated->value);
            break;
          }
        }
      }
      if (!looks_like_text(decoded) || !seen.insert(std::hash<std::string>{}(decoded)).second) {
        continue;
      }
      budget.output_left -= decoded.size();
      children.push_back(std::move(decoded));
    }
    for (const std::string& child : children) {
      if (child.empty()) {
        continue;
      }
      if (depth + 1 > limits.layers) {
        analysis.over_budget = "layers";
        return;
      }
      if (budget.out_of_time()) {
        return;
      }
      layer(child, holds_php_tag(child.substr(0, 256)) ? Start::html : Start::code, depth + 1);
    }
  };
  layer(data, Start::html, 0);
  if (analysis.over_budget.empty()) {
    // The file itself may carry large literals; running out inside decoded code, or on a
    // payload the code runs, is what tells.
    const bool decoding = analysis.layers.size() > 1 ||
                          ((budget.output_exceeded || budget.time_exceeded) &&
                           runs_undecoded_payload(canonical_text(analysis.layers.front().tokens)));
    if (budget.output_exceeded && decoding) {
      analysis.over_budget = "output";
    } else if (budget.time_exceeded && decoding) {
      analysis.over_budget = "time";
    }
  }
  return analysis;
}

}  // namespace php
