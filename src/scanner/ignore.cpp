#include "scanner/ignore.hpp"

#include "lib/files.hpp"

#include <array>

namespace scanner {

lib::Result<IgnoreFilter> IgnoreFilter::load(const std::vector<std::string>& files) {
  IgnoreFilter filter;
  for (const auto& file : files) {
    auto lines = lib::read_lines_limited(file);
    if (!lines) {
      return lines.error();
    }
    for (const auto& line : *lines) {
      if (line.empty()) {
        filter.m_match_all = true;
        continue;
      }
      regex_t regex{};
      const int rc = ::regcomp(&regex, line.c_str(), REG_EXTENDED | REG_NOSUB);
      if (rc != 0) {
        std::array<char, 256> message{};
        ::regerror(rc, &regex, message.data(), message.size());
        return lib::Error("ignore expression \"" + line + "\" in " + file + ": " + message.data());
      }
      auto compiled = std::make_unique<Compiled>();
      compiled->regex = regex;  // the compiled form holds no pointer to its own struct
      filter.m_expressions.push_back(std::move(compiled));
    }
  }
  return filter;
}

bool IgnoreFilter::ignores(const std::string& path) const {
  if (m_match_all) {
    return true;
  }
  for (const auto& expression : m_expressions) {
    if (::regexec(&expression->regex, path.c_str(), 0, nullptr, 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace scanner
