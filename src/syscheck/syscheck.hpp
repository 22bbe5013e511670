#pragma once

#include "yara/rule_set.hpp"

#include "config/config.hpp"
#include "config/environment.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace syscheck {

// The external tools the program needs, in the order the table shows them.
const std::vector<std::string>& required_tools();

// The `syscheck` and `test` commands: writes to `out` the table of required tools with where
// each was found in the search path, found rows in green and missing ones in white on red;
// colour sequences only when `colours` is true. Nothing is installed or changed.
void CheckSystemRequirements(std::ostream& out, bool colours);

// Writes to `out` whether the configuration file read without an error, or what was wrong.
void CheckConfiguration(const config::Environment& env, const config::ConfigStore& config,
                        std::ostream& out, bool colours);

// Writes to `out` whether ClamAV loads the signature directory, naming each file that does not.
void CheckSignatures(const config::Environment& env, std::ostream& out, bool colours);

// Writes to `out` which YARA rules `rules` holds (none when null), from which files, and each
// rule file that did not compile.
void CheckYaraRules(const config::Environment& env, const yara::RuleSet* rules, std::ostream& out,
                    bool colours);

// Writes to `out` how updates are trusted: the download mirror, and whether its signing key is
// installed and usable, or unsigned updates are allowed over https, or updates are refused.
void CheckUpdateTrust(const config::Environment& env, std::ostream& out, bool colours);

// Every check above as one JSON document: a "syscheck" object with "ok" (every tool found and no
// check failed), "tools" (name, found, path) and "checks" (check, status, message).
std::string SyscheckJson(const config::Environment& env, const config::ConfigStore& config,
                         const yara::RuleSet* rules);

// Whether the scan service and the product's ClamAV daemon answer on their sockets (without
// them every scan runs in its own process, as before).
void CheckResidentEngines(const config::Environment& env, std::ostream& out, bool colours);

}  // namespace syscheck
