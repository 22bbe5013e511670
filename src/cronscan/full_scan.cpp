#include "cp/panel.hpp"
#include "cronscan/cronscan.hpp"

#include "lib/exit.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"
#include "scanner/batch.hpp"
#include "scanner/report_mail.hpp"
#include "scanner/scan_paths.hpp"

#include <sys/stat.h>

#include <tuple>

namespace cronscan {

namespace {

constexpr std::int64_t k_seconds_per_day = 24 * 60 * 60;

// The panel whose accounts are searched; each panel found is logged.
cp::Panel choose_panel(const config::Layout& layout) {
  const cp::Panels panels = cp::detect_panels(layout);
  for (auto [found, panel] :
       {std::pair{panels.cpanel, cp::Panel::cpanel}, std::pair{panels.plesk, cp::Panel::plesk},
        std::pair{panels.directadmin, cp::Panel::directadmin}}) {
    if (found) {
      LOG_DEBUG("Found ", cp::panel_name(panel));
    }
  }
  return cp::scan_panel(panels);
}

// The accounts' web directories; a failing discovery is printed and the scan goes on with what
// it found.
std::vector<std::string> account_directories(const config::Layout& layout, std::ostream& out) {
  cp::WebDirectories found = cp::web_directories(choose_panel(layout), layout);
  if (!found.status) {
    out << found.status.error().message() << "\n";
  }
  return std::move(found.directories);
}

}  // namespace

bool modified_within(const struct stat& st, std::int64_t days, std::time_t now) {
  return days <= 0 || now - st.st_mtime < days * k_seconds_per_day;
}

lib::Result<scanner::ScanReport> ScanAllAccounts(const scanner::ScanContext& ctx,
                                                 const config::Config& config, std::int64_t days,
                                                 const std::string& scan_id_file,
                                                 std::ostream& out) {
  lib::ExitIfNotRoot();
  verifySingleInstance(ctx.env.layout);
  LOG_INFO("The scan may take few minutes to several hours to complete.");
  LOG_INFO("Scan report will be emailed to ", config.Email, " when complete.");

  // Find every account's web directories, whichever panel manages them.
  LOG_INFO("Getting list of directories");
  const std::vector<std::string> directories = account_directories(ctx.env.layout, out);

  // List their regular files (those modified within the day limit) with the scan's own walk.
  scanner::FileList files = scanner::FileList::create(ctx.env, "torvelund-");
  if (files.list_path.empty()) {
    return lib::Error("cannot create the file list in " + ctx.env.tmp_dir);
  }
  LOG_INFO("Generating file list");
  const std::time_t now = std::time(nullptr);
  files.add_files_under_all(
      directories, [days, now](const struct stat& st) { return modified_within(st, days, now); });
  LOG_INFO("DONE");

  // One recorded scan of them all.
  LOG_INFO(
      "Starting Scan. It may take few minutes to several hours depending on number of files and "
      "size of data.");
  scanner::ScanReport report = scanner::ScanFromFile(
      ctx, files.list_path, scan_id_file, out, files.unlisted, directories, files.skipped_path);
  out << "Scan Complete.\n";
  return report;
}

bool ScanAllAccountsCommand(const scanner::ScanContext& ctx, const config::ConfigStore& config,
                            const FullScanOptions& options, std::ostream& out) {
  lib::LowerProcessPriority();
  auto report = ScanAllAccounts(ctx, *config.snapshot(), options.days, options.scan_id_file, out);
  if (!report) {
    LOG_ERROR(report.error());
    out << "ERROR during scan. Scan failed\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  // Mail failures are logged by the mailer.
  const bool mailed =
      !options.email.empty()
          ? scanner::EmailReportTo(*report, ctx.env.layout, options.email)
          : scanner::EmailReportDefault(*report, ctx.env.layout, *config.snapshot());
  scanner::FinishScanCommand(ctx, *report, !mailed);
  return report->FilesInfected > 0;
}

}  // namespace cronscan
