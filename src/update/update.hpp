#pragma once

#include "config/environment.hpp"

#include <iostream>

namespace update {

// Whether the user asked for the update whatever the versions say.
enum class Force { no, yes };

// UpdateDB / UpdateDB2: bring the signature directory (db) or the pattern directory (db2) up to
// date from the download server when the server's version is higher, the local version file is
// missing or unreadable as a number, or `force` is set. Every listed file is downloaded beside
// the installed one and renamed over it only when whole (and, for the pattern database, only
// when this installation can decrypt it); version.txt lands last and only when every other
// listed file did. The site's own custom-* files are never replaced. Messages go to `out`,
// errors to the log.
void UpdateDB(const config::Environment& env, Force force, std::ostream& out = std::cout);
void UpdateDB2(const config::Environment& env, Force force, std::ostream& out = std::cout);

// UpdateUI / UpdateUserUI: run the vendor's update script of the installed control panel's
// administrator or user interface when the server's version is higher, the local version file
// is missing or unreadable, or `force` is set. The script runs only when its Ed25519 signature
// verifies under the installation's update signing key, and exactly the verified bytes run.
void UpdateUI(const config::Environment& env, Force force, std::ostream& out = std::cout);
void UpdateUserUI(const config::Environment& env, Force force, std::ostream& out = std::cout);

}  // namespace update
