#include "monitor/exclusion.hpp"

#include "lib/exec.hpp"
#include "lib/log.hpp"

#include <algorithm>
#include <array>

namespace monitor {

namespace {

constexpr std::string_view k_bind_mounts = "/virtfs/";

}  // namespace

bool may_be_executed(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string name =
      lib::lower_ascii(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == ".htaccess" || name == ".user.ini") {
    return true;
  }
  static constexpr std::array<std::string_view, 8> k_scripts = {"phtml", "phar", "pht", "pl",
                                                                "py",    "cgi",  "sh",  "shtml"};
  // Every extension counts, not only the last: Apache hands x.php.jpg to PHP where a handler
  // is set by extension.
  std::size_t dot = name.find('.', 1);
  while (dot != std::string::npos) {
    const std::size_t next = name.find('.', dot + 1);
    const std::string_view extension = std::string_view(name).substr(
        dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    if (extension.starts_with("php") ||
        std::find(k_scripts.begin(), k_scripts.end(), extension) != k_scripts.end()) {
      return true;
    }
    dot = next;
  }
  return false;
}

Exclusion::Exclusion(const std::string& expression, ExpressionOwner owner)
    : m_owner(owner),
      m_watcher(owner == ExpressionOwner::administrator ? expression : "(/virtfs/)") {
  m_compiled = ::regcomp(&m_regex, expression.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
  if (!m_compiled) {
    LOG_ERROR("The watcher's exclude expression does not compile: ", expression);
  }
}

Exclusion::~Exclusion() {
  if (m_compiled) {
    ::regfree(&m_regex);
  }
}

bool Exclusion::excludes(const std::string& path) const {
  if (path.find(k_bind_mounts) != std::string::npos) {
    return true;
  }
  if (!m_compiled || ::regexec(&m_regex, path.c_str(), 0, nullptr, 0) != 0) {
    return false;
  }
  return m_owner == ExpressionOwner::administrator || !may_be_executed(path);
}

}  // namespace monitor
