// The scan report reader: whatever it reads back from a report file, written again by the
// report's writer, reads back the same ("scan_path" is always written empty).
#include "fuzz_support.hpp"

#include "scanner/report.hpp"

#include <tuple>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  scanner::ScanReport report;
  std::ignore = report.DecodeReport(fuzz::text_of(data, size));  // a partial read is kept
  report.ScanPath.clear();
  const std::string written = report.EncodeReport();
  scanner::ScanReport again;
  FUZZ_CHECK(again.DecodeReport(written));
  FUZZ_CHECK(again == report);
  FUZZ_CHECK(again.EncodeReport() == written);
  return 0;
}
