#include "config/layout.hpp"

namespace config {

Layout Layout::under(const std::string& root) {
  Layout l;
  l.root = root;
  l.install_root = root + "/opt/brannok/torvelund";
  const std::string& i = l.install_root;

  l.config_file = i + "/etc/config.json";
  l.deployment_file = i + "/etc/deployment.conf";
  l.secrets_file = i + "/etc/secrets.conf";
  l.monitor_pid_file = i + "/etc/monitor.pid";
  l.monitor_list_file = i + "/etc/monitor.txt";
  l.monitor_work_list = i + "/tmp/monitor.txt";
  l.inotify_pid_file = i + "/tmp/inotify.pid";
  l.monitor_dir_script = i + "/monitor/gendirlist.sh";
  l.monitor_ignore_file = i + "/etc/ignore_inotify";
  l.user_monitor_ignore_file = i + "/etc/user_ignore_inotify";
  l.ignore_paths_file = i + "/etc/ignore_paths";
  l.user_ignore_paths_file = i + "/etc/user_ignore_paths";
  l.signature_dir = i + "/db";
  l.custom_blacklist_file = i + "/db/custom-blacklist.hdb";
  l.whitelist_fp_file = i + "/db/whitelist.fp";
  l.custom_whitelist_fp_file = i + "/db/custom-whitelist.fp";
  l.whitelist_ign2_file = i + "/db/whitelist.ign2";
  l.custom_whitelist_ign2_file = i + "/db/custom-whitelist.ign2";
  l.yara_dir = i + "/yara";
  l.yara_version_file = i + "/yara/version.txt";
  l.pattern_dir = i + "/db2";
  l.pattern_database = i + "/db2/malware.db";
  l.pattern_ignore_paths_file = i + "/db2/ignore_paths";
  l.pattern_ignore_strings_file = i + "/db2/ignore_strings";
  l.pattern_whitelist_file = i + "/db2/whitelist.db";
  l.tmp_dir = i + "/tmp";
  l.reports_fallback_dir = i + "/reports/";
  l.debug_marker_file = i + "/etc/enabledebug";
  l.signature_version_file = i + "/db/version.txt";
  l.pattern_version_file = i + "/db2/version.txt";
  l.matcher_cache_dir = i + "/var/matcher-cache";
  l.verdict_cache_file = i + "/var/verdict-cache/verdicts.db";
  l.update_signing_key = i + "/etc/update-signing.pem";
  l.update_dir = i + "/var/update";
  l.config_last_good = i + "/var/config.json.last-good";
  l.update_pid_file = i + "/tmp/update.pid";
  l.full_scan_pid_file = i + "/tmp/full-server-scan.pid";
  l.cron_scan_pid_file = i + "/tmp/full-server-scan-cron.pid";
  l.first_full_scan_marker = i + "/etc/firstfullscancomplete";

  l.quarantine_scans_dir = root + "/home/.quarantine/scans";
  l.quarantine_http_dir = root + "/home/.quarantine/http";
  l.quarantine_ftp_dir = root + "/home/.quarantine/ftp";
  l.log_dir = root + "/var/log/torvelund";
  l.upload_log_dir = l.log_dir + "/fileupload";
  l.upload_database = l.upload_log_dir + "/fileupload.db";
  l.upload_debug_log = l.upload_log_dir + "/fileupload-debug.log";
  l.ftp_database = l.log_dir + "/pure-ftpd.db";
  l.directadmin_dir = root + "/usr/local/directadmin";
  l.cpanel_dir = root + "/usr/local/cpanel";
  l.cpanel_admin_ui_version_file = l.cpanel_dir + "/whostmgr/docroot/cgi/torvelund/version.txt";
  l.cpanel_user_ui_version_file = l.cpanel_dir + "/base/3rdparty/torvelund/version.txt";
  l.directadmin_admin_ui_version_file =
      l.directadmin_dir + "/plugins/torvelund/images/admin/version.txt";
  l.directadmin_user_ui_version_file =
      l.directadmin_dir + "/plugins/torvelund/images/user/version.txt";
  l.cpanel_version_file = root + "/usr/local/cpanel/version";
  l.cpanel_domains_file = root + "/etc/userdatadomains";
  l.plesk_version_file = root + "/usr/local/psa/version";
  l.plesk_vhosts_dir = root + "/var/www/vhosts";
  l.default_web_dirs = {root + "/home", root + "/var/www/html"};
  l.cron_spool_dir = root + "/var/spool/cron";
  l.rbl_dir_directadmin = root + "/home/admin/.torvelund/rbl";
  l.rbl_dir_default = root + "/root/.torvelund/rbl";
  for (const char* dir : {"/usr/local/cpanel/3rdparty/bin/", "/usr/bin/", "/usr/sbin/"}) {
    l.clamscan_candidates.push_back(root + dir + "clamscan");
    l.sigtool_candidates.push_back(root + dir + "sigtool");
  }
  l.sendmail = root + "/usr/sbin/sendmail";

  l.inotify_log = l.log_dir + "/inotify.log";
  l.inotify_position = l.log_dir + "/inotify.log.position";
  l.inotify_batch = l.log_dir + "/inotify.log.processing";
  l.monitor_state = l.log_dir + "/monitor.state";
  l.monitor_database = l.log_dir + "/monitor.db";

  l.scan_service_dir = root + "/run/torvelund/scan";
  l.scan_service_socket = l.scan_service_dir + "/scan.sock";
  l.clamd_dir = root + "/run/torvelund/clamd";
  l.clamd_socket = l.clamd_dir + "/clamd.sock";
  l.clamd_config = i + "/etc/clamd.conf";

  l.waf_pid_file = i + "/modsec/waflog.pid";
  l.waf_database = l.log_dir + "/waf.db";
  l.ea4_marker_file = root + "/etc/cpanel/ea4/is_ea4";
  l.cpanel_ea4_error_log = root + "/usr/local/apache/logs/error_log";
  l.cpanel_apache_error_log = root + "/var/log/apache2/error_log";
  for (const char* log : {"/var/log/apache2/error_log", "/usr/local/apache/logs/error_log",
                          "/var/log/httpd/error_log", "/var/log/apache2/error.log",
                          "/usr/local/apache/logs/error.log", "/var/log/httpd/error.log"}) {
    l.error_log_candidates.push_back(root + log);
  }
  l.rbl_zone_file = i + "/rbl/dnsbls.db";
  l.rbl_ip_list_file = i + "/rbl/ips.txt";
  return l;
}

}  // namespace config
