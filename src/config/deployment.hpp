#pragma once

#include "config/secret.hpp"
#include "lib/result.hpp"

#include <string>

namespace config {

// Settings that the deployment provides and the program does not carry itself, read once at
// start-up from etc/deployment.conf (KEY=value lines; blank lines, # comments and unknown keys
// ignored). A missing file leaves the built-in defaults.
struct Deployment {
  Secret db_passphrase;
  std::string download_base_url;
  std::string report_email = "root@localhost";
  std::string ip_echo_https_url;
  std::string ip_echo_http_url;
  std::string waf_rule_tag;
  std::string paste_site_domain = "pastebin.com";
};

// Parses the text of a deployment file over the built-in defaults.
Deployment parse_deployment(std::string_view text);

// Reads `path`; a missing or unreadable file gives the built-in defaults.
Deployment load_deployment(const std::string& path);

}  // namespace config
