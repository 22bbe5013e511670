#include "cronscan/cronscan.hpp"

#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"
#include "mail/mail.hpp"
#include "scanner/batch.hpp"
#include "scanner/report_mail.hpp"
#include "scanner/scan_output.hpp"

#include <array>
#include <tuple>

namespace cronscan {

namespace {

// Each window is a day longer than its schedule's interval, so consecutive scans overlap: 2 days
// accept files modified less than 172800 seconds ago, and a run that starts a little late misses
// nothing.
constexpr std::int64_t k_daily_days = 2;
constexpr std::int64_t k_weekly_days = 8;
constexpr std::string_view k_marker_text =
    "Dont delete this file. Else torvelund will run full deep scan again.";

struct Mail {
  std::string host;
  std::string sender;
  std::string recipient;
};

Mail mail_addresses(const CronOptions& options, const config::Config& config) {
  Mail mail;
  mail.host = lib::system_hostname();
  // Only the exact word "default" is replaced; other text, even an empty one, is used as given.
  mail.sender =
      options.email_from == "default" ? mail::program_mailbox(mail.host) : options.email_from;
  mail.recipient = options.email_to == "default" ? config.Email : options.email_to;
  return mail;
}

// The first run scans every file, mails the whole report and leaves the marker, also when the
// scan failed, so that the next runs follow the schedule.
bool first_full_scan(const scanner::ScanContext& ctx, const config::Config& config,
                     const CronOptions& options, const Mail& mail, std::ostream& out) {
  const config::Layout& layout = ctx.env.layout;
  LOG_INFO(layout.first_full_scan_marker, " not found. Running full server scan.");
  auto report = ScanAllAccounts(ctx, config, 0, options.scan_id_file, out);
  bool mailed = false;
  if (report) {
    mailed = scanner::EmailReport(*report, layout, mail.sender, mail.recipient,
                                  "Torvelund initial Full Scan Report [" + mail.host + "]");
  } else {
    LOG_ERROR(report.error());
  }
  if (lib::Status written = lib::write_file(layout.first_full_scan_marker, k_marker_text, 0644);
      !written) {
    LOG_ERROR(written.error());
  }
  if (!report) {
    lib::request_exit(lib::ExitStatus::failure);
  }
  scanner::FinishScanCommand(ctx, *report, !mailed);
  return report->FilesInfected > 0;
}

// A scheduled scan of the files modified in the last `days` days, mailed as the cron report.
bool recent_files_scan(const scanner::ScanContext& ctx, const config::Config& config,
                       const CronOptions& options, const Mail& mail, std::int64_t days,
                       const std::string& subject, std::ostream& out) {
  auto report = ScanAllAccounts(ctx, config, days, options.scan_id_file, out);
  if (!report) {
    LOG_ERROR(report.error());
    lib::request_exit(lib::ExitStatus::failure);
  }
  const bool mailed = scanner::EmailReportCron(*report, ctx.env.layout, mail.sender, mail.recipient,
                                               subject + " [" + mail.host + "]");
  scanner::FinishScanCommand(ctx, *report, !mailed);
  return report->FilesInfected > 0;
}

// With --json, the summary of a run that scanned nothing today.
void write_not_run(const scanner::ScanContext& ctx, std::string_view status) {
  if (ctx.output != nullptr && ctx.output->json && ctx.output->json_out != nullptr) {
    lib::json::ObjectWriter summary = scanner::json_object("summary");
    summary.add("kind", ctx.output->kind).add("status", status);
    *ctx.output->json_out << summary.finish() << "\n" << std::flush;
  }
}

}  // namespace

CronPlan plan_cron_scan(bool marker_exists, const config::Config& config, std::string_view today) {
  if (!marker_exists) {
    return CronPlan::first_full_scan;
  }
  if (config.RunFullScan == "disabled") {
    return CronPlan::disabled;
  }
  // The comparisons are exact: with "weekly" and WeeklyScanDay "Sunday", a run on "Monday" gives
  // not_today, while "Weekly" with a capital falls through to daily.
  if (config.RunFullScan == "weekly") {
    return today == config.WeeklyScanDay ? CronPlan::weekly : CronPlan::not_today;
  }
  return CronPlan::daily;
}

std::string weekday_name(std::time_t when) {
  static constexpr std::array<const char*, 7> k_names = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::tm local{};
  localtime_r(&when, &local);
  // tm_wday counts from 0 for Sunday, so the table has to start there; 1 gives "Monday".
  return k_names.at(static_cast<std::size_t>(local.tm_wday));
}

bool RunScan(const scanner::ScanContext& ctx, const config::ConfigStore& store,
             const CronOptions& options, std::ostream& out) {
  lib::ExitIfNotRoot();
  verifySingleInstanceCron(ctx.env.layout);
  LOG_INFO("Lowering process priority");
  lib::LowerProcessPriority();

  const std::shared_ptr<const config::Config> config = store.snapshot();
  const Mail mail = mail_addresses(options, *config);
  const std::string today = weekday_name(std::time(nullptr));
  const bool marker_exists = !lib::FileNotExists(ctx.env.layout.first_full_scan_marker);

  switch (plan_cron_scan(marker_exists, *config, today)) {
    case CronPlan::first_full_scan:
      return first_full_scan(ctx, *config, options, mail, out);
    case CronPlan::disabled:
      out << "Full Server scan is diabled in config\n";
      write_not_run(ctx, "disabled");
      return false;
    case CronPlan::not_today:
      out << "Scan is not configured to run today.\n"
          << "Scan Day =  " << config->WeeklyScanDay << "\n"
          << "Today =  " << today << "\n";
      write_not_run(ctx, "not_today");
      return false;
    case CronPlan::weekly:
      return recent_files_scan(ctx, *config, options, mail, k_weekly_days,
                               "Torvelund Weekly Scan Report", out);
    case CronPlan::daily:
      return recent_files_scan(ctx, *config, options, mail, k_daily_days,
                               "Torvelund Daily Scan Report", out);
  }
  return false;
}

}  // namespace cronscan
