#include "cmd/init_config.hpp"

#include <yaml-cpp/yaml.h>

#include "lib/exit.hpp"
#include "lib/files.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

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

// Whether `path` is a settings file the reader can read.
bool read_settings(const std::string& path) {
  auto text = lib::read_file(path);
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
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      std::printf("$HOME is not defined\n");
      lib::request_exit(lib::ExitStatus::failure);
    }
    for (const char* ext : k_extensions) {
      std::string candidate = std::string(home) + "/.torvelund." + ext;
      if (!lib::FileNotExists(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  if (!path.empty() && read_settings(path)) {
    std::printf("Using config file: %s\n", path.c_str());
  }
}

}  // namespace cmd
