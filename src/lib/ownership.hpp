#pragma once

#include "lib/result.hpp"

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace lib {

// Giving files to another account, as root, without being led astray: nothing here follows a
// symbolic link, and a file with more than one name (a hard link the account made to a file it
// does not own) is never given away.

// Makes the directory at `path` owned by `uid`:`gid` with `mode`, and with it each of the
// regular files `names` inside it that exist. A link at `path` is refused; a named entry that is
// a link, not a regular file or has more than one name is left as it is.
Status hand_over_directory(const std::string& path, uid_t uid, gid_t gid, unsigned mode,
                           std::initializer_list<std::string_view> names);

// Makes the regular file at `path` (never a link) owned by `uid`:`gid` with `mode`.
Status set_owner_and_mode(const std::string& path, uid_t uid, gid_t gid, unsigned mode);

}  // namespace lib
