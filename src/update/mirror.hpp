#pragma once

#include "config/environment.hpp"
#include "lib/http.hpp"
#include "lib/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// The download mirror as this installation trusts it: its base URL, the public key its
// statements must be signed with (or none, where the deployment allows unsigned updates over
// https), and the bounds of every transfer.
class Mirror {
 public:
  enum class Use { signature_sets, interface_scripts };

  // The mirror of the deployment, or the error that refuses every update: no base URL; no
  // signing key, unless `use` is a signature set and UPDATE_ALLOW_UNSIGNED=yes with an https
  // base URL. Interface scripts run as root and are never taken unsigned.
  static lib::Result<Mirror> open(const config::Environment& env, Use use);

  bool is_signed() const { return m_key.has_value(); }
  const std::string& key() const { return *m_key; }
  std::string url(std::string_view path) const { return m_base + std::string(path); }

  // The body at `path` (appended to the base URL), of at most `max_bytes`.
  lib::Result<std::string> text(std::string_view path, std::size_t max_bytes) const;
  // The body at `path` handed to `reader` as it arrives, of at most `max_bytes`.
  lib::Status fetch(std::string_view path, std::size_t max_bytes,
                    const lib::BodyReader& reader) const;
  // The version published at `path`: the text, without surrounding white space, logged at
  // debug level after `label`, then read as a version.
  lib::Result<std::int64_t> version(std::string_view path, std::string_view label) const;
  // As version(), but nothing when the mirror answers 404 (Not Found): it does not publish
  // that channel at all.
  lib::Result<std::optional<std::int64_t>> published_version(std::string_view path,
                                                             std::string_view label) const;

 private:
  Mirror(std::string base, std::optional<std::string> key, lib::TransferLimits limits)
      : m_base(std::move(base)), m_key(std::move(key)), m_limits(limits) {}

  std::string m_base;
  std::optional<std::string> m_key;
  lib::TransferLimits m_limits;
};

}  // namespace update
