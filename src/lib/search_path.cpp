/*
 * Finds the file a command name stands for: the search path is cut at its colons, each entry is
 * joined with the name, and the first candidate that passes the file test is returned.
 */
#include "lib/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace lib {

namespace {

// Directories usually carry the execute bit too, so access() alone would accept them. stat()
// follows symbolic links, so a link to a program passes.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  if (size == 0 || ::confstr(_CS_PATH, path.data(), size) == 0) {
    return "/usr/bin:/bin";
  }
  path.pop_back();  // the terminating null
  return path;
}

}  // namespace

std::string find_in_path(const std::string& name) {
  if (name.empty()) {
    return {};
  }
  if (name.find('/') != std::string::npos) {
    return is_executable_file(name) ? name : std::string();
  }
  const char* variable = std::getenv("PATH");
  // A PATH that is set but empty does not get the default: its single empty entry stands for the
  // working directory.
  const std::string search = variable != nullptr ? variable : default_search_path();
  std::string_view rest = search;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry means the working directory.
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    if (candidate.back() != '/') {
      candidate += '/';
    }
    candidate += name;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    // After a trailing colon the rest is empty, which gives one last round.
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace lib
