#pragma once

#include "config/layout.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace serverscan {

// Findings of the server checks: one text per finding, each ending in a line break.
using Findings = std::vector<std::string>;

// Appends a finding for every cron table under the cron spool whose content matches the paste
// site's domain `paste_domain` (a case-insensitive regular expression), with its lines that
// mention "pastebin".
void checkCronPastebin(const config::Layout& layout, const std::string& paste_domain,
                       Findings& findings);

// Appends a finding for every cron table under the cron spool that mentions /var/tmp, in any
// letter case, with those lines.
void checkCronVarTmp(const config::Layout& layout, Findings& findings);

// The `serverscan` command: runs both checks, paste-site findings first, and writes the
// findings (each followed by an empty line) or the all-clear to `out`.
void Check(const config::Layout& layout, const std::string& paste_domain, std::ostream& out);

}  // namespace serverscan
