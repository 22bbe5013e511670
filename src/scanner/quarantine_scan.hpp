#pragma once

#include "lib/delimited.hpp"
#include "scanner/report.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace scanner {

// Moves every file of the finished scan `report` into `quarantine_dir`, printing one line per
// record to `out`, and rewrites the scan's infected-file list with three fields per record: the
// path, the detection name and the quarantine path (or the text of the failure). A scan that is
// still running, already quarantined or without infected files is refused with one line and
// left unchanged. Once the list is rewritten, the report is marked quarantined and saved.
void QuarantineInfectedFiles(ScanReport& report, const std::string& quarantine_dir,
                             std::ostream& out);

// Restores every file of the quarantined scan `report` from the quarantine paths of its list,
// printing one line per record to `out`; a record that cannot be restored is reported and the
// others go on. A scan that was not quarantined is refused with one line.
void RestoreScan(const ScanReport& report, std::ostream& out);

// Reads the records of an infected-file list that has not been quarantined yet.
//
// ClamAV's records are "<path>: <name>" with the path written bare, as ClamAV printed it, so a
// path that holds a colon or a double quote does not read back as two fields; such a line is a
// ClamAV record, taken apart at its last ": ", so that the path stays exactly the one scanned.
// Every other record is read with the list's quoting rule. A line that cannot be read either way
// is a record without fields.
class DetectionReader {
 public:
  explicit DetectionReader(std::string_view text) : m_text(text) {}

  // The next record, or nothing at the end of the text.
  std::optional<lib::delimited::Record> next();

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace scanner
