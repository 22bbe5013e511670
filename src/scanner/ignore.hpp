#pragma once

#include "lib/result.hpp"

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

namespace scanner {

// The ignore expressions of the ignore-paths files: POSIX extended regular expressions, one per
// line, each searched for anywhere in a path (an unanchored search; "^" and "$" are the ends of
// the path). A blank line matches every path.
class IgnoreFilter {
 public:
  // Compiles the expressions of `files`, in order. Fails when a file cannot be read or an
  // expression does not compile: the caller then treats the filter as failed.
  static lib::Result<IgnoreFilter> load(const std::vector<std::string>& files);

  // Whether some expression matches anywhere in `path`.
  bool ignores(const std::string& path) const;

 private:
  // A compiled expression, freed with its owner.
  struct Compiled {
    regex_t regex{};
    Compiled() = default;
    ~Compiled() { ::regfree(&regex); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
  };

  bool m_match_all = false;
  std::vector<std::unique_ptr<Compiled>> m_expressions;
};

}  // namespace scanner
