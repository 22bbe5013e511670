#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Helpers of the fuzz targets. Each target is a plain LLVMFuzzerTestOneInput, built with
// libFuzzer by clang (-DTORVELUND_FUZZ=ON) and, renamed, into the replay driver that the normal
// suite runs over the committed corpora.
namespace fuzz {

// The input as text, byte for byte.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Sends log entries to /dev/null with every level on, so that the log calls of the code under
// test run too without flooding the fuzzer's output. Idempotent.
void quiet_log();

// Reports a broken invariant with the target's input and aborts: libFuzzer keeps the input as a
// crash, the replay driver's test fails.
[[noreturn]] void broken(const char* file, int line, const char* condition);

}  // namespace fuzz

#define FUZZ_CHECK(condition)                         \
  do {                                                \
    if (!(condition)) {                               \
      ::fuzz::broken(__FILE__, __LINE__, #condition); \
    }                                                 \
  } while (false)
