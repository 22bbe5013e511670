// The configuration record's reader: decoding stops on no input, and decoding the same text
// over the record it gave changes nothing (keys are read the same way every time).
#include "fuzz_support.hpp"

#include "config/config.hpp"

#include <tuple>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view text = fuzz::text_of(data, size);
  config::Config first;
  const bool decoded = static_cast<bool>(config::decode_config(text, first));
  config::Config again = first;
  FUZZ_CHECK(static_cast<bool>(config::decode_config(text, again)) == decoded);
  FUZZ_CHECK(again == first);
  std::ignore = config::to_debug_string(first);
  return 0;
}
