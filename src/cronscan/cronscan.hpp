#pragma once

#include "config/config.hpp"
#include "config/layout.hpp"
#include "lib/result.hpp"
#include "scanner/report.hpp"
#include "scanner/scan_file.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace cronscan {

// --- The full-server scan ---

// Returns only when no other full-server scan runs; this process then owns the full-server PID
// file (and its lock) until it ends. Otherwise logs "Another scan is already running with PID "
// and the PID, and ends the process with status 1.
void verifySingleInstance(const config::Layout& layout);

// Whether a file of `st` is listed by a full-server scan with the day limit `days` at `now`:
// every regular file when `days` is 0, else those modified less than `days` × 24 hours ago.
bool modified_within(const struct stat& st, std::int64_t days, std::time_t now);

// Scans the web directories of every hosting account as one recorded scan (printed to `out`)
// and returns its report: root only, one full-server scan at a time, the accounts of the panel
// the server carries (the last found of cPanel, Plesk, DirectAdmin; /home and /var/www/html
// without one), every regular file under them or, with `days` above 0, those modified in the
// last `days` days. Fails only when the file list cannot be created.
lib::Result<scanner::ScanReport> ScanAllAccounts(const scanner::ScanContext& ctx,
                                                 const config::Config& config, std::int64_t days,
                                                 const std::string& scan_id_file,
                                                 std::ostream& out);

struct FullScanOptions {
  std::string email;  // the recipient; empty: the configured one
  std::int64_t days = 0;
  std::string scan_id_file;
};

// The `scan-all-accounts` command: lowers the priority, scans all accounts and mails the report
// whether or not anything was found. Returns whether it found something; a scan that failed, or
// whose report could not be mailed, ends the process with status 1.
bool ScanAllAccountsCommand(const scanner::ScanContext& ctx, const config::ConfigStore& config,
                            const FullScanOptions& options, std::ostream& out);

// --- The cron scan ---

// The cron scan's guard over its own PID file, as verifySingleInstance, refusing with "Another
// cron scan is already running with PID ".
void verifySingleInstanceCron(const config::Layout& layout);

// What a cron run does.
enum class CronPlan { first_full_scan, disabled, not_today, weekly, daily };

// The plan for a run: the first full scan while `marker_exists` is false, whatever the
// configuration; then none when RunFullScan is "disabled", the weekly scan when it is "weekly"
// and `today` is exactly WeeklyScanDay (else none today), the daily scan for any other value.
CronPlan plan_cron_scan(bool marker_exists, const config::Config& config, std::string_view today);

// The English name of the weekday of `when` in local time ("Monday" ... "Sunday").
std::string weekday_name(std::time_t when);

struct CronOptions {
  std::string email_from = "default";  // "default": the program's mailbox on this host
  std::string email_to = "default";    // "default": the configured recipient
  std::string scan_id_file;
};

// The `cron-scan` command: root only, one cron scan at a time; the first run scans every file
// and writes the first-full-scan marker, later runs scan the recently modified files daily or
// weekly as configured; each scan's report is mailed. Returns whether it found something;
// failures end the process as ScanAllAccountsCommand's do.
bool RunScan(const scanner::ScanContext& ctx, const config::ConfigStore& config,
             const CronOptions& options, std::ostream& out);

}  // namespace cronscan
