#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct YR_RULES;
struct YR_SCAN_CONTEXT;  // libyara's YR_SCANNER

namespace yara {

// The only part of the program that includes libyara's headers: compiling rule text, saving and
// loading compiled rules, and scanning bytes with them.

// A rule file's text and the namespace its rules get.
struct Source {
  std::string name_space;
  std::string text;
};

// The variables every rule may read, set for each scanned file (empty texts by default).
struct Externals {
  std::string filename;
  std::string filepath;
  std::string extension;
  std::string filetype;
  std::string owner;
};

struct StringMatch {
  std::string identifier;  // "$a"
  std::int64_t offset = 0;
  std::string data;  // the matched bytes (at most 64 of them)
};

struct Match {
  std::string name_space;
  std::string rule;
  std::vector<StringMatch> strings;  // filled only when asked for
};

// Bytes of which every match of some string of a rule set holds one, caseless or exact.
struct Factor {
  std::string bytes;
  bool caseless = false;
  auto operator<=>(const Factor&) const = default;
};

struct ScanResult {
  std::vector<Match> matches;
  bool timed_out = false;
};

// The version of libyara in use, which decides whether saved rules can be loaded.
std::string library_version();

// Compiled rules, usable from several threads at once (each scan has its own scanner).
class CompiledRules {
 public:
  CompiledRules(CompiledRules&&) noexcept;
  CompiledRules& operator=(CompiledRules&&) noexcept;
  ~CompiledRules();

  // The errors of compiling `source` alone, each "line N: message"; none when it compiles.
  // A compiler that failed once cannot be used again, so each check has its own.
  static std::vector<std::string> check(const Source& source);

  // Compiles `sources` together, each in its own namespace; every source must compile.
  static lib::Result<CompiledRules> compile(const std::vector<Source>& sources);

  // Rules saved by save(), by the same library version.
  static lib::Result<CompiledRules> load(std::string_view saved);
  lib::Result<std::string> save() const;

  // What a scan reads: the data for the strings and then for the conditions, or only for the
  // conditions, which is the same scan when no string can match in the data (none of factors()
  // occurs) and the data is no executable whose entry point libyara would look for (see
  // has_entry_point()).
  enum class Reading { strings_and_conditions, conditions };

  // The rules that match `data`; `details` adds the matched strings. A scan that runs longer
  // than `timeout_seconds` stops with what matched so far and `timed_out`.
  lib::Result<ScanResult> scan(std::string_view data, const Externals& externals,
                               int timeout_seconds, bool details,
                               Reading reading = Reading::strings_and_conditions) const;

  // Whether libyara reads an entry point in `data` (a PE or ELF header begins it), which it does
  // only while searching for strings.
  static bool has_entry_point(std::string_view data);

  // Byte strings of which one at least occurs in any data where a string of these rules matches:
  // each literal whole, and each regular expression or hex string by the literal bytes that
  // begin it from where libyara anchors its search for it (in each of its forms, wide or not).
  // None when no such set can be told: a string libyara tries at every offset, or one it
  // transforms (xor, base64). An empty set when the rules have no strings.
  std::optional<std::vector<Factor>> factors() const;

  // The same rules for data in which no string can match (none of factors() occurs): libyara's
  // search for strings is left out, and conditions, modules and externals are evaluated as they
  // are after a search that found nothing. Only factors() tells when it may be used. It shares
  // these rules' compiled form, so these must outlive it.
  CompiledRules without_strings() const;

  // "namespace.rule" of every rule.
  std::vector<std::string> rule_names() const;

 private:
  explicit CompiledRules(YR_RULES* rules) : m_rules(rules) {}
  void release();

  struct Borrowed;

  YR_RULES* m_rules = nullptr;
  // Set when m_rules is a copy made by without_strings(), which libyara does not own.
  std::shared_ptr<Borrowed> m_borrowed;
  // Scanners made for these rules and free again: one is made per thread that scans at once,
  // not one per file.
  std::unique_ptr<std::mutex> m_scanners_mutex = std::make_unique<std::mutex>();
  mutable std::vector<YR_SCAN_CONTEXT*> m_scanners;
};

}  // namespace yara
