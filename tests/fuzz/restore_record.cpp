// The quarantine record reader: a record it reads, written again by the record's writer, reads
// back field for field, byte for byte.
#include "fuzz_support.hpp"

#include "quarfile/quarfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  quarfile::Info info;
  if (!quarfile::decode_record(fuzz::text_of(data, size), info)) {
    return 0;
  }
  const std::string written = quarfile::encode_record(info);
  quarfile::Info again;
  FUZZ_CHECK(quarfile::decode_record(written, again));
  FUZZ_CHECK(again == info);
  quarfile::Info compact;
  FUZZ_CHECK(quarfile::decode_record(quarfile::to_compact_json(info), compact));
  FUZZ_CHECK(compact == info);
  return 0;
}
