#pragma once

#include <string>

namespace lib {

// Where `name` would run from: the first directory of the PATH environment variable (the
// system's default search path when it is unset) holding an executable regular file of that
// name, joined with the name, or an empty text. A name holding a slash is taken as it stands.
std::string find_in_path(const std::string& name);

}  // namespace lib
