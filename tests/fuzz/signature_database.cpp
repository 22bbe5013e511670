// The pattern database's decrypted text: every signature taken has a code, and the signatures
// written back as database records read back as the same signatures.
#include "fuzz_support.hpp"

#include "lib/delimited.hpp"
#include "malware/database.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::vector<malware::Signature> signatures =
      malware::parseDatabase(fuzz::text_of(data, size));
  std::string written;
  for (const auto& signature : signatures) {
    FUZZ_CHECK(!signature.code.empty());  // an empty code would match every file
    written += lib::delimited::format_record({signature.name, signature.code}, ',');
  }
  FUZZ_CHECK(malware::parseDatabase(written) == signatures);
  return 0;
}
