#include "update/mirror.hpp"

#include "update/version.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

namespace update {

namespace {

// A version file is a number and a line end, give or take some white space.
constexpr std::size_t k_max_version_file_size = 64;

lib::Result<std::int64_t> read_published_version(const std::string& text, std::string_view label) {
  const std::string trimmed = lib::trim(text);
  LOG_DEBUG(label, trimmed);
  return parse_version(trimmed);
}

}  // namespace

lib::Result<Mirror> Mirror::open(const config::Environment& env, Use use) {
  const config::Deployment& d = env.deployment;
  const std::string& key_file = env.layout.update_signing_key;
  if (d.download_base_url.empty()) {
    return lib::Error("No download mirror: DOWNLOAD_BASE_URL is not set in " +
                      env.layout.deployment_file);
  }
  lib::TransferLimits limits;
  limits.max_time = std::chrono::seconds(d.update_max_time);
  limits.low_speed_bytes = static_cast<std::size_t>(d.update_low_speed_limit);
  limits.low_speed_time = std::chrono::seconds(d.update_low_speed_time);
  // A key file that exists takes precedence: if it cannot be read, open fails rather than falling
  // back to unsigned updates. With a key, neither UPDATE_ALLOW_UNSIGNED nor the scheme of the base
  // URL is looked at.
  if (lib::path_exists(key_file)) {
    auto key = lib::read_file(key_file);
    if (!key) {
      return key.error();
    }
    return Mirror(d.download_base_url, std::move(*key), limits);
  }
  const std::string missing = "no update signing key at " + key_file +
                              ": install the mirror's public key there (README, \"Running a "
                              "download mirror\")";
  // Tested before update_allow_unsigned, so that setting cannot admit an unsigned script.
  if (use == Use::interface_scripts) {
    return lib::Error("Interface updates are refused: " + missing +
                      "; interface scripts run as root and only when signed");
  }
  if (!d.update_allow_unsigned) {
    return lib::Error("Updates are refused: " + missing +
                      ", or set UPDATE_ALLOW_UNSIGNED=yes with an https:// DOWNLOAD_BASE_URL in " +
                      env.layout.deployment_file);
  }
  if (!d.download_base_url.starts_with("https://")) {
    return lib::Error(
        "Updates are refused: UPDATE_ALLOW_UNSIGNED=yes needs an https:// "
        "DOWNLOAD_BASE_URL, not " +
        d.download_base_url);
  }
  // Kept in the stored limits, so text, fetch and version all inherit it.
  limits.https_only = true;
  return Mirror(d.download_base_url, std::nullopt, limits);
}

lib::Result<std::string> Mirror::text(std::string_view path, std::size_t max_bytes) const {
  // Works on a copy, so the size cap of one call does not carry over to the next.
  lib::TransferLimits limits = m_limits;
  limits.max_bytes = max_bytes;
  return lib::download(url(path), limits);
}

lib::Status Mirror::fetch(std::string_view path, std::size_t max_bytes,
                          const lib::BodyReader& reader) const {
  lib::TransferLimits limits = m_limits;
  limits.max_bytes = max_bytes;
  return lib::fetch(url(path), limits, reader);
}

lib::Result<std::int64_t> Mirror::version(std::string_view path, std::string_view label) const {
  auto text = this->text(path, k_max_version_file_size);
  if (!text) {
    return text.error();
  }
  return read_published_version(*text, label);
}

lib::Result<std::optional<std::int64_t>> Mirror::published_version(std::string_view path,
                                                                   std::string_view label) const {
  lib::TransferLimits limits = m_limits;
  limits.max_bytes = k_max_version_file_size;
  auto text = lib::download_if_published(url(path), limits);
  if (!text) {
    return text.error();
  }
  if (!*text) {
    return std::optional<std::int64_t>();
  }
  auto version = read_published_version(**text, label);
  if (!version) {
    return version.error();
  }
  return std::optional<std::int64_t>(*version);
}

}  // namespace update
