/*
 * Turns version text into a number under strict rules, and sorts an installed version file into
 * found, missing or corrupt by that same conversion.
 */
#include "update/version.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"

#include <sys/stat.h>

#include <charconv>

namespace update {

lib::Result<std::int64_t> parse_version(std::string_view text) {
  const std::string quoted = "strconv.Atoi: parsing \"" + std::string(text) + "\": ";
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return lib::Error(quoted + "invalid syntax");
  }
  // Leading zeros count as digits, so "00000000001" is refused. Ten digits reach at most
  // 9999999999, which fits the 64-bit value below.
  if (text.size() > k_max_version_digits) {
    return lib::Error(quoted + "value out of range");
  }
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

LocalVersion read_local_version(const std::string& path) {
  LocalVersion local;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return local;
  }
  // An unreadable file becomes empty text, which parse_version rejects as invalid syntax.
  local.text = lib::trim(lib::read_file(path).value_or(""));
  auto value = parse_version(local.text);
  if (!value) {
    local.state = LocalVersion::State::corrupt;
    local.error = value.error();
    return local;
  }
  local.state = LocalVersion::State::found;
  local.value = *value;
  return local;
}

}  // namespace update
