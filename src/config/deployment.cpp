#include "config/deployment.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"

namespace config {

Deployment parse_deployment(std::string_view text) {
  Deployment d;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string line = lib::trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string::npos) {
      continue;
    }
    const std::string key = lib::trim(line.substr(0, equals));
    std::string value = lib::trim(line.substr(equals + 1));
    if (key == "DB_PASSPHRASE") {
      d.db_passphrase = Secret(std::move(value));
    } else if (key == "DOWNLOAD_BASE_URL") {
      d.download_base_url = std::move(value);
    } else if (key == "REPORT_EMAIL") {
      d.report_email = std::move(value);
    } else if (key == "IP_ECHO_HTTPS_URL") {
      d.ip_echo_https_url = std::move(value);
    } else if (key == "IP_ECHO_HTTP_URL") {
      d.ip_echo_http_url = std::move(value);
    } else if (key == "WAF_RULE_TAG") {
      d.waf_rule_tag = std::move(value);
    } else if (key == "PASTE_SITE_DOMAIN") {
      d.paste_site_domain = std::move(value);
    }
  }
  return d;
}

Deployment load_deployment(const std::string& path) {
  auto text = lib::read_file(path);
  return text ? parse_deployment(*text) : Deployment{};
}

}  // namespace config
