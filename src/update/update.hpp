#pragma once

#include "config/environment.hpp"
#include "lib/exit.hpp"

#include <iostream>

namespace update {

// Whether the user asked for the update whatever the versions say.
enum class Force { no, yes };

// UpdateDB / UpdateDB2: bring the signature directory (db) or the pattern directory (db2) up to
// date from the download mirror when its version is higher, the local version file is missing
// or unreadable as a number, or `force` is set. The set is the one the mirror's manifest lists,
// signed with the update signing key (or, where the deployment allows it over https, its file
// list), installed whole or not at all: every file checked against the manifest, the complete
// new set checked by the engine that reads it, then installed in one journalled step. The site's
// own custom-* files are never replaced, and a file the administrator changed is kept, with the
// vendor's beside it as NAME.vendor-new. Messages go to `out`, errors to the log; the result
// is a failure whenever the update was refused.
//
// UpdateDB then brings the YARA rule directory (yara) up to date the same way, in the same run,
// once the signature directory is: only from a signed manifest that lists nothing but the
// vendor's torvelund-*.yar files, after which root compiles the rules again. A mirror that
// publishes no yara channel, or a deployment allowed unsigned updates, leaves the rules as they
// are, with a warning.
lib::ExitStatus UpdateDB(const config::Environment& env, Force force,
                         std::ostream& out = std::cout);
lib::ExitStatus UpdateDB2(const config::Environment& env, Force force,
                          std::ostream& out = std::cout);

// UpdateUI / UpdateUserUI: run the vendor's update script of the installed control panel's
// administrator or user interface when the mirror's version is higher, the local version file
// is missing or unreadable, or `force` is set. The script runs only when its signed statement
// (update signing key) names its bytes, this interface and the version compared, which is not
// below the installed one; exactly the verified bytes run.
lib::ExitStatus UpdateUI(const config::Environment& env, Force force,
                         std::ostream& out = std::cout);
lib::ExitStatus UpdateUserUI(const config::Environment& env, Force force,
                             std::ostream& out = std::cout);

}  // namespace update
