#pragma once

#include "lib/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace lib {

// An account of the system's account database.
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
  std::string home;
};

// A group of the system's account database.
struct GroupEntry {
  std::string name;
  gid_t gid = 0;
};

// Lookups in the account database through the C library, and so through whatever directory
// service the system names. An entry that does not exist is nullopt; a lookup that fails (a
// directory service that does not answer, say) is an error.
Result<std::optional<UserEntry>> lookup_user(const std::string& name);
Result<std::optional<UserEntry>> lookup_user(uid_t uid);
Result<std::optional<GroupEntry>> lookup_group(const std::string& name);
Result<std::optional<GroupEntry>> lookup_group(gid_t gid);

// The same lookups for callers to whom a failed lookup means no entry.
std::optional<UserEntry> find_user(const std::string& name);
std::optional<UserEntry> find_user(uid_t uid);
std::optional<GroupEntry> find_group(const std::string& name);
std::optional<GroupEntry> find_group(gid_t gid);

}  // namespace lib
