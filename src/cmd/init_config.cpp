#include "cmd/init_config.hpp"

#include <yaml-cpp/yaml.h>

#include "lib/exit.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace cmd {

namespace {

// Extensions the settings reader knows, in the order they are searched.
constexpr const char* k_extensions[] = {"json", "yaml", "yml"};

std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return path.substr(dot + 1);
}

// A settings file larger than this is not one.
constexpr off_t k_max_settings_size = 1024 * 1024;

enum class Found { by_flag, in_home };

// The content of the settings file at `path`, or nothing. HOME may be an account's (sudo -E,
// panel hooks), so a file found there is opened without following a link, never waits on a FIFO
// or a device, and is read only when it is a regular file of the invoking user or root. A file
// named on the command line may be a link.
std::optional<std::string> read_settings_text(const std::string& path, Found found) {
  const int follow = found == Found::in_home ? O_NOFOLLOW : 0;
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > k_max_settings_size) {
    return std::nullopt;
  }
  if (found == Found::in_home && st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0 || text.size() + static_cast<std::size_t>(n) > k_max_settings_size) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Whether `path` is a settings file the reader can read.
bool read_settings(const std::string& path, Found found) {
  auto text = read_settings_text(path, found);
  if (!text) {
    return false;
  }
  const std::string ext = extension_of(path);
  if (ext == "json") {
    return nlohmann::json::accept(*text);
  }
  if (ext == "yaml" || ext == "yml") {
    try {
      const YAML::Node node = YAML::Load(*text);
      return node.IsNull() || node.IsMap();
    } catch (const YAML::Exception&) {
      return false;
    }
  }
  return false;
}

}  // namespace

void initConfig(const FlagValues& flags) {
  std::string path = flags.config_file;
  const Found found = path.empty() ? Found::in_home : Found::by_flag;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      std::printf("$HOME is not defined\n");
      lib::request_exit(lib::ExitStatus::failure);
    }
    for (const char* ext : k_extensions) {
      std::string candidate = std::string(home) + "/.torvelund." + ext;
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0) {
        path = candidate;
        break;
      }
    }
  }
  if (!path.empty() && read_settings(path, found)) {
    std::printf("Using config file: %s\n", path.c_str());
  }
}

}  // namespace cmd
