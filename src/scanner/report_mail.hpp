#pragma once

#include "config/config.hpp"
#include "config/layout.hpp"
#include "scanner/report.hpp"

#include <ostream>
#include <string>

namespace scanner {

// Report mails of a scan, sent through the layout's sendmail (mail::SendMail). Each returns true
// when sendmail accepted the mail; a failure has been logged.

// Mails the full report of `report` (its summary table and its infected-file listing, as the
// console shows them) from `sender` to `recipient` under `subject`.
bool EmailReport(const ScanReport& report, const config::Layout& layout, const std::string& sender,
                 const std::string& recipient, const std::string& subject);

// EmailReportTo the configured recipient `config.Email`.
bool EmailReportDefault(const ScanReport& report, const config::Layout& layout,
                        const config::Config& config);

// EmailReport to `recipient` from the program's mailbox on the system host name, with the
// subject "Torvelund Report [<host name>]".
bool EmailReportTo(const ScanReport& report, const config::Layout& layout,
                   const std::string& recipient);

// Mails the shorter report of the cron scans: the plain summary block, the infected-file listing
// and a note that only new and recently modified files were scanned.
bool EmailReportCron(const ScanReport& report, const config::Layout& layout,
                     const std::string& sender, const std::string& recipient,
                     const std::string& subject);

// Writes the plain summary block of `report` to `out`: a rule, one "label:<tab> value" line per
// figure of the summary table, a rule and a line holding a single space.
void PrintSummaryEmail(const ScanReport& report, std::ostream& out);

}  // namespace scanner
