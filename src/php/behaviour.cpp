#include "php/behaviour.hpp"

#include "php/names.hpp"

#include "lib/exec.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace php {

namespace {

using Tokens = std::vector<Token>;

// How many tokens after its assignment request data kept in a variable still counts as flowing
// from it: a few statements, the reach of a shell's own code rather than an application's.
constexpr std::size_t k_flow_reach = 160;

using names::among;
using names::k_code_sinks;
using names::k_command_sinks;
using names::k_connections;
using names::k_decoders;
using names::k_openers;

constexpr std::array<std::string_view, 9> k_request_arrays = {
    "_GET",          "_POST",          "_REQUEST",        "_COOKIE", "_FILES", "HTTP_RAW_POST_DATA",
    "HTTP_GET_VARS", "HTTP_POST_VARS", "HTTP_COOKIE_VARS"};

constexpr std::array<std::string_view, 4> k_includes = {"include", "include_once", "require",
                                                        "require_once"};

// Functions whose name, given as a string callback, runs code or commands.
constexpr std::array<std::string_view, 12> k_dangerous_callbacks = {
    "assert",     "system",          "exec",         "passthru", "shell_exec", "popen", "proc_open",
    "pcntl_exec", "create_function", "preg_replace", "eval",     "include"};

enum class Sink { none, code, command };

// Calls whose result tells something of their argument without being it.
constexpr std::array<std::string_view, 16> k_value_blind_calls = {
    "isset",      "empty",    "intval",           "floatval",  "absint",   "count",
    "is_numeric", "in_array", "array_key_exists", "strlen",    "is_array", "is_string",
    "md5",        "sha1",     "boolval",          "filter_var"};

constexpr std::array<std::string_view, 6> k_number_casts = {"int",     "integer", "bool",
                                                            "boolean", "float",   "double"};

struct Callback {
  std::string_view name;
  int position;  // which argument is the callable; -1 for the last
};

constexpr std::array<Callback, 37> k_callbacks = {{
    {"array_udiff_assoc", -1},
    {"array_udiff_uassoc", -1},
    {"array_uintersect_assoc", -1},
    {"array_uintersect_uassoc", -1},
    {"array_diff_ukey", -1},
    {"filter_var_array", 1},
    {"filter_input_array", 2},
    {"session_set_save_handler", 0},
    {"array_map", 0},
    {"call_user_func", 0},
    {"call_user_func_array", 0},
    {"register_shutdown_function", 0},
    {"register_tick_function", 0},
    {"forward_static_call", 0},
    {"forward_static_call_array", 0},
    {"ob_start", 0},
    {"set_error_handler", 0},
    {"set_exception_handler", 0},
    {"spl_autoload_register", 0},
    {"header_register_callback", 0},
    {"array_filter", 1},
    {"array_walk", 1},
    {"array_walk_recursive", 1},
    {"array_reduce", 1},
    {"usort", 1},
    {"uasort", 1},
    {"uksort", 1},
    {"preg_replace_callback", 1},
    {"mb_ereg_replace_callback", 1},
    {"iterator_apply", 1},
    {"array_diff_uassoc", -1},
    {"array_intersect_ukey", -1},
    {"array_intersect_uassoc", -1},
    {"array_udiff", -1},
    {"array_uintersect", -1},
    {"filter_var", 2},
    {"filter_input", 3},
}};

const Callback* find_callback(std::string_view name) {
  for (const Callback& c : k_callbacks) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// The arguments between the parenthesis at `open` and its match, as [begin, end) ranges.
std::vector<std::pair<std::size_t, std::size_t>> arguments(const Tokens& t, std::size_t open) {
  std::vector<std::pair<std::size_t, std::size_t>> args;
  const std::size_t close = closing(t, open);
  std::size_t begin = open + 1;
  int depth = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (t[i].kind == Kind::op) {
      const std::string& s = t[i].text;
      if (s == "(" || s == "[" || s == "{") {
        ++depth;
      } else if (s == ")" || s == "]" || s == "}") {
        --depth;
      } else if (s == "," && depth == 0) {
        args.emplace_back(begin, i);
        begin = i + 1;
      }
    }
  }
  if (begin < close) {
    args.emplace_back(begin, close);
  }
  return args;
}

// Where the data a flow follows comes from.
enum class Origin {
  request,  // the HTTP request: its arrays, headers, body
  remote,   // another server: a URL read, a socket
  decoded,  // a decoding call (base64_decode(), gzinflate(), ...) of anything
};

bool is_remote_url(const Token& t) {
  return t.kind == Kind::string && (t.text.starts_with("http://") ||
                                    t.text.starts_with("https://") || t.text.starts_with("ftp://"));
}

class Flows {
 public:
  Flows(const Tokens& t, Origin origin) : m_t(t), m_origin(origin) {
    if (origin == Origin::request) {
      find_registered_globals();
    }
    // Most of an application's files hold no data of an origin (no URL read, no socket): then
    // nothing flows, and nothing need be followed.
    for (std::size_t i = 0; i < m_t.size() && !m_any; ++i) {
      m_any = source_at(i);
    }
    if (m_any) {
      find_tainted();
    }
  }

  // Whether the token at `i` begins data of the flows' origin.
  bool source_at(std::size_t i) const {
    if (m_origin == Origin::remote) {
      return remote_source_at(i);
    }
    if (m_origin == Origin::decoded) {
      return m_t[i].kind == Kind::identifier && among(m_t[i].text, k_decoders) &&
             m_t[i].text != "pack" && i + 1 < m_t.size() && is_op(m_t[i + 1], "(");
    }
    const Token& tok = m_t[i];
    if (tok.kind == Kind::variable) {
      if (among(tok.text, k_request_arrays)) {
        return true;
      }
      if (tok.text == "_SERVER") {
        // The request's headers and query, or the whole array (array_values($_SERVER)).
        if (!(i + 1 < m_t.size() && is_op(m_t[i + 1], "["))) {
          return true;
        }
        if (i + 2 < m_t.size() && m_t[i + 2].kind == Kind::string) {
          const std::string& key = m_t[i + 2].text;
          return (key.starts_with("HTTP_") && key != "HTTP_HOST") || key == "QUERY_STRING" ||
                 key == "REQUEST_URI" || key == "PATH_INFO";
        }
        return false;
      }
      return m_globals.contains(tok.text) && !(i + 1 < m_t.size() && is_op(m_t[i + 1], "=")) &&
             !is_parameter_at(tok.text, i);
    }
    if (tok.kind == Kind::identifier &&
        (tok.text == "getallheaders" || tok.text == "apache_request_headers")) {
      return i + 1 < m_t.size() && is_op(m_t[i + 1], "(");
    }
    if (tok.kind == Kind::identifier && tok.text == "getenv" && i + 2 < m_t.size() &&
        is_op(m_t[i + 1], "(") && m_t[i + 2].kind == Kind::string &&
        m_t[i + 2].text.starts_with("HTTP_")) {
      return true;
    }
    return tok.kind == Kind::string && tok.text == "php://input";
  }

  // A read of another server: a URL opened by the file functions, curl, or a socket.
  bool remote_source_at(std::size_t i) const {
    const Token& tok = m_t[i];
    if (tok.kind != Kind::identifier || i + 1 >= m_t.size() || !is_op(m_t[i + 1], "(")) {
      return false;
    }
    if (among(tok.text, k_connections)) {
      return true;
    }
    return among(tok.text, k_openers) && i + 2 < m_t.size() && is_remote_url(m_t[i + 2]);
  }

  // Whether the token at `i` is request data, or a variable assigned request data shortly
  // before: a flow through one assignment, within a few statements.
  bool tainted_at(std::size_t i) const {
    if (source_at(i)) {
      return true;
    }
    if (m_t[i].kind == Kind::identifier && i > 0 && is_op(m_t[i - 1], "->") &&
        m_tainted_properties.contains(m_t[i].text) &&
        !(i + 1 < m_t.size() && is_op(m_t[i + 1], "("))) {
      return true;
    }
    if (m_t[i].kind != Kind::variable || is_member(m_t, i)) {
      return false;
    }
    const auto found = m_tainted.find(m_t[i].text);
    if (found == m_tainted.end()) {
      return false;
    }
    for (std::size_t at : found->second) {
      if (at < i && i - at <= k_flow_reach) {
        return true;
      }
    }
    return false;
  }

  bool range_tainted(std::size_t b, std::size_t e) const {
    if (!m_any) {
      return false;
    }
    for (std::size_t i = b; i < e && i < m_t.size(); ++i) {
      if (tainted_at(i)) {
        return true;
      }
    }
    return false;
  }

  // Whether the value of the expression in [b, e) carries request data: what is only an index
  // ($list[$_GET['i']]), a cast to a number, or the argument of a test or a number conversion
  // does not.
  bool value_tainted(std::size_t b, std::size_t e) const {
    // Per open bracket, whether what it holds is not the value: one bit a level, as deep as
    // 64 levels (deeper ones count as the value).
    std::uint64_t blind = 0;
    int depth = 0;
    auto blind_here = [&] {
      return depth > 0 && depth <= 64 && ((blind >> (depth - 1)) & 1U) != 0;
    };
    for (std::size_t i = b; i < e && i < m_t.size(); ++i) {
      const Token& x = m_t[i];
      if (x.kind == Kind::op) {
        const char c = x.text.size() == 1 ? x.text[0] : '\0';
        if (c == '[' || c == '{' || c == '(') {
          bool hides = c != '(';
          if (c == '(') {
            // A test, or a method: what an object makes of its arguments (a container's
            // service, a router's handler) is not the request's data itself.
            hides = (i > 0 && m_t[i - 1].kind == Kind::identifier &&
                     (among(m_t[i - 1].text, k_value_blind_calls) ||
                      (i > 1 && (is_op(m_t[i - 2], "->") || is_op(m_t[i - 2], "::"))))) ||
                    blind_here();
          }
          ++depth;
          if (depth <= 64) {
            blind = hides ? blind | (std::uint64_t{1} << (depth - 1))
                          : blind & ~(std::uint64_t{1} << (depth - 1));
          }
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
          --depth;
        }
        continue;
      }
      if (x.kind == Kind::identifier && i >= 1 && i + 1 < m_t.size() && is_op(m_t[i - 1], "(") &&
          is_op(m_t[i + 1], ")") && among(x.text, k_number_casts)) {
        i += 2;  // (int) $x: skip the cast and what it converts
        continue;
      }
      if (!blind_here() && tainted_at(i)) {
        return true;
      }
    }
    return false;
  }

  bool range_decoded(std::size_t b, std::size_t e) const {
    for (std::size_t i = b; i < e && i < m_t.size(); ++i) {
      if (m_t[i].kind == Kind::string && m_t[i].decoded && m_t[i].text.size() >= 8) {
        return true;
      }
    }
    return false;
  }

 private:
  // Variables a shell takes from the request without assigning them, as register_globals or
  // extract() of a request array made them: a variable never assigned in the code whose name is
  // a key the code reads from the request ($_GET["cmd"] ... system($cmd)).
  void find_registered_globals() {
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> assigned;
    bool extracted = false;
    for (std::size_t i = 0; i + 2 < m_t.size(); ++i) {
      const Token& x = m_t[i];
      if (x.kind == Kind::variable && among(x.text, k_request_arrays) && is_op(m_t[i + 1], "[") &&
          m_t[i + 2].kind == Kind::string) {
        keys.insert(m_t[i + 2].text);
      }
      if (x.kind == Kind::variable && (is_op(m_t[i + 1], "=") || is_assignment_op(m_t[i + 1]))) {
        assigned.insert(x.text);
      }
      if (x.kind == Kind::variable && i > 0 &&
          (is_op(m_t[i - 1], "&") || is_ident(m_t[i - 1], "as") || is_ident(m_t[i - 1], "global") ||
           is_op(m_t[i - 1], "=>"))) {
        assigned.insert(x.text);  // loop variables, references: set by the code
      }
      if ((is_ident(x, "function") || is_ident(x, "fn")) && i + 1 < m_t.size()) {
        // Parameters are set by each call, within the function's body.
        std::size_t open = i + 1;
        while (open < m_t.size() && !is_op(m_t[open], "(") && open < i + 3) {
          ++open;
        }
        const std::size_t close = open < m_t.size() ? closing(m_t, open) : open;
        Scope scope{close,
                    close < m_t.size() && close + 1 < m_t.size() && is_op(m_t[close + 1], "{")
                        ? closing(m_t, close + 1)
                        : close,
                    {}};
        for (std::size_t j = open; j < close; ++j) {
          if (m_t[j].kind == Kind::variable) {
            scope.params.insert(m_t[j].text);
          }
        }
        m_scopes.push_back(std::move(scope));
      }
      if (is_ident(x, "extract") && is_op(m_t[i + 1], "(") && m_t[i + 2].kind == Kind::variable &&
          among(m_t[i + 2].text, k_request_arrays)) {
        extracted = true;
      }
    }
    for (const std::string& key : keys) {
      if (!assigned.contains(key)) {
        m_globals.insert(key);
      }
    }
    if (extracted) {
      for (const Token& x : m_t) {
        if (x.kind == Kind::variable && !assigned.contains(x.text) && x.text != "this" &&
            !x.text.starts_with("_")) {
          m_globals.insert(x.text);
        }
      }
    }
  }

  struct Scope {
    std::size_t begin;
    std::size_t end;
    std::unordered_set<std::string> params;
  };

  bool is_parameter_at(const std::string& name, std::size_t i) const {
    for (const Scope& s : m_scopes) {
      if (i > s.begin && i < s.end && s.params.contains(name)) {
        return true;
      }
    }
    return false;
  }

  // Variables assigned an expression that holds request data (or a variable that does).
  void find_tainted() {
    // A second pass finds assignments from variables tainted further down; none is needed
    // when the first tainted nothing.
    for (int pass = 0;
         pass < 2 && (pass == 0 || !m_tainted.empty() || !m_tainted_properties.empty()); ++pass) {
      for (std::size_t i = 0; i + 1 < m_t.size(); ++i) {
        // foreach ($list as $k => $v): the loop's value carries what the list carries.
        if (is_ident(m_t[i], "foreach") && is_op(m_t[i + 1], "(")) {
          const std::size_t close = closing(m_t, i + 1);
          std::size_t as = i + 2;
          while (as < close && !is_ident(m_t[as], "as")) {
            ++as;
          }
          if (as < close && value_tainted(i + 2, as)) {
            // The values, not the keys: a key picks among what the code has.
            std::size_t from = as + 1;
            for (std::size_t j = as + 1; j < close; ++j) {
              if (is_op(m_t[j], "=>")) {
                from = j + 1;
              }
            }
            for (std::size_t j = from; j < close; ++j) {
              if (m_t[j].kind == Kind::variable) {
                auto& at = m_tainted[m_t[j].text];
                if (std::find(at.begin(), at.end(), j) == at.end()) {
                  at.push_back(j);
                }
              }
            }
          }
          continue;
        }
        const bool property = m_t[i].kind == Kind::identifier && i > 0 && is_op(m_t[i - 1], "->");
        if (!(m_t[i].kind == Kind::variable || property) ||
            !(is_op(m_t[i + 1], "=") || is_op(m_t[i + 1], ".="))) {
          continue;
        }
        if (!property && is_member(m_t, i)) {
          continue;
        }
        std::size_t e = i + 2;
        int depth = 0;
        for (; e < m_t.size(); ++e) {
          const Token& x = m_t[e];
          if (x.kind == Kind::op) {
            if (x.text == "(" || x.text == "[" || x.text == "{") {
              ++depth;
            } else if (x.text == ")" || x.text == "]" || x.text == "}") {
              if (--depth < 0) {
                break;
              }
            } else if (x.text == ";" && depth == 0) {
              break;
            }
          }
        }
        if (property && value_tainted(i + 2, e)) {
          // An object's property keeps request data wherever the object goes.
          m_tainted_properties.insert(m_t[i].text);
        } else if (value_tainted(i + 2, e)) {
          auto& at = m_tainted[m_t[i].text];
          if (std::find(at.begin(), at.end(), i) == at.end()) {
            at.push_back(i);
          }
        }
      }
    }
  }

  const Tokens& m_t;
  Origin m_origin;
  bool m_any = false;  // whether the layer holds any data of this origin
  std::unordered_map<std::string, std::vector<std::size_t>> m_tainted;  // where assigned
  std::unordered_set<std::string> m_tainted_properties;
  std::unordered_set<std::string> m_globals;  // request data without an assignment
  std::vector<Scope> m_scopes;                // functions and their parameters
};

// Whether assert()'s arguments are an assertion (a test or a comparison), not code to run.
bool is_assertion(const Tokens& t, const std::vector<std::pair<std::size_t, std::size_t>>& args) {
  if (args.empty()) {
    return false;
  }
  const auto [b, e] = args[0];
  if (t[b].kind == Kind::identifier &&
      (t[b].text.starts_with("is_") || among(t[b].text, k_value_blind_calls))) {
    return true;
  }
  int depth = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (t[i].kind != Kind::op) {
      continue;
    }
    const std::string& x = t[i].text;
    if (x == "(" || x == "[") {
      ++depth;
    } else if (x == ")" || x == "]") {
      --depth;
    } else if (depth == 0 &&
               (x == "==" || x == "===" || x == "!=" || x == "!==" || x == "<" || x == ">" ||
                x == "<=" || x == ">=" || x == "!" || x == "&&" || x == "||")) {
      return true;
    }
  }
  return false;
}

// preg_replace()'s pattern literal with the e modifier.
bool has_eval_modifier(const Token& pattern) {
  if (pattern.kind != Kind::string || pattern.text.size() < 3) {
    return false;
  }
  const char first = pattern.text[0];
  const char delimiter = first == '(' ? ')' : first == '{' ? '}' : first == '[' ? ']' : first;
  const std::size_t last = pattern.text.rfind(delimiter);
  if (last == 0 || last == std::string::npos) {
    return false;
  }
  return pattern.text.find('e', last + 1) != std::string::npos;
}

// Whether preg_replace()'s replacement `arg`, evaluated under the e modifier, is more than a
// literal: a computed expression, or literal code that itself evaluates.
bool replacement_runs_code(const Tokens& t, const std::pair<std::size_t, std::size_t>& arg) {
  const auto [b, e] = arg;
  if (e == b + 1 && t[b].kind == Kind::string) {
    const std::string& code = t[b].text;
    return code.find("eval(") != std::string::npos || code.find("assert(") != std::string::npos ||
           code.find("base64_decode(") != std::string::npos ||
           code.find("$_POST") != std::string::npos || code.find("$_GET") != std::string::npos ||
           code.find("$_REQUEST") != std::string::npos;
  }
  for (std::size_t i = b; i < e; ++i) {
    if (t[i].kind == Kind::variable || t[i].kind == Kind::identifier) {
      return true;
    }
  }
  return false;
}

bool callable_position_matches(const Flows& flows, const Tokens& t,
                               const std::vector<std::pair<std::size_t, std::size_t>>& args,
                               const Callback& cb) {
  bool data = false;
  bool dangerous_name = false;
  for (const auto& [b, e] : args) {
    data = data || flows.range_tainted(b, e);
    for (std::size_t i = b; i < e; ++i) {
      // A name as a string, or bare: an undefined constant that PHP before 8 reads as its name.
      const bool bare = t[i].kind == Kind::identifier && e == b + 1;
      if ((t[i].kind == Kind::string || bare) && among(t[i].text, k_dangerous_callbacks)) {
        dangerous_name = true;
      }
    }
  }
  if (dangerous_name && data) {
    return true;
  }
  if (args.empty()) {
    return false;
  }
  const std::size_t position =
      cb.position < 0 ? args.size() - 1 : static_cast<std::size_t>(cb.position);
  if (position >= args.size()) {
    return false;
  }
  const auto& [b, e] = args[position];
  return flows.range_tainted(b, e) && args.size() > 1;
}

// A named function declared at `i` ("function" NAME ( PARAMS ) { BODY }): its name, its
// parameters and its body's tokens [body_begin, body_end).
struct FunctionDecl {
  std::string name;
  std::unordered_set<std::string> params;
  std::size_t body_begin = 0;
  std::size_t body_end = 0;
};

std::optional<FunctionDecl> function_at(const Tokens& t, std::size_t i) {
  if (i + 3 >= t.size() || !is_ident(t[i], "function") || t[i + 1].kind != Kind::identifier ||
      !is_op(t[i + 2], "(")) {
    return std::nullopt;
  }
  const std::size_t params_end = closing(t, i + 2);
  if (params_end + 1 >= t.size() || !is_op(t[params_end + 1], "{")) {
    return std::nullopt;
  }
  FunctionDecl f{t[i + 1].text, {}, params_end + 2, closing(t, params_end + 1)};
  for (std::size_t j = i + 3; j < params_end; ++j) {
    if (t[j].kind == Kind::variable) {
      f.params.insert(t[j].text);
    }
  }
  return f;
}

// The functions of `t` that hand a parameter to code evaluation or command execution, directly
// or through another such function: function ex($c) { ... system($c) ... }. Shells wrap their
// sinks so; calling such a wrapper with request data is the flow itself.
std::unordered_map<std::string, Sink> wrapper_functions(const Tokens& t) {
  std::unordered_map<std::string, Sink> wrappers;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i + 3 < t.size(); ++i) {
      const auto f = function_at(t, i);
      if (!f) {
        continue;
      }
      const auto& params = f->params;
      for (std::size_t j = f->body_begin; j + 1 < f->body_end && !params.empty(); ++j) {
        if (t[j].kind != Kind::identifier || !is_op(t[j + 1], "(") || is_member(t, j)) {
          continue;
        }
        Sink sink = among(t[j].text, k_command_sinks) ? Sink::command
                    : among(t[j].text, k_code_sinks)  ? Sink::code
                                                      : Sink::none;
        if (const auto w = wrappers.find(t[j].text); sink == Sink::none && w != wrappers.end()) {
          sink = w->second;
        }
        if (sink == Sink::none) {
          continue;
        }
        const std::size_t close = closing(t, j + 1);
        for (std::size_t k = j + 2; k < close; ++k) {
          if (t[k].kind == Kind::variable && params.contains(t[k].text)) {
            wrappers.emplace(f->name, sink);
            break;
          }
        }
      }
    }
  }
  return wrappers;
}

// The functions of `t` that call a parameter, directly or as a callback: function f($a) {
// $a($_POST["x"]); }, which f("assert") turns into a shell; with whether that call in the
// body has request data (otherwise the caller must hand it over).
std::unordered_map<std::string, bool> calling_functions(const Tokens& t, const Flows& flows) {
  std::unordered_map<std::string, bool> found;  // whether the call in the body has request data
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    const auto f = function_at(t, i);
    if (!f) {
      continue;
    }
    const auto& params = f->params;
    for (std::size_t j = f->body_begin; j + 1 < f->body_end; ++j) {
      if (t[j].kind == Kind::variable && params.contains(t[j].text) && is_op(t[j + 1], "(")) {
        found[f->name] = flows.range_tainted(j + 2, closing(t, j + 1));
        break;
      }
      // call_user_func_array($param, ...): the same through a callback.
      if (t[j].kind == Kind::identifier && is_op(t[j + 1], "(") && find_callback(t[j].text)) {
        const std::size_t close = closing(t, j + 1);
        bool calls_param = false;
        for (std::size_t k = j + 2; k < close; ++k) {
          calls_param = calls_param || (t[k].kind == Kind::variable && params.contains(t[k].text));
        }
        if (calls_param) {
          found[f->name] = flows.range_tainted(j + 2, close);
          break;
        }
      }
    }
  }
  return found;
}

// The variables that name files written with request data: file_put_contents($f . ".c",
// $_GET["code"]). A command run on such a file runs what the request sent.
std::unordered_set<std::string> dropped_files(const Tokens& t, const Flows& flows) {
  std::unordered_set<std::string> found;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_ident(t[i], "file_put_contents") || !is_op(t[i + 1], "(")) {
      continue;
    }
    const auto args = arguments(t, i + 1);
    if (args.size() < 2 || !flows.range_tainted(args[1].first, args[1].second)) {
      continue;
    }
    for (std::size_t j = args[0].first; j < args[0].second; ++j) {
      if (t[j].kind == Kind::variable) {
        found.insert(t[j].text);
      }
    }
  }
  return found;
}

bool names_dropped_file(const Tokens& t, std::size_t b, std::size_t e,
                        const std::unordered_set<std::string>& dropped) {
  for (std::size_t i = b; i < e && !dropped.empty(); ++i) {
    if (t[i].kind == Kind::variable && dropped.contains(t[i].text)) {
      return true;
    }
  }
  return false;
}

// Whether [b, e) splits a text into a list (explode, preg_split, file).
bool calls_split(const Tokens& t, std::size_t b, std::size_t e) {
  for (std::size_t i = b; i + 1 < e; ++i) {
    if (t[i].kind == Kind::identifier && is_op(t[i + 1], "(") &&
        (t[i].text == "explode" || t[i].text == "preg_split" || t[i].text == "split")) {
      return true;
    }
  }
  return false;
}

// Whether the arguments in [b, e) call a decoding function.
bool calls_decoder(const Tokens& t, std::size_t b, std::size_t e) {
  for (std::size_t i = b; i + 1 < e; ++i) {
    if (t[i].kind == Kind::identifier && among(t[i].text, k_decoders) && is_op(t[i + 1], "(") &&
        t[i].text != "pack") {
      return true;
    }
  }
  return false;
}

// Code that another server sends, run here: eval() of what a URL or a socket gave, or such
// content saved as a PHP file; and code decoded at run time, then run.
Finding remote_code(const Tokens& t) {
  const Flows remote(t, Origin::remote);
  const Flows decoded(t, Origin::decoded);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind != Kind::identifier || (i > 0 && (is_op(t[i - 1], "->") || is_op(t[i - 1], "::") ||
                                                   is_ident(t[i - 1], "function")))) {
      continue;
    }
    if (among(tok.text, k_includes)) {
      std::size_t e = i + 1;
      while (e < t.size() && !is_op(t[e], ";")) {
        ++e;
      }
      if (remote.range_tainted(i + 1, e)) {
        return {"EvalRemote", i};
      }
      continue;
    }
    if (!is_op(t[i + 1], "(")) {
      continue;
    }
    const std::size_t close = closing(t, i + 1);
    const auto args = arguments(t, i + 1);
    // assert() of an expression is an assertion; of a lone value, an eval().
    const bool evaluates =
        tok.text == "eval" || tok.text == "create_function" ||
        (tok.text == "assert" && args.size() == 1 && args[0].second == args[0].first + 1) ||
        (tok.text == "preg_replace" && !args.empty() && has_eval_modifier(t[args[0].first]));
    if (evaluates && remote.range_tainted(i + 2, close)) {
      return {"EvalRemote", i};
    }
    // $code = gzinflate(base64_decode($x)); ... eval($code), or create_function("", $code)
    const bool decoded_code =
        tok.text == "create_function"
            ? args.size() == 2 && decoded.range_tainted(args[1].first, args[1].second)
            : decoded.range_tainted(i + 2, close);
    if (evaluates && decoded_code) {
      return {"EvalDecodeCall", i};
    }
    if ((tok.text == "copy" || tok.text == "file_put_contents") && args.size() >= 2) {
      const auto [pb, pe] = args[tok.text == "copy" ? 1 : 0];
      const auto [db, de] = args[tok.text == "copy" ? 0 : 1];
      bool php_target = false;
      for (std::size_t j = pb; j < pe; ++j) {
        php_target = php_target || (t[j].kind == Kind::string && t[j].text.ends_with(".php"));
      }
      bool fetched = false;
      for (std::size_t j = db; j < de; ++j) {
        fetched = fetched || is_remote_url(t[j]);
      }
      if (php_target && (fetched || remote.range_tainted(db, de))) {
        return {"RemoteDropper", i};
      }
    }
  }
  return {};
}

Finding flow_rule(const Tokens& t) {
  const Flows flows(t, Origin::request);
  const auto wrappers = wrapper_functions(t);
  const auto callee_wrappers = calling_functions(t, flows);
  const auto dropped = dropped_files(t, flows);
  // The pipes of processes proc_open() started, and whether an array element is set to a
  // dangerous function's name.
  std::unordered_set<std::string> pipes;
  bool dangerous_element = false;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (is_ident(t[i], "proc_open") && is_op(t[i + 1], "(")) {
      const auto args = arguments(t, i + 1);
      if (args.size() >= 3 && t[args[2].first].kind == Kind::variable) {
        pipes.insert(t[args[2].first].text);
      }
    }
    if (is_op(t[i], "]") && is_op(t[i + 1], "=") && i + 2 < t.size() &&
        t[i + 2].kind == Kind::string && among(t[i + 2].text, k_dangerous_callbacks)) {
      dangerous_element = true;
    }
  }
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const Token& tok = t[i];
    const bool member =
        i > 0 && (is_op(t[i - 1], "->") || is_op(t[i - 1], "::") || is_ident(t[i - 1], "function"));
    if (tok.kind == Kind::identifier && !member && among(tok.text, k_includes)) {
      std::size_t e = i + 1;
      while (e < t.size() && !is_op(t[e], ";")) {
        ++e;
      }
      for (std::size_t j = i + 1; j < e; ++j) {
        if (flows.source_at(j)) {
          return {"IncludeRequest", i};
        }
      }
      continue;
    }
    if (member && tok.kind == Kind::identifier && is_op(t[i + 1], "(") && find_callback(tok.text) &&
        i > 0 && is_op(t[i - 1], "->")) {
      // $object->uasort("assert"): the object's data goes to the function named.
      const auto args = arguments(t, i + 1);
      if (args.size() == 1 && t[args[0].first].kind == Kind::string &&
          among(t[args[0].first].text, k_dangerous_callbacks) &&
          flows.range_tainted(i > k_flow_reach ? i - k_flow_reach : 0, i)) {
        return {"CallbackRequest", i};
      }
    }
    if (is_ident(tok, "reflectionfunction") && i > 0 && is_ident(t[i - 1], "new") &&
        is_op(t[i + 1], "(") && flows.range_tainted(i + 2, closing(t, i + 1))) {
      return {"CallbackRequest", i};  // new ReflectionFunction($_GET[...])
    }
    if (tok.kind == Kind::string && among(tok.text, k_dangerous_callbacks) && i >= 3 &&
        is_op(t[i - 1], "(") && is_ident(t[i - 2], "reflectionfunction") &&
        is_ident(t[i - 3], "new") && flows.range_tainted(i, std::min(t.size(), i + k_flow_reach))) {
      // new ReflectionFunction("system") ... ->invoke($_GET[...])
      return {"CallbackRequest", i};
    }
    if (const auto c = callee_wrappers.find(tok.text); tok.kind == Kind::identifier &&
                                                       c != callee_wrappers.end() && !member &&
                                                       is_op(t[i + 1], "(")) {
      const std::size_t close = closing(t, i + 1);
      const bool data = c->second || flows.range_tainted(i + 2, close);
      for (std::size_t j = i + 2; j < close && data; ++j) {
        if (t[j].kind == Kind::string && among(t[j].text, k_dangerous_callbacks)) {
          return {"DynamicCallRequest", i};
        }
      }
    }
    if (tok.kind == Kind::string && is_op(t[i + 1], ")") && i >= 2 && is_ident(t[i - 2], "com") &&
        (lib::lower_ascii(tok.text) == "wscript.shell" || lib::lower_ascii(tok.text) == "wscript" ||
         lib::lower_ascii(tok.text) == "shell.application")) {
      // new COM("WScript.Shell"): Windows commands, the way Windows shells run them.
      return {"WindowsShellObject", i};
    }
    if (tok.kind == Kind::identifier && member && i > 0 && is_op(t[i - 1], "->") &&
        (tok.text == "eval" || tok.text == "exec" || tok.text == "system") &&
        is_op(t[i + 1], "(") && flows.range_tainted(i + 2, closing(t, i + 1))) {
      // $perl->eval("system('" . $_GET["cmd"] . "')"): the Perl or another extension's evaluator.
      return {tok.text == "eval" ? "EvalRequest" : "ExecRequest", i};
    }
    if (tok.kind == Kind::identifier && (tok.text == "fwrite" || tok.text == "fputs") &&
        is_op(t[i + 1], "(") && !member) {
      // fwrite($pipes[0], $_GET["cmd"]): commands written to a shell started by proc_open().
      const auto args = arguments(t, i + 1);
      if (args.size() >= 2 && t[args[0].first].kind == Kind::variable &&
          pipes.contains(t[args[0].first].text) &&
          flows.range_tainted(args[1].first, args[1].second)) {
        return {"ExecRequest", i};
      }
    }
    if (tok.kind == Kind::variable && is_op(t[i + 1], "[") && !member && dangerous_element) {
      // $list[0]["k"]($_POST["x"]) where an element was set to "assert".
      std::size_t close = closing(t, i + 1);
      while (close + 1 < t.size() && is_op(t[close + 1], "[")) {
        close = closing(t, close + 1);
      }
      if (close + 1 < t.size() && is_op(t[close + 1], "(") &&
          flows.range_tainted(close + 2, closing(t, close + 1))) {
        return {"DynamicCallRequest", i};
      }
    }
    if (!is_op(t[i + 1], "(") || member) {
      if (tok.kind == Kind::variable && is_op(t[i + 1], "[") && flows.source_at(i)) {
        // $_GET['f']($_GET['c']): a function named by the request.
        const std::size_t close = closing(t, i + 1);
        if (close + 1 < t.size() && is_op(t[close + 1], "(")) {
          return {"DynamicCallRequest", i};
        }
      }
      continue;
    }
    const auto args = arguments(t, i + 1);
    if (tok.kind == Kind::variable) {
      if (flows.tainted_at(i) && !(i > 0 && is_ident(t[i - 1], "new"))) {
        return {"DynamicCallRequest", i};
      }
      continue;
    }
    if (tok.kind != Kind::identifier) {
      continue;
    }
    const std::size_t close = closing(t, i + 1);
    if (among(tok.text, k_code_sinks) && !(tok.text == "assert" && is_assertion(t, args))) {
      if (flows.range_tainted(i + 2, close)) {
        return {"EvalRequest", i};
      }
      if (flows.range_decoded(i + 2, close)) {
        return {"EvalDecoded", i};
      }
      if (tok.text != "create_function" && calls_decoder(t, i + 2, close)) {
        return {"EvalDecodeCall", i};
      }
    } else if (const auto w = wrappers.find(tok.text); w != wrappers.end()) {
      if (flows.range_tainted(i + 2, close) || names_dropped_file(t, i + 2, close, dropped)) {
        return {w->second == Sink::command ? "ExecRequest" : "EvalRequest", i};
      }
    } else if (among(tok.text, k_command_sinks)) {
      if (flows.range_tainted(i + 2, close) || names_dropped_file(t, i + 2, close, dropped)) {
        return {"ExecRequest", i};
      }
    } else if ((tok.text == "preg_replace" || tok.text == "preg_filter") && args.size() >= 2 &&
               has_eval_modifier(t[args[0].first]) &&
               (flows.range_tainted(i + 2, close) || replacement_runs_code(t, args[1]))) {
      return {"PregReplaceEval", i};
    } else if ((tok.text == "mb_ereg_replace" || tok.text == "mb_eregi_replace") &&
               args.size() == 4 && t[args[3].first].kind == Kind::string &&
               t[args[3].first].text.find('e') != std::string::npos &&
               flows.range_tainted(i + 2, close)) {
      return {"PregReplaceEval", i};
    } else if (const Callback* cb = find_callback(tok.text)) {
      if (callable_position_matches(flows, t, args, *cb)) {
        return {"CallbackRequest", i};
      }
      // array_walk($a, "f") where f calls a parameter with request data.
      for (const auto& [b, e] : args) {
        if (e == b + 1 && t[b].kind == Kind::string) {
          const auto c = callee_wrappers.find(lib::lower_ascii(t[b].text));
          if (c != callee_wrappers.end() && c->second) {
            return {"DynamicCallRequest", i};
          }
        }
      }
    }
  }
  return {};
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Links to other accounts' files made through the password file: the symlink attack of shared
// hosting, in PHP or in the script a shell drops.
Finding symlink_attack(const Layer& layer) {
  const std::string_view code = layer.code();
  if (contains(code, "/etc/passwd") && (contains(code, "symlink(") || contains(code, "ln -s")) &&
      (contains(code, "public_html") || contains(code, "/home/"))) {
    return {"SymlinkAttack", 0};
  }
  return {};
}

// A program that connects to or listens on a socket and hands it a shell: in PHP, or in the
// Perl, Python or C a PHP shell carries encoded and drops on the server.
Finding shell_over_socket(const Layer& layer) {
  // In the file itself, a shell's path or a script may also be built in its literals.
  std::string strings;
  if (layer.depth == 0) {
    for (const Token& t : layer.tokens) {
      if (t.kind == Kind::string) {
        strings += t.text;
        strings += ' ';
      }
    }
  }
  auto holds = [&](std::string_view word) {
    return contains(layer.code(), word) || contains(strings, word);
  };
  if (!holds("/bin/sh") && !holds("/bin/bash") && !holds("cmd.exe")) {
    return {};
  }
  bool php_socket = false;
  bool php_runs = false;
  for (std::size_t i = 0; i + 1 < layer.tokens.size(); ++i) {
    const Token& t = layer.tokens[i];
    if (t.kind != Kind::identifier || !is_op(layer.tokens[i + 1], "(")) {
      continue;
    }
    php_socket = php_socket || t.text == "fsockopen" || t.text == "pfsockopen" ||
                 t.text == "socket_create" || t.text == "stream_socket_client" ||
                 t.text == "stream_socket_server";
    php_runs = php_runs || among(t.text, k_command_sinks);
  }
  if (php_socket && php_runs) {
    return {"ReverseShell", 0};
  }
  // A Perl, Python or C program: in a decoded layer, or in the file's literals.
  const std::string_view code = layer.depth > 0 ? layer.code() : std::string_view(strings);
  const bool socket =
      contains(code, "socket") &&
      (contains(code, "connect") || contains(code, "bind") || contains(code, "listen"));
  const bool runs = contains(code, "dup2") || contains(code, "exec") ||
                    contains(code, "open(STDIN") || contains(code, "system(");
  if (socket && runs) {
    return {"ReverseShell", 0};
  }
  return {};
}

// A function that tries one command function after another until one is allowed: the command
// runner of every shell, there to get past disable_functions. Applications that run commands
// use one way, or a process library.
Finding command_fallback(const Tokens& t) {
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    const auto f = function_at(t, i);
    if (!f) {
      continue;
    }
    const auto& params = f->params;
    std::unordered_set<std::string> tested;
    std::unordered_set<std::string> called;
    std::unordered_set<std::string> on_parameter;
    for (std::size_t j = f->body_begin; j + 2 < f->body_end; ++j) {
      if ((is_ident(t[j], "function_exists") || is_ident(t[j], "is_callable")) &&
          is_op(t[j + 1], "(") && t[j + 2].kind == Kind::string &&
          among(lib::lower_ascii(t[j + 2].text), k_command_sinks)) {
        tested.insert(lib::lower_ascii(t[j + 2].text));
      }
      if (t[j].kind == Kind::identifier && among(t[j].text, k_command_sinks) &&
          is_op(t[j + 1], "(") && !is_op(t[j - 1], "->")) {
        called.insert(t[j].text);
        const std::size_t close = closing(t, j + 1);
        for (std::size_t k = j + 2; k < close; ++k) {
          if (t[k].kind == Kind::variable && params.contains(t[k].text)) {
            on_parameter.insert(t[j].text);
          }
        }
      }
    }
    // Tried after testing which exist, or one after another on the same parameter (switch).
    if ((tested.size() >= 3 && called.size() >= 2) || on_parameter.size() >= 3) {
      return {"CommandFallback", i};
    }
  }
  return {};
}

// A mass mailer: mail() in a loop over a list of recipients that the request sent. A contact
// form mails its owner; a "send to a friend" page mails one address.
Finding mass_mailer(const Tokens& t) {
  if (std::none_of(t.begin(), t.end(), [](const Token& x) { return is_ident(x, "mail"); })) {
    return {};
  }
  const Flows flows(t, Origin::request);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_ident(t[i], "mail") || !is_op(t[i + 1], "(") || is_member(t, i)) {
      continue;
    }
    const auto args = arguments(t, i + 1);
    if (args.size() < 3 || !flows.range_tainted(args[0].first, args[0].second)) {
      continue;
    }
    // The loop around it, over what the request sent split into addresses.
    for (std::size_t j = i; j > 0 && i - j < 80; --j) {
      const Token& x = t[j - 1];
      if ((is_ident(x, "foreach") || is_ident(x, "while") || is_ident(x, "for")) && j < t.size() &&
          is_op(t[j], "(")) {
        const std::size_t head_end = closing(t, j);
        if (flows.range_tainted(j + 1, head_end) || calls_split(t, j + 1, head_end)) {
          return {"MassMailer", i};
        }
      }
    }
  }
  return {};
}

// Content for search engines' robots only: the visitor's user agent tested for a robot, and
// what is shown then fetched from another server.
Finding search_cloaker(const Tokens& t) {
  bool agent = false;
  bool fetch = false;
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].kind == Kind::variable && t[i].text == "_SERVER" && is_op(t[i + 1], "[") &&
        t[i + 2].kind == Kind::string && t[i + 2].text == "HTTP_USER_AGENT") {
      agent = true;
    }
    if (t[i].kind == Kind::identifier && is_op(t[i + 1], "(") &&
        (((t[i].text == "file_get_contents" || t[i].text == "fopen" || t[i].text == "readfile") &&
          is_remote_url(t[i + 2])) ||
         t[i].text == "curl_exec")) {
      fetch = true;
    }
  }
  if (!agent || !fetch) {
    return {};
  }
  for (const Token& x : t) {
    if (x.kind == Kind::string && x.text.size() < 256) {
      const std::string text = lib::lower_ascii(x.text);
      if (text.find("googlebot") != std::string::npos ||
          text.find("bingbot") != std::string::npos ||
          text.find("baiduspider") != std::string::npos ||
          text.find("yandexbot") != std::string::npos) {
        return {"SearchCloaker", 0};
      }
    }
  }
  return {};
}

// Commands that erase the shell history and the system's logs: an intruder covering tracks.
Finding trace_wiper(const Layer& layer) {
  const std::string_view code = layer.code();
  if (contains(code, ".bash_history") &&
      (contains(code, "rm -rf") || contains(code, "unset HISTFILE") ||
       contains(code, "/var/log/wtmp") || contains(code, "/var/log/lastlog"))) {
    return {"TraceWiper", 0};
  }
  return {};
}

}  // namespace

// Whether `t` calls anything a flow rule looks at: a sink, a callback-taking function, a
// dynamic call. Most applications' files call none in most of their code, and the flows, the
// costly part, need not be followed there.
bool calls_a_sink(const Tokens& t) {
  static const std::unordered_set<std::string_view> k_names = [] {
    std::unordered_set<std::string_view> names(k_code_sinks.begin(), k_code_sinks.end());
    names.insert(k_command_sinks.begin(), k_command_sinks.end());
    names.insert(k_includes.begin(), k_includes.end());
    for (const Callback& c : k_callbacks) {
      names.insert(c.name);
    }
    for (std::string_view extra :
         {"preg_replace", "preg_filter", "mb_ereg_replace", "mb_eregi_replace", "mail", "copy",
          "file_put_contents", "fwrite", "fputs", "reflectionfunction", "com"}) {
      names.insert(extra);
    }
    return names;
  }();
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const Token& x = t[i];
    if (x.kind == Kind::identifier && k_names.contains(x.text)) {
      return true;
    }
    // $f(...), $a[0](...): a dynamic call.
    if ((x.kind == Kind::variable || is_op(x, "]")) && is_op(t[i + 1], "(")) {
      return true;
    }
  }
  return false;
}

Finding find_behaviour(const Layer& layer) {
  if (layer.inert) {
    return {};
  }
  const bool sinks = calls_a_sink(layer.tokens);
  Finding found = sinks ? flow_rule(layer.tokens) : Finding{};
  if (found.name.empty() && sinks) {
    found = remote_code(layer.tokens);
  }
  if (found.name.empty()) {
    found = shell_over_socket(layer);
  }
  if (found.name.empty()) {
    found = symlink_attack(layer);
  }
  if (found.name.empty()) {
    found = trace_wiper(layer);
  }
  if (found.name.empty() && sinks) {
    found = command_fallback(layer.tokens);
  }
  if (found.name.empty() && sinks) {
    found = mass_mailer(layer.tokens);
  }
  if (found.name.empty()) {
    found = search_cloaker(layer.tokens);
  }
  if (!found.name.empty()) {
    found.name = std::string(k_behaviour_prefix) + found.name;
  }
  return found;
}

Finding find_payload(const Analysis& analysis) {
  if (analysis.executable_payload) {
    return {std::string(k_behaviour_prefix) + "EmbeddedExecutable", 0};
  }
  return {};
}

}  // namespace php
