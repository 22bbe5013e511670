#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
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

  // The rules that match `data`; `details` adds the matched strings. A scan that runs longer
  // than `timeout_seconds` stops with what matched so far and `timed_out`.
  lib::Result<ScanResult> scan(std::string_view data, const Externals& externals,
                               int timeout_seconds, bool details) const;

  // "namespace.rule" of every rule.
  std::vector<std::string> rule_names() const;

 private:
  explicit CompiledRules(YR_RULES* rules) : m_rules(rules) {}
  void release();

  YR_RULES* m_rules = nullptr;
  // Scanners made for these rules and free again: one is made per thread that scans at once,
  // not one per file.
  std::unique_ptr<std::mutex> m_scanners_mutex = std::make_unique<std::mutex>();
  mutable std::vector<YR_SCAN_CONTEXT*> m_scanners;
};

}  // namespace yara
