#include "scanner/report_mail.hpp"

#include "lib/log.hpp"
#include "lib/system.hpp"
#include "mail/mail.hpp"

#include <sstream>

namespace scanner {

namespace {

bool send(const config::Layout& layout, const std::string& sender, const std::string& recipient,
          const std::string& subject, const std::string& body) {
  // SendMail takes the sender last, unlike this helper; all four are strings, so a swapped pair
  // would still compile.
  if (!mail::SendMail(layout, recipient, subject, body, sender)) {
    return false;  // logged by SendMail
  }
  LOG_INFO("Emailed report to ", recipient);
  return true;
}

// What a mailed report says first when the scan went wrong.
void print_failure(const ScanReport& report, std::ostream& out) {
  // Compares the text, since Status is a std::string; any other status, "interrupted" included,
  // adds nothing here.
  if (report.Status == k_status_error) {
    out << "ERROR: ClamAV could not load its signatures and scanned nothing; only the second "
           "engine scanned. Run `torvelund syscheck` to see which signature file does not "
           "load.\n\n";
  }
}

}  // namespace

bool EmailReport(const ScanReport& report, const config::Layout& layout, const std::string& sender,
                 const std::string& recipient, const std::string& subject) {
  // If the infected-file list cannot be read, the listing stops after its heading and the mail
  // still goes out.
  std::ostringstream body;
  print_failure(report, body);
  report.PrintSummary(body);
  report.PrintInfectedFiles(body);
  return send(layout, sender, recipient, subject, body.str());
}

bool EmailReportDefault(const ScanReport& report, const config::Layout& layout,
                        const config::Config& config) {
  return EmailReportTo(report, layout, config.Email);
}

bool EmailReportTo(const ScanReport& report, const config::Layout& layout,
                   const std::string& recipient) {
  // Looked up once, so the sender's mailbox and the subject name the same host.
  const std::string host = lib::system_hostname();
  return EmailReport(report, layout, mail::program_mailbox(host), recipient,
                     "Torvelund Report [" + host + "]");
}

bool EmailReportCron(const ScanReport& report, const config::Layout& layout,
                     const std::string& sender, const std::string& recipient,
                     const std::string& subject) {
  std::ostringstream body;
  print_failure(report, body);
  PrintSummaryEmail(report, body);
  report.PrintInfectedFiles(body);
  body << "\n"
       << std::string(50, '*') << "\n"
       << "NOTE: Only new and recently modified files were scanned. If you want to run full deep "
          "scan of all files then run the command 'torvelund scan-all-accounts' from SSH.\n";
  return send(layout, sender, recipient, subject, body.str());
}

void PrintSummaryEmail(const ScanReport& report, std::ostream& out) {
  const std::string rule(50, '-');
  out << rule << "\n"
      << "Scan Id:\t " << report.ID << "\n"
      << "Files Scanned:\t " << report.FilesScanned << "\n"
      << "Files Infected:\t " << report.FilesInfected << "\n"
      << "Start Time:\t " << report.StartTime << "\n"
      << "Quarantined:\t " << (report.Quarantine ? "true" : "false") << "\n"
      << "Scan Took:\t " << report.ScanTime << "\n";
  if (report.FilesSkipped > 0) {
    out << "Files Skipped:\t " << report.FilesSkipped << "\n";
  }
  if (report.FilesFromCache > 0 || report.FilesShared > 0) {
    out << "Files Judged From Cache:\t " << report.FilesFromCache << "\n"
        << "Files Sharing A Scan:\t " << report.FilesShared << "\n";
  }
  out << rule << "\n"
      << " \n";
}

}  // namespace scanner
