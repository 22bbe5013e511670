// The infected-file list reader, over a list as the scan writes it and as the quarantine rewrites
// it: it always comes to an end, and the records its writers make read back as written.
#include "fuzz_support.hpp"

#include "lib/delimited.hpp"
#include "scanner/detection_list.hpp"

#include <optional>

namespace {

using lib::delimited::Record;
using scanner::InfectedListReader;
using scanner::ListKind;

std::vector<Record> read_all(std::string_view text, ListKind kind) {
  InfectedListReader reader(text, kind);
  std::vector<Record> records;
  while (std::optional<Record> record = reader.next()) {
    records.push_back(std::move(*record));
    FUZZ_CHECK(records.size() <= text.size());  // every record takes at least one byte
  }
  return records;
}

// A record as the scan (path and detection name) or the quarantine (and the quarantine path)
// writes it.
void check_written_record(const Record& record, ListKind kind) {
  const std::string line = lib::delimited::format_record(record, ':');
  const std::vector<Record> again = read_all(line, kind);
  FUZZ_CHECK(again.size() == 1);
  FUZZ_CHECK(again[0] == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view text = fuzz::text_of(data, size);
  for (const Record& record : read_all(text, ListKind::detections)) {
    // Detection names are signature names, on one line; paths may hold anything.
    if (record.size() == 2 && record[1].find('\n') == std::string::npos) {
      check_written_record(record, ListKind::detections);
    }
  }
  for (const Record& record : read_all(text, ListKind::quarantined)) {
    if (record.size() == 3) {
      check_written_record(record, ListKind::quarantined);
    }
  }
  return 0;
}
