/*
 * Turns a downloaded file list into plain names and recognises the site's own files by their
 * prefix.
 */
#include "update/file_list.hpp"

#include "lib/exec.hpp"

namespace update {

std::vector<std::string> listed_names(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string name = lib::trim(list.substr(start, end - start));
    start = end + 1;
    // The explicit length 2 keeps the NUL in the search set; without it the view would end after
    // the slash.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

bool is_site_file(std::string_view name) {
  return name.starts_with("custom-");
}

}  // namespace update
