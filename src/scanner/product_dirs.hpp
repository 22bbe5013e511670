#pragma once

#include "config/environment.hpp"
#include "lib/walk.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace scanner {

// The directories the program keeps its own files in: the quarantines (root's under
// /home/.quarantine, each account's ~/.torvelund/.quarantine), the reports and the temporary
// lists. A scan that walks into one from above leaves it out: quarantined files were found
// already, and quarantining them again would bury them under a second name, where their
// account's restore-file no longer finds them.
class ProductDirectories {
 public:
  explicit ProductDirectories(const config::Environment& env);

  // Whether the directory `path`, whose own status is `st`, is one of them. An account's own
  // ~/.torvelund/{.quarantine,reports,tmp} counts only in the home directory of the account
  // that owns it: one made anywhere else is scanned like any other directory.
  bool holds(const std::string& path, const struct stat& st) const;

  // Whether `path` lies inside one of them.
  bool contains(const std::string& path) const;

  // holds() as a walk takes it.
  lib::DirectorySkip skip() const;

 private:
  std::vector<std::pair<dev_t, ino_t>> m_fixed;
};

}  // namespace scanner
