#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace update {

// The plain file names of a downloaded file list, in order: each line without surrounding white
// space; empty lines, names holding a path separator or a NUL byte, "." and ".." are left out.
std::vector<std::string> listed_names(std::string_view list);

// Whether `name` is one of the site's own files (custom-*), which an update never replaces.
bool is_site_file(std::string_view name);

}  // namespace update
