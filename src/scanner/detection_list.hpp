#pragma once

#include "lib/delimited.hpp"

#include <optional>
#include <string_view>

namespace scanner {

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
