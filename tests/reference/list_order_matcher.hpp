#pragma once

// The signature test written as the plain loop it is defined by: for each signature in list
// order, is its code a substring of the 102400-byte window (the bytes read, then zeros)? Kept
// as the reference that the one-pass matcher is compared with, in tests and in the benchmark.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

constexpr std::size_t k_window_size = 102400;

struct ListOrderHit {
  std::optional<std::size_t> first;      // the first matching signature that may be reported
  std::vector<std::size_t> passed_over;  // matching whitelisted signatures before it
};

// `codes[i]` and `reportable[i]` describe signature i; `window` is the full zero-padded window.
inline ListOrderHit list_order_find(const std::vector<std::string>& codes,
                                    const std::vector<bool>& reportable, std::string_view window) {
  ListOrderHit hit;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (window.find(codes[i]) == std::string_view::npos) {
      continue;
    }
    if (reportable[i]) {
      hit.first = i;
      return hit;
    }
    hit.passed_over.push_back(i);
  }
  return hit;
}

// The window of a file whose first bytes are `bytes_read`.
inline std::string zero_padded_window(std::string_view bytes_read) {
  std::string window(bytes_read.substr(0, k_window_size));
  window.resize(k_window_size, '\0');
  return window;
}

}  // namespace reference
