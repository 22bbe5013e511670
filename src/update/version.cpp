#include "update/version.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/http.hpp"
#include "lib/log.hpp"

#include <sys/stat.h>

#include <charconv>

namespace update {

lib::Result<std::int64_t> parse_version(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  const std::string quoted = "strconv.Atoi: parsing \"" + std::string(text) + "\": ";
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return lib::Error(quoted + "invalid syntax");
  }
  // The sign is parsed with the digits so that the most negative value fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return lib::Error(quoted + "value out of range");
  }
  return value;
}

std::optional<std::int64_t> fetch_remote_version(const std::string& url, std::string_view label) {
  auto text = lib::GetURLContent(url);
  if (!text) {
    LOG_ERROR(text.error());
    return std::nullopt;
  }
  LOG_DEBUG(label, *text);
  auto version = parse_version(*text);
  if (!version) {
    LOG_ERROR(version.error());
    return std::nullopt;
  }
  return *version;
}

LocalVersion read_local_version(const std::string& path) {
  LocalVersion local;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return local;
  }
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
