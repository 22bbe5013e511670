#pragma once

#include <string>
#include <vector>

namespace config {

// Every fixed path of the program, built once from the root of the file system. Production uses
// Layout::system(); a unit test builds Layout::under(temporary_directory) and gets the same tree
// below its own directory.
struct Layout {
  static Layout system() { return under(""); }
  static Layout under(const std::string& root);

  std::string root;  // prefix of every path below ("" in production)
  std::string install_root;

  // Under the install root.
  std::string config_file;
  std::string config_last_good;  // root's copy of the last config.json that read without an error
  std::string deployment_file;
  std::string secrets_file;  // the deployment's secrets, readable by root and the secrets group
  std::string monitor_pid_file;
  std::string monitor_list_file;
  std::string monitor_work_list;
  std::string inotify_pid_file;
  std::string monitor_dir_script;  // the installation's script that writes monitor_list_file
  std::string monitor_ignore_file;
  std::string user_monitor_ignore_file;
  std::string ignore_paths_file;
  std::string user_ignore_paths_file;
  std::string signature_dir;
  // The YARA rules: the vendor's torvelund-*.yar, the administrator's custom-*.yar(a).
  std::string yara_dir;
  std::string yara_version_file;
  std::string custom_blacklist_file;
  std::string whitelist_fp_file;
  std::string custom_whitelist_fp_file;
  std::string whitelist_ign2_file;
  std::string custom_whitelist_ign2_file;
  std::string pattern_dir;
  std::string pattern_database;
  std::string pattern_ignore_paths_file;
  std::string pattern_ignore_strings_file;
  std::string pattern_whitelist_file;
  std::string tmp_dir;
  std::string reports_fallback_dir;
  std::string debug_marker_file;
  std::string signature_version_file;
  std::string pattern_version_file;
  std::string matcher_cache_dir;
  // Root's verdicts of clean content kept across scans, under the digest of what made them.
  std::string verdict_cache_file;
  std::string update_signing_key;
  // The updater's own files, root's alone: what it installed (records), its staged sets.
  std::string update_dir;
  std::string update_pid_file;

  // The group of the accounts that may read the secrets file, the pattern database and the
  // compiled signature set (root and, for the upload hooks, the web server's account).
  std::string secrets_group = "torvelund";
  std::string full_scan_pid_file;
  std::string cron_scan_pid_file;
  std::string first_full_scan_marker;

  // Elsewhere on the system.
  std::string quarantine_scans_dir;
  std::string quarantine_http_dir;
  std::string quarantine_ftp_dir;
  std::string log_dir;
  // The upload hooks' logs. The ModSecurity hook's directory belongs to the web server's account,
  // whose rights the hook runs with.
  std::string upload_log_dir;
  std::string upload_database;
  std::string upload_debug_log;
  std::string ftp_database;
  // The accounts web servers run as, in the order they are looked for where no panel sets one;
  // under cPanel or DirectAdmin the web server runs as `panel_web_account`.
  std::vector<std::string> web_accounts = {"www-data", "apache"};
  std::string panel_web_account = "nobody";
  std::string directadmin_dir;
  std::string cpanel_dir;
  std::string cpanel_admin_ui_version_file;
  std::string cpanel_user_ui_version_file;
  std::string directadmin_admin_ui_version_file;
  std::string directadmin_user_ui_version_file;
  std::string cpanel_version_file;
  std::string cpanel_domains_file;  // /etc/userdatadomains
  std::string plesk_version_file;
  std::string plesk_vhosts_dir;
  std::vector<std::string> default_web_dirs;  // searched when no panel is found
  std::string cron_spool_dir;
  std::string rbl_dir_directadmin;
  std::string rbl_dir_default;
  std::vector<std::string> clamscan_candidates;
  std::vector<std::string> sigtool_candidates;
  std::string sendmail;

  // The file monitor's watcher output, the part of it taken so far, its batches and its table.
  std::string inotify_log;
  std::string inotify_position;
  std::string inotify_batch;
  // The time (seconds since the epoch) before which the monitor scanned every change: a daemon
  // started again sweeps for what changed since.
  std::string monitor_state;
  std::string monitor_database;

  // The resident scan service and the ClamAV daemon it passes files to, each with its own
  // runtime directory, and the daemon's configuration, which the installation writes.
  std::string scan_service_dir;
  std::string scan_service_socket;
  std::string clamd_dir;
  std::string clamd_socket;
  std::string clamd_config;

  // The WAF collector and the RBL checker.
  std::string waf_pid_file;
  std::string waf_database;
  std::string ea4_marker_file;
  std::string cpanel_ea4_error_log;
  std::string cpanel_apache_error_log;
  std::vector<std::string> error_log_candidates;  // in the order they are tried
  std::string rbl_zone_file;
  std::string rbl_ip_list_file;
};

}  // namespace config
