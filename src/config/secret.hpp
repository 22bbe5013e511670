#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

namespace config {

// A value that must never reach a log line, a message or a report: it formats as asterisks and
// gives its text only through reveal().
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : m_value(std::move(value)) {}
  const std::string& reveal() const { return m_value; }
  bool empty() const { return m_value.empty(); }

 private:
  std::string m_value;
};

}  // namespace config

template <>
struct fmt::formatter<config::Secret> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const config::Secret& /*secret*/, Context& ctx) const {
    return fmt::formatter<std::string_view>::format("********", ctx);
  }
};
