/*
 * Supplies random bytes and text made from them. random_hex and random_digits draw on
 * bytes_or_fallback, which uses the system source through random_bytes and turns to a per-thread
 * Mersenne Twister only when that reports an error; random_bytes itself passes the error on.
 */
#include "lib/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace lib {

namespace {

std::mt19937_64& fallback_generator() {
  thread_local std::mt19937_64 generator(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::random_device{}());
  return generator;
}

std::string bytes_or_fallback(std::size_t count) {
  auto bytes = random_bytes(count);
  if (bytes) {
    return *bytes;
  }
  std::string out(count, '\0');
  for (auto& c : out) {
    c = static_cast<char>(fallback_generator()() & 0xFFU);
  }
  return out;
}

}  // namespace

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("read /dev/urandom", errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string random_hex(std::size_t count) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes_or_fallback(count)) {
    out += k_digits[c >> 4U];
    out += k_digits[c & 0xFU];
  }
  return out;
}

std::string random_digits(std::size_t count) {
  std::string out;
  // Twice the bytes are drawn because values from 250 up are discarded: 0 to 249 holds each digit
  // 25 times, while 250 to 255 would favour 0 to 5.
  for (unsigned char c : bytes_or_fallback(count * 2)) {
    if (out.size() == count) {
      break;
    }
    if (c < 250) {  // keeps the digits uniform
      out += static_cast<char>('0' + c % 10);
    }
  }
  // Reached with work left only if too many bytes were discarded above.
  while (out.size() < count) {
    out += static_cast<char>('0' + fallback_generator()() % 10);
  }
  return out;
}

}  // namespace lib
