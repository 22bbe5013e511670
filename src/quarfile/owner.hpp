#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quarfile {

// The five owner values `stat -c "%a %u %g %U %G"` prints for a file.
struct Owner {
  std::string perm;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string user;   // "UNKNOWN" when the account database has no name
  std::string group;  // likewise
};

Owner owner_of(const struct stat& st);

// The permission bits of `perm` read as octal; empty when it is not an octal number of them.
std::optional<mode_t> parse_perm(const std::string& perm);

// The IDs of the user and group names, as `chown user:group` finds them (a name of digits that
// no account holds is taken as the ID itself).
std::optional<uid_t> uid_of(const std::string& user);
std::optional<gid_t> gid_of(const std::string& group);

}  // namespace quarfile
