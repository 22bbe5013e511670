#include "yara/compiled.hpp"

#include <yara.h>
#include <yara/re.h>

#include <algorithm>
#include <cstdint>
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

// libyara 4.2 keeps each match record in its notebook right after the bytes of the match before
// it, unpadded, so a record can sit at any address: x86-64 reads it all the same, and the
// alignment check of the sanitizers is left out here alone.
__attribute__((no_sanitize("alignment"))) int on_scan(YR_SCAN_CONTEXT* context, int message,
                                                      void* data, void* user_data) {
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

// The literal bytes that libyara's regular expression code `code` (as it runs from an atom,
// forwards or backwards) reads in one piece on every path to its match: `leading`, the run it
// begins with, and `runs`, every run that no branch, jump or loop of the code goes around or
// into. Bytes are in the order the code reads them. `runs` is empty when the code holds an
// instruction not known here.
struct Runs {
  std::string leading;
  std::vector<std::string> runs;
};

// What literal_runs() works in, kept from one call to the next: a large rule set has thousands
// of atoms.
struct RunScratch {
  struct Op {
    std::ptrdiff_t at;
    std::uint8_t literal;  // its byte, for a literal
    bool is_literal;
  };
  std::vector<Op> ops;
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> edges;  // from, to
  std::vector<int> depth;
};

Runs literal_runs(const uint8_t* code, RunScratch& scratch) {
  Runs result;
  if (code == nullptr) {
    return result;
  }
  for (const uint8_t* op = code; op[0] == RE_OPCODE_LITERAL; op += 2) {
    result.leading += static_cast<char>(op[1]);
  }
  auto& ops = scratch.ops;
  auto& edges = scratch.edges;
  ops.clear();
  edges.clear();
  const auto int16_at = [code](std::ptrdiff_t at) {
    std::int16_t value = 0;
    std::memcpy(&value, code + at, sizeof value);
    return static_cast<std::ptrdiff_t>(value);
  };
  const auto int32_at = [code](std::ptrdiff_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, code + at, sizeof value);
    return static_cast<std::ptrdiff_t>(value);
  };
  constexpr std::size_t k_max_ops = 65536;
  std::ptrdiff_t at = 0;
  for (bool done = false; !done;) {
    if (ops.size() > k_max_ops) {
      return result;
    }
    const std::uint8_t opcode = code[at];
    std::ptrdiff_t length = 1;
    switch (opcode) {
      case RE_OPCODE_LITERAL:
        length = 2;
        break;
      case RE_OPCODE_MASKED_LITERAL:
        length = 3;
        break;
      case RE_OPCODE_CLASS:
        length = 34;  // the instruction, whether it is negated, and 32 bytes of bits
        break;
      case RE_OPCODE_ANY:
      case RE_OPCODE_WORD_CHAR:
      case RE_OPCODE_NON_WORD_CHAR:
      case RE_OPCODE_SPACE:
      case RE_OPCODE_NON_SPACE:
      case RE_OPCODE_DIGIT:
      case RE_OPCODE_NON_DIGIT:
      case RE_OPCODE_MATCH_AT_END:
      case RE_OPCODE_MATCH_AT_START:
      case RE_OPCODE_WORD_BOUNDARY:
      case RE_OPCODE_NON_WORD_BOUNDARY:
        break;
      case RE_OPCODE_MATCH:
        done = true;
        break;
      case RE_OPCODE_REPEAT_ANY_GREEDY:
      case RE_OPCODE_REPEAT_ANY_UNGREEDY:
        length = 5;  // the instruction, and 16-bit least and most repeats
        break;
      case RE_OPCODE_SPLIT_A:
      case RE_OPCODE_SPLIT_B:
        length = 4;  // the instruction, an 8-bit split ID and a 16-bit offset
        edges.emplace_back(at, at + int16_at(at + 2));
        break;
      case RE_OPCODE_JUMP:
        length = 3;  // the instruction and a 16-bit offset
        edges.emplace_back(at, at + int16_at(at + 1));
        break;
      case RE_OPCODE_REPEAT_START_GREEDY:
      case RE_OPCODE_REPEAT_END_GREEDY:
      case RE_OPCODE_REPEAT_START_UNGREEDY:
      case RE_OPCODE_REPEAT_END_UNGREEDY:
        length = 9;  // the instruction, 16-bit least and most repeats and a 32-bit offset
        edges.emplace_back(at, at + int32_at(at + 5));
        break;
      default:
        return result;
    }
    ops.push_back({at, opcode == RE_OPCODE_LITERAL ? code[at + 1] : std::uint8_t{0},
                   opcode == RE_OPCODE_LITERAL});
    at += length;
  }
  const std::ptrdiff_t end = at;
  // Instructions that some path leaves out (those a forward edge goes over, from its source on)
  // or may read again (those in a loop, from its target to its source).
  auto& depth = scratch.depth;
  depth.assign(static_cast<std::size_t>(end) + 1, 0);
  for (const auto& [from, to] : edges) {
    if (to < 0 || to > end) {
      return result;
    }
    const std::ptrdiff_t low = std::min(from, to);
    const std::ptrdiff_t high = to > from ? to : from + 1;
    ++depth[static_cast<std::size_t>(low)];
    --depth[static_cast<std::size_t>(high)];
  }
  for (std::size_t i = 1; i < depth.size(); ++i) {
    depth[i] += depth[i - 1];
  }
  std::string run;
  for (const RunScratch::Op& op : ops) {
    if (op.is_literal && depth[static_cast<std::size_t>(op.at)] == 0) {
      run += static_cast<char>(op.literal);
      continue;
    }
    if (!run.empty()) {
      result.runs.push_back(std::move(run));
      run.clear();
    }
  }
  return result;
}

// The data as one block that libyara's search for strings, which walks the blocks first, finds
// empty (a block whose bytes cannot be had is passed over), and whose bytes every later walk
// gets: those of the modules and of the conditions. The file size is the data's.
struct ConditionsOnly {
  YR_MEMORY_BLOCK block{};
  std::string_view data;
  bool searched = false;  // the search's walk is over
};

const uint8_t* conditions_block_data(YR_MEMORY_BLOCK* block) {
  const auto* blocks = static_cast<const ConditionsOnly*>(block->context);
  return blocks->searched ? reinterpret_cast<const uint8_t*>(blocks->data.data()) : nullptr;
}

YR_MEMORY_BLOCK* conditions_first_block(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  return &static_cast<ConditionsOnly*>(iterator->context)->block;
}

YR_MEMORY_BLOCK* conditions_next_block(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  static_cast<ConditionsOnly*>(iterator->context)->searched = true;
  return nullptr;
}

uint64_t conditions_file_size(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  return static_cast<ConditionsOnly*>(iterator->context)->data.size();
}

int scan_for_conditions(YR_SCANNER* scanner, std::string_view data) {
  ConditionsOnly blocks;
  blocks.data = data;
  blocks.block.size = data.size();
  blocks.block.base = 0;
  blocks.block.context = &blocks;
  blocks.block.fetch_data = conditions_block_data;
  YR_MEMORY_BLOCK_ITERATOR iterator{};
  iterator.context = &blocks;
  iterator.first = conditions_first_block;
  iterator.next = conditions_next_block;
  iterator.file_size = conditions_file_size;
  iterator.last_error = ERROR_SUCCESS;
  return yr_scanner_scan_mem_blocks(scanner, &iterator);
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
      m_borrowed(std::move(other.m_borrowed)),
      m_scanners_mutex(std::move(other.m_scanners_mutex)),
      m_scanners(std::move(other.m_scanners)) {
  other.m_scanners_mutex = std::make_unique<std::mutex>();
}

CompiledRules& CompiledRules::operator=(CompiledRules&& other) noexcept {
  if (this != &other) {
    release();
    m_rules = std::exchange(other.m_rules, nullptr);
    m_borrowed = std::move(other.m_borrowed);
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
  if (m_rules != nullptr && !m_borrowed) {
    yr_rules_destroy(m_rules);
  }
  m_rules = nullptr;
  m_borrowed.reset();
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

bool CompiledRules::has_entry_point(std::string_view data) {
  return data.starts_with("MZ") || data.starts_with(
                                       "\x7f"
                                       "ELF");
}

lib::Result<ScanResult> CompiledRules::scan(std::string_view data, const Externals& externals,
                                            int timeout_seconds, bool details,
                                            Reading reading) const {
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
  const int rc =
      reading == Reading::conditions
          ? scan_for_conditions(scanner.get(), data)
          : yr_scanner_scan_mem(scanner.get(), reinterpret_cast<const uint8_t*>(data.data()),
                                data.size());
  if (rc == ERROR_SCAN_TIMEOUT) {
    result.timed_out = true;
  } else if (rc != ERROR_SUCCESS) {
    return lib::Error("YARA scan: " + error_text(rc));
  }
  return result;
}

std::optional<std::vector<Factor>> CompiledRules::factors() const {
  if (m_rules->ac_match_table[YR_AC_ROOT_STATE] != 0) {
    return std::nullopt;  // some string is tried at every offset
  }
  std::vector<Factor> factors;
  // `bytes` in each form the string `string` takes in the data.
  const auto add = [&factors](const YR_STRING& string, const std::string& bytes) {
    const bool caseless = (string.flags & STRING_FLAGS_NO_CASE) != 0;
    if ((string.flags & STRING_FLAGS_ASCII) != 0) {
      factors.push_back({bytes, caseless});
    }
    if ((string.flags & STRING_FLAGS_WIDE) != 0) {
      std::string wide;
      for (const char c : bytes) {
        wide += c;
        wide += '\0';
      }
      factors.push_back({std::move(wide), caseless});
    }
  };
  constexpr std::uint32_t k_transformed =
      STRING_FLAGS_XOR | STRING_FLAGS_BASE64 | STRING_FLAGS_BASE64_WIDE;
  for (std::uint32_t i = 0; i < m_rules->num_strings; ++i) {
    const YR_STRING& string = m_rules->strings_table[i];
    if ((string.flags & k_transformed) != 0 ||
        (string.flags & (STRING_FLAGS_ASCII | STRING_FLAGS_WIDE)) == 0) {
      return std::nullopt;
    }
    if ((string.flags & STRING_FLAGS_LITERAL) != 0) {
      if (string.length <= 0 || string.string == nullptr) {
        return std::nullopt;
      }
      add(string, std::string(reinterpret_cast<const char*>(string.string),
                              static_cast<std::size_t>(string.length)));
    }
  }
  // Every other string is found where libyara's automaton finds one of its atoms, and matched
  // from there forwards and backwards by code whose leading literal bytes must all be there: the
  // backward code's before the atom, in reverse order, the forward code's from it on.
  RunScratch scratch;
  const YR_ARENA_BUFFER& pool = m_rules->arena->buffers[YR_AC_STATE_MATCHES_POOL];
  const std::size_t entries = pool.used / sizeof(YR_AC_MATCH);
  for (std::size_t i = 0; i < entries; ++i) {
    const YR_AC_MATCH& match = m_rules->ac_match_pool[i];
    if (match.string == nullptr) {
      return std::nullopt;
    }
    if ((match.string->flags & STRING_FLAGS_LITERAL) != 0) {
      continue;
    }
    // The longest run of bytes that every match found from this atom holds.
    const Runs forward = literal_runs(match.forward_code, scratch);
    Runs backward = literal_runs(match.backward_code, scratch);
    std::reverse(backward.leading.begin(), backward.leading.end());
    std::string best = backward.leading + forward.leading;
    for (const std::string& candidate : forward.runs) {
      best = candidate.size() > best.size() ? candidate : best;
    }
    for (std::string candidate : backward.runs) {
      std::reverse(candidate.begin(), candidate.end());
      best = candidate.size() > best.size() ? candidate : best;
    }
    if (best.empty()) {
      return std::nullopt;
    }
    add(*match.string, best);
  }
  std::sort(factors.begin(), factors.end());
  factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
  return factors;
}

// Rules that share another set's arena, with an automaton of their own.
struct CompiledRules::Borrowed {
  YR_RULES rules{};
  std::vector<YR_AC_TRANSITION> table;
};

CompiledRules CompiledRules::without_strings() const {
  auto borrowed = std::make_shared<Borrowed>();
  borrowed->rules = *m_rules;
  // The automaton leaves its root state on no byte: every byte is read, nothing is found. The
  // rest of the table is kept as it is, unreachable.
  const YR_ARENA_BUFFER& table = m_rules->arena->buffers[YR_AC_TRANSITION_TABLE];
  borrowed->table.assign(m_rules->ac_transition_table,
                         m_rules->ac_transition_table + table.used / sizeof(YR_AC_TRANSITION));
  for (std::uint32_t code = 1; code <= 256 && code < borrowed->table.size(); ++code) {
    if (!YR_AC_INVALID_TRANSITION(borrowed->table[YR_AC_ROOT_STATE + code], code)) {
      borrowed->table[YR_AC_ROOT_STATE + code] = 0;
    }
  }
  borrowed->rules.ac_transition_table = borrowed->table.data();
  CompiledRules copy(&borrowed->rules);
  copy.m_borrowed = std::move(borrowed);
  return copy;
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
