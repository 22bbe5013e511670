#pragma once

#include "lib/delimited.hpp"

#include <optional>
#include <string_view>

namespace scanner {

// Which writer a list last had: the scan, or the quarantine that rewrote every record.
enum class ListKind {
  detections,   // as the scan wrote it, with ClamAV's records bare
  quarantined,  // three fields a record, every field quoted where the quoting rule needs it
};

// Reads the records of an infected-file list, so that listing, counting, quarantining and the
// monitor take a list apart the same way.
//
// In a list of detections, ClamAV's records are "<path>: <name>" with the path written bare, as
// ClamAV printed it, so a path that holds a colon or a double quote does not read back as two
// fields; such a line is a ClamAV record, taken apart at its last ": ", so that the path stays
// exactly the one scanned. Every other record is read with the list's quoting rule. A line that
// cannot be read either way is a record without fields. A quarantined list is read with the quoting
// rule alone.
class InfectedListReader {
 public:
  explicit InfectedListReader(std::string_view text, ListKind kind = ListKind::detections)
      : m_text(text), m_kind(kind) {}

  // The next record, or nothing at the end of the text.
  std::optional<lib::delimited::Record> next();

 private:
  std::optional<lib::delimited::Record> next_quarantined();

  std::string_view m_text;
  ListKind m_kind;
  std::size_t m_pos = 0;
};

}  // namespace scanner
