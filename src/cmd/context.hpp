#pragma once

#include "config/environment.hpp"
#include "malware/engine.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cmd {

// Values bound to the flags of the command tree; handlers read them after parsing.
struct FlagValues {
  std::string config_file;
  std::string scan_id_file;
  bool debug = false;
  std::string cron_email_from = "default";
  std::string cron_email_to = "default";
  std::string scan_email_to;
  std::string scan_email_from;
  bool email_when_positive = false;
  bool quarantine = false;
  std::string full_scan_email;
  std::int64_t files_modified = 0;
  bool force = false;
  bool fail_on_detection = false;
  std::int64_t older_than = 0;  // quarantine-purge: days; 0 when not given
  bool json = false;            // --json: JSON on standard output
  bool no_cache = false;        // --no-cache: the batch scans skip the verdict cache
};

// Everything a command handler needs, created once by the entry.
struct Context {
  config::Environment env;
  std::shared_ptr<config::ConfigStore> config;
  FlagValues flags;
  std::unique_ptr<malware::Engine> engine;
  std::vector<std::string> dnsbl_zones;  // the RBL checker's zone list
  std::string waf_error_log;             // the web server's error log ("" when none)
};

}  // namespace cmd
