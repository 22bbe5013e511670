#pragma once

#include "config/environment.hpp"
#include "lib/result.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace hashlist {

// The administrator's own MD5 marks: the custom blacklist (db/custom-blacklist.hdb, malware the
// scanners report) and the custom whitelist FP file (db/custom-whitelist.fp, files they pass).
// Both are ClamAV hash databases: "MD5:size:name" lines. Entries are only appended; removing a
// file's hash rewrites the list in one step, so a scanner reading it meanwhile sees the old list
// or the new one.

// Appends the entry of the file at `path` named `malware_name`, its MD5 and size as `sigtool
// --md5` gives them, to the custom blacklist. The name is written exactly as given.
lib::Status AddFileToUserBlacklist(const config::Environment& env, const std::string& path,
                                   const std::string& malware_name);

// The same for the custom whitelist FP file, with `comment` as the entry's name.
lib::Status AddFileToUserWhitelist(const config::Environment& env, const std::string& path,
                                   const std::string& comment);

// Removes every line holding the current MD5 of the file at `path` from the custom blacklist;
// an error when none does.
lib::Status RemoveFileFromUserBlacklist(const config::Environment& env, const std::string& path);

// The same for the custom whitelist FP file.
lib::Status RemoveFileFromUserWhitelist(const config::Environment& env, const std::string& path);

// The commands `blacklist-file`, `whitelist-file` (a path and a name) and `unblacklist-file`,
// `unwhitelist-file` (a path): check the arguments, run the operation and write the outcome to
// `out`.
void BlacklistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                          std::ostream& out);
void WhitelistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                          std::ostream& out);
void UnblacklistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                            std::ostream& out);
void UnwhitelistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                            std::ostream& out);

}  // namespace hashlist
