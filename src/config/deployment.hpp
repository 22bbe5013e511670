#pragma once

#include "config/secret.hpp"
#include "lib/result.hpp"
#include "lib/walk.hpp"

#include <cstdint>
#include <string>

namespace config {

// Settings that the deployment provides and the program does not carry itself, read once at
// start-up from etc/deployment.conf and then etc/secrets.conf over it (KEY=value lines; blank
// lines, # comments and unknown keys ignored). deployment.conf is readable by every account;
// secrets.conf, which holds DB_PASSPHRASE, only by root and the secrets group. A missing file
// leaves the values before it.
struct Deployment {
  Secret db_passphrase;
  std::string download_base_url;
  std::string report_email = "root@localhost";
  std::string ip_echo_https_url;
  std::string ip_echo_http_url;
  std::string waf_rule_tag;
  std::string paste_site_domain = "pastebin.com";
  // The node exporter's textfile directory, where the metrics files go; empty turns them off.
  std::string metrics_textfile_dir = "/var/lib/prometheus/node-exporter/";
  // How log lines are written: "text" (the coloured lines), "logfmt" or "json" (one structured
  // record a line, for journald and log shippers). Any other value is "text".
  std::string log_format = "text";
  // Updates: without the mirror's key, only over https and only when the deployment says so.
  bool update_allow_unsigned = false;
  // Each update transfer: its whole time, and the speed below which it is ended after
  // `update_low_speed_time` seconds.
  std::int64_t update_max_time = 900;
  std::int64_t update_low_speed_limit = 1024;
  std::int64_t update_low_speed_time = 60;
  // Scans of directories skip (and list as skipped) files larger than this many bytes.
  std::int64_t scan_max_file_size = lib::k_listing_max_size;
  // The second engine's analysis of PHP code (normalised, decoded layer by layer, and matched
  // against the behaviour rules and every signature kind); SCAN_PHP_ANALYSIS=no turns it off.
  bool scan_php_analysis = true;
  // Whether a payload that needs more than the analysis's budgets is reported itself;
  // SCAN_REPORT_OVER_BUDGET=no turns that finding off.
  bool scan_report_over_budget = true;
  // Whether the files of one scan with the same content share one scan of their bytes
  // (SCAN_SHARING=no: every copy is scanned itself).
  bool scan_sharing = true;
  // Whether root's scans keep their clean verdicts across runs and take them again while the
  // signatures and the program stay the same (SCAN_VERDICT_CACHE=no: never), and how many
  // contents the cache holds at most, the least recently used dropped first.
  bool scan_verdict_cache = true;
  std::int64_t scan_verdict_cache_entries = 1000000;
  // The file monitor's watcher: "auto" (fanotify, with handles where the file system reports
  // them and descriptors where not; inotifywait where fanotify cannot be used),
  // "fanotify-descriptors" (fanotify's descriptor mode on every file system) or "inotify".
  std::string monitor_watcher = "auto";
  // Files waiting for a cycle beyond which the set is dropped for a sweep by change time.
  std::int64_t monitor_max_pending = 100000;
  // The most files one cycle scans; the accounts' files are taken in turns.
  std::int64_t monitor_files_per_cycle = 20000;
  // Seconds between two sweeps by change time, where the watcher may miss files moved in or
  // lose events without saying so (fanotify's descriptor mode, inotifywait).
  std::int64_t monitor_sweep_interval = 300;
  // For tests of the recovery from lost events only: fanotify's bounded queue of 16384 events.
  bool monitor_test_bounded_queue = false;
  // Whether scans ask the resident scan service first (SCAN_SERVICE=no: never; =single: only the
  // scans of one file, the upload hooks and scan-file; =yes: those and the batches of at most
  // SCAN_SERVICE_BATCH_FILES files; =all: every batch, whatever its size), and how many seconds
  // one request may take before the scan does the work itself.
  bool scan_service = true;
  bool scan_service_batches = true;
  bool scan_service_every_batch = false;
  std::int64_t scan_service_batch_files = 2000;
  // The service's workers (0: four per core) and how many requests wait for one at most.
  std::int64_t scan_service_workers = 0;
  std::int64_t scan_service_queue = 256;
  std::int64_t scan_service_timeout = 30;
};

// Parses the text of a deployment file over `base` (by default the built-in defaults): a key of
// the text replaces its value, the others keep theirs.
Deployment parse_deployment(std::string_view text, Deployment base = {});

// Reads `path`; a missing or unreadable file gives the built-in defaults.
Deployment load_deployment(const std::string& path);

// Reads `path` and then `secrets_path` over it. A secrets file this account may not read is
// skipped with a debug line: such an account scans without the pattern database.
Deployment load_deployment(const std::string& path, const std::string& secrets_path);

}  // namespace config
