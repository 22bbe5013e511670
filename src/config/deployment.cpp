#include "config/deployment.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace config {

namespace {

// A setting of seconds or bytes: a positive decimal number of at most nine digits; anything else
// keeps `current`.
std::int64_t positive_number(const std::string& value, std::int64_t current) {
  // Nine digits at most keep std::stoll from throwing, as 999999999 fits easily. "-5" and "60s"
  // fail the digit test; "000" passes it and is turned down below as not positive.
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return current;
  }
  const std::int64_t number = std::stoll(value);
  return number > 0 ? number : current;
}

}  // namespace

Deployment parse_deployment(std::string_view text, Deployment base) {
  Deployment d = std::move(base);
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
    } else if (key == "METRICS_TEXTFILE_DIR") {
      d.metrics_textfile_dir = std::move(value);
    } else if (key == "LOG_FORMAT") {
      d.log_format = value == "logfmt" || value == "json" ? value : "text";
    } else if (key == "UPDATE_ALLOW_UNSIGNED") {
      d.update_allow_unsigned = value == "yes";
    } else if (key == "UPDATE_MAX_TIME") {
      d.update_max_time = positive_number(value, d.update_max_time);
    } else if (key == "UPDATE_LOW_SPEED_LIMIT") {
      d.update_low_speed_limit = positive_number(value, d.update_low_speed_limit);
    } else if (key == "UPDATE_LOW_SPEED_TIME") {
      d.update_low_speed_time = positive_number(value, d.update_low_speed_time);
    } else if (key == "SCAN_MAX_FILE_SIZE") {
      d.scan_max_file_size = positive_number(value, d.scan_max_file_size);
    } else if (key == "SCAN_PHP_ANALYSIS") {
      d.scan_php_analysis = value != "no";
    } else if (key == "SCAN_REPORT_OVER_BUDGET") {
      d.scan_report_over_budget = value != "no";
    } else if (key == "SCAN_SHARING") {
      d.scan_sharing = value != "no";
    } else if (key == "SCAN_VERDICT_CACHE") {
      d.scan_verdict_cache = value != "no";
    } else if (key == "SCAN_VERDICT_CACHE_ENTRIES") {
      d.scan_verdict_cache_entries = positive_number(value, d.scan_verdict_cache_entries);
    } else if (key == "MONITOR_WATCHER") {
      if (value == "auto" || value == "fanotify-descriptors" || value == "inotify") {
        d.monitor_watcher = std::move(value);
      }
    } else if (key == "MONITOR_MAX_PENDING") {
      d.monitor_max_pending = positive_number(value, d.monitor_max_pending);
    } else if (key == "MONITOR_FILES_PER_CYCLE") {
      d.monitor_files_per_cycle = positive_number(value, d.monitor_files_per_cycle);
    } else if (key == "MONITOR_SWEEP_INTERVAL") {
      d.monitor_sweep_interval = positive_number(value, d.monitor_sweep_interval);
    } else if (key == "MONITOR_TEST_BOUNDED_QUEUE") {
      d.monitor_test_bounded_queue = value == "yes";
    } else if (key == "SCAN_SERVICE") {
      d.scan_service = value != "no";
      d.scan_service_batches = value != "no" && value != "single";
      d.scan_service_every_batch = value == "all";
    } else if (key == "SCAN_SERVICE_BATCH_FILES") {
      d.scan_service_batch_files = positive_number(value, d.scan_service_batch_files);
    } else if (key == "SCAN_SERVICE_WORKERS") {
      d.scan_service_workers = positive_number(value, d.scan_service_workers);
    } else if (key == "SCAN_SERVICE_QUEUE") {
      d.scan_service_queue = positive_number(value, d.scan_service_queue);
    } else if (key == "SCAN_SERVICE_TIMEOUT") {
      d.scan_service_timeout = positive_number(value, d.scan_service_timeout);
    }
  }
  return d;
}

Deployment load_deployment(const std::string& path) {
  auto text = lib::read_file(path);
  return text ? parse_deployment(*text) : Deployment{};
}

Deployment load_deployment(const std::string& path, const std::string& secrets_path) {
  Deployment d = load_deployment(path);
  if (::access(secrets_path.c_str(), R_OK) != 0) {
    // errno is copied before a later call can change it. A secrets file that does not exist logs
    // nothing.
    const int error = errno;
    if (error != ENOENT) {
      LOG_DEBUG("Deployment secrets not read: ", lib::errno_error(secrets_path, error));
    }
    return d;
  }
  auto text = lib::read_file(secrets_path);
  if (!text) {
    LOG_DEBUG("Deployment secrets not read: ", text.error());
    return d;
  }
  return parse_deployment(*text, std::move(d));
}

}  // namespace config
