#pragma once

#include "yara/compiled.hpp"

#include "lib/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace yara {

// Every detection of this engine is named "{YARA}.<namespace>.<rule>", the namespace being the
// rule file's name without its extension.
inline constexpr std::string_view k_name_prefix = "{YARA}.";

// How long one file may take; the scan of that file stops there, with a warning.
inline constexpr int k_scan_timeout_seconds = 10;

// A rule file that did not compile: its name and libyara's message.
struct FileProblem {
  std::string file;
  std::string message;
};

// Where the rules come from and who may write their compiled form.
struct Place {
  std::string rules_dir;  // the rule files: torvelund-*.yar, custom-*.yar, custom-*.yara
  std::string cache_dir;  // root's directory of compiled sets
  bool writer = false;    // root: checks, compiles and stores; others read the stored set
  gid_t readers = 0;      // the group that may read the stored set
};

// The rule files of `rules_dir` that the engine loads, in name order: regular files (no links)
// named torvelund-*.yar (the vendor's) or custom-*.yar / custom-*.yara (the administrator's).
std::vector<std::string> rule_file_names(const std::string& rules_dir);

// The YARA rules of the installation, compiled once. Root checks each file alone (a file that
// fails is reported by name, line and error, and the others still load), compiles the good ones
// together, each in its own namespace, and keeps the result in the cache directory; every other
// process loads what root stored, and never compiles.
class RuleSet {
 public:
  RuleSet() = default;
  static std::unique_ptr<RuleSet> load(const Place& place);

  // Whether no rule is loaded (no rule files, none that compiled, or files without rules).
  bool empty() const { return !m_rules.has_value() || m_rule_count == 0; }
  // The files whose rules are loaded, and those that did not compile.
  const std::vector<std::string>& files() const { return m_files; }
  const std::vector<FileProblem>& problems() const { return m_problems; }
  // Why no rules are loaded, when none are ("" when some are, or when there are no rule files).
  const std::string& unavailable() const { return m_unavailable; }
  std::vector<std::string> rule_names() const;

  // Byte strings of which one occurs in any data where a string of the rules can match (see
  // CompiledRules::factors); none when the rules allow no such set.
  const std::optional<std::vector<Factor>>& factors() const { return m_factors; }

  // What a scan may leave out: data in which none of factors() occurs is scanned without
  // libyara's string search, to the same result.
  enum class Strings { searched, none_can_match };

  // The detection name of the first rule that matches `data`, the file at `path` whose status is
  // `st`, or "". A scan stopped by the time-out or an error is logged with the path.
  std::string detect(std::string_view data, const std::string& path, const struct stat& st,
                     Strings strings = Strings::searched) const;

  // Every matching rule with its matched strings and their offsets.
  lib::Result<ScanResult> explain(std::string_view data, const std::string& path,
                                  const struct stat& st) const;

  // The variables a rule sees for the file at `path` of status `st` and content `data`.
  Externals externals_for(const std::string& path, const struct stat& st,
                          std::string_view data) const;

 private:
  // Takes `rules` as the loaded rules, with their factors and their copy without string search.
  void adopt(CompiledRules rules);

  std::optional<CompiledRules> m_rules;
  std::optional<CompiledRules> m_without_strings;
  std::optional<std::vector<Factor>> m_factors;
  std::size_t m_rule_count = 0;
  std::vector<std::string> m_files;
  std::vector<FileProblem> m_problems;
  std::string m_unavailable;

  mutable std::mutex m_owners_mutex;
  mutable std::map<uid_t, std::string> m_owners;
};

// The file variables among `names` (filename, filepath, extension, filetype, owner) that the rule
// text `text` names outside its comments and strings, as whole words that are not string
// identifiers ($owner, #owner, ...): what its rules may read of a file besides the bytes. A
// string left open ends at its line's end, so a quote in an unusual regular expression hides at
// most the rest of that line.
std::set<std::string> variables_named(std::string_view text, const std::set<std::string>& names);

// The file type a rule sees as `filetype`: from the first bytes, then the name (see README).
std::string file_type(std::string_view data, std::string_view extension);

}  // namespace yara
