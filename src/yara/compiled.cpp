#include "yara/compiled.hpp"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace yara {

namespace {

// The external variables rules may use, declared at compile time with empty values.
constexpr const char* k_externals[] = {"filename", "filepath", "extension", "filetype", "owner"};

// The longest matched text kept for a match.
constexpr std::size_t k_max_match_data = 64;

// libyara's global state, set up once for the life of the process.
lib::Status initialize() {
  static std::once_flag once;
  static int result = ERROR_SUCCESS;
  std::call_once(once, [] { result = yr_initialize(); });
  if (result != ERROR_SUCCESS) {
    return lib::Error("libyara cannot start: error " + std::to_string(result));
  }
  return lib::Status::ok();
}

std::string error_text(int code) {
  switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
      return "out of memory";
    case ERROR_SCAN_TIMEOUT:
      return "time-out";
    case ERROR_INVALID_FILE:
      return "not compiled rules";
    case ERROR_UNSUPPORTED_FILE_VERSION:
      return "compiled by another libyara";
    case ERROR_CORRUPT_FILE:
      return "damaged";
    case ERROR_TOO_MANY_MATCHES:
      return "too many matches";
    default:
      return "libyara error " + std::to_string(code);
  }
}

struct CompilerDeleter {
  void operator()(YR_COMPILER* compiler) const { yr_compiler_destroy(compiler); }
};
using Compiler = std::unique_ptr<YR_COMPILER, CompilerDeleter>;

// Collects a compiler's errors as "line N: message"; warnings are not errors.
void collect_errors(int level, const char* /*file*/, int line, const YR_RULE* /*rule*/,
                    const char* message, void* user_data) {
  if (level != YARA_ERROR_LEVEL_ERROR) {
    return;
  }
  auto* errors = static_cast<std::vector<std::string>*>(user_data);
  errors->push_back("line " + std::to_string(line) + ": " + message);
}

// No rule file may read another file: rules come from the rules directory only.
const char* refuse_include(const char* /*name*/, const char* /*file*/, const char* /*ns*/,
                           void* /*user_data*/) {
  return nullptr;
}

lib::Result<Compiler> new_compiler(std::vector<std::string>& errors) {
  TRY(initialize());
  YR_COMPILER* raw = nullptr;
  if (int rc = yr_compiler_create(&raw); rc != ERROR_SUCCESS) {
    return lib::Error("libyara compiler: " + error_text(rc));
  }
  Compiler compiler(raw);
  yr_compiler_set_callback(compiler.get(), collect_errors, &errors);
  yr_compiler_set_include_callback(compiler.get(), refuse_include, nullptr, nullptr);
  for (const char* name : k_externals) {
    if (int rc = yr_compiler_define_string_variable(compiler.get(), name, "");
        rc != ERROR_SUCCESS) {
      return lib::Error("libyara external " + std::string(name) + ": " + error_text(rc));
    }
  }
  return compiler;
}

struct ScanState {
  ScanResult* result;
  bool details;
};

int on_scan(YR_SCAN_CONTEXT* context, int message, void* data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) {
    return CALLBACK_CONTINUE;
  }
  auto* state = static_cast<ScanState*>(user_data);
  const auto* rule = static_cast<const YR_RULE*>(data);
  Match match{rule->ns->name, rule->identifier, {}};
  if (state->details) {
    const YR_STRING* string = nullptr;
    yr_rule_strings_foreach(rule, string) {
      const YR_MATCH* found = nullptr;
      yr_string_matches_foreach(context, string, found) {
        const auto length =
            std::min<std::size_t>(static_cast<std::size_t>(found->data_length), k_max_match_data);
        match.strings.push_back({string->identifier, found->base + found->offset,
                                 std::string(reinterpret_cast<const char*>(found->data), length)});
      }
    }
  }
  state->result->matches.push_back(std::move(match));
  return CALLBACK_CONTINUE;
}

size_t read_view(void* ptr, size_t size, size_t count, void* user_data) {
  auto* rest = static_cast<std::string_view*>(user_data);
  if (size == 0) {
    return 0;
  }
  const std::size_t items = std::min(count, rest->size() / size);
  std::memcpy(ptr, rest->data(), items * size);
  rest->remove_prefix(items * size);
  return items;
}

size_t append_string(const void* ptr, size_t size, size_t count, void* user_data) {
  static_cast<std::string*>(user_data)->append(static_cast<const char*>(ptr), size * count);
  return count;
}

}  // namespace

std::string library_version() {
  return YR_VERSION;
}

CompiledRules::CompiledRules(CompiledRules&& other) noexcept
    : m_rules(std::exchange(other.m_rules, nullptr)),
      m_scanners_mutex(std::move(other.m_scanners_mutex)),
      m_scanners(std::move(other.m_scanners)) {
  other.m_scanners_mutex = std::make_unique<std::mutex>();
}

CompiledRules& CompiledRules::operator=(CompiledRules&& other) noexcept {
  if (this != &other) {
    release();
    m_rules = std::exchange(other.m_rules, nullptr);
    m_scanners = std::move(other.m_scanners);
    other.m_scanners.clear();
  }
  return *this;
}

CompiledRules::~CompiledRules() {
  release();
}

void CompiledRules::release() {
  // The scanners first: they belong to the rules.
  for (YR_SCANNER* scanner : m_scanners) {
    yr_scanner_destroy(scanner);
  }
  m_scanners.clear();
  if (m_rules != nullptr) {
    yr_rules_destroy(m_rules);
    m_rules = nullptr;
  }
}

std::vector<std::string> CompiledRules::check(const Source& source) {
  std::vector<std::string> errors;
  auto compiler = new_compiler(errors);
  if (!compiler) {
    return {compiler.error().message()};
  }
  if (yr_compiler_add_string(compiler->get(), source.text.c_str(), source.name_space.c_str()) !=
          0 &&
      errors.empty()) {
    errors.push_back("does not compile");
  }
  return errors;
}

lib::Result<CompiledRules> CompiledRules::compile(const std::vector<Source>& sources) {
  std::vector<std::string> errors;
  auto compiler = new_compiler(errors);
  if (!compiler) {
    return compiler.error();
  }
  for (const Source& source : sources) {
    if (yr_compiler_add_string(compiler->get(), source.text.c_str(), source.name_space.c_str()) !=
        0) {
      return lib::Error("rules of " + source.name_space + " do not compile: " +
                        (errors.empty() ? std::string("unknown error") : errors.front()));
    }
  }
  YR_RULES* rules = nullptr;
  if (int rc = yr_compiler_get_rules(compiler->get(), &rules); rc != ERROR_SUCCESS) {
    return lib::Error("libyara rules: " + error_text(rc));
  }
  return CompiledRules(rules);
}

lib::Result<CompiledRules> CompiledRules::load(std::string_view saved) {
  TRY(initialize());
  YR_STREAM stream{&saved, read_view, nullptr};
  YR_RULES* rules = nullptr;
  if (int rc = yr_rules_load_stream(&stream, &rules); rc != ERROR_SUCCESS) {
    return lib::Error("compiled YARA rules: " + error_text(rc));
  }
  return CompiledRules(rules);
}

lib::Result<std::string> CompiledRules::save() const {
  std::string saved;
  YR_STREAM stream{&saved, nullptr, append_string};
  if (int rc = yr_rules_save_stream(m_rules, &stream); rc != ERROR_SUCCESS) {
    return lib::Error("saving YARA rules: " + error_text(rc));
  }
  return saved;
}

lib::Result<ScanResult> CompiledRules::scan(std::string_view data, const Externals& externals,
                                            int timeout_seconds, bool details) const {
  YR_SCANNER* raw = nullptr;
  {
    std::lock_guard lock(*m_scanners_mutex);
    if (!m_scanners.empty()) {
      raw = m_scanners.back();
      m_scanners.pop_back();
    }
  }
  if (raw == nullptr) {
    if (int rc = yr_scanner_create(m_rules, &raw); rc != ERROR_SUCCESS) {
      return lib::Error("YARA scanner: " + error_text(rc));
    }
  }
  // Back to the free scanners when this scan ends, however it ends.
  const auto give_back = [this](YR_SCANNER* scanner) {
    std::lock_guard lock(*m_scanners_mutex);
    m_scanners.push_back(scanner);
  };
  const std::unique_ptr<YR_SCANNER, decltype(give_back)> scanner(raw, give_back);
  const std::pair<const char*, const std::string*> values[] = {{"filename", &externals.filename},
                                                               {"filepath", &externals.filepath},
                                                               {"extension", &externals.extension},
                                                               {"filetype", &externals.filetype},
                                                               {"owner", &externals.owner}};
  for (const auto& [name, value] : values) {
    if (int rc = yr_scanner_define_string_variable(scanner.get(), name, value->c_str());
        rc != ERROR_SUCCESS) {
      return lib::Error("YARA external " + std::string(name) + ": " + error_text(rc));
    }
  }
  ScanResult result;
  ScanState state{&result, details};
  yr_scanner_set_callback(scanner.get(), on_scan, &state);
  yr_scanner_set_timeout(scanner.get(), timeout_seconds);
  const int rc = yr_scanner_scan_mem(scanner.get(), reinterpret_cast<const uint8_t*>(data.data()),
                                     data.size());
  if (rc == ERROR_SCAN_TIMEOUT) {
    result.timed_out = true;
  } else if (rc != ERROR_SUCCESS) {
    return lib::Error("YARA scan: " + error_text(rc));
  }
  return result;
}

std::vector<std::string> CompiledRules::rule_names() const {
  std::vector<std::string> names;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(m_rules, rule) {
    names.push_back(std::string(rule->ns->name) + "." + rule->identifier);
  }
  return names;
}

}  // namespace yara
