#include "php/decode.hpp"

#include <zlib.h>

#include "lib/exec.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace php {

namespace {

// Inflates `data` with zlib's `window_bits` (raw deflate, zlib or gzip framing) up to `limit`
// bytes; nullopt when the data is not of that kind.
std::optional<Evaluated> inflate(std::string_view data, int window_bits, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    return std::nullopt;
  }
  Evaluated out{{}, true, false};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - z.avail_out;
    if (out.value.size() + produced > limit) {
      inflateEnd(&z);
      return Evaluated{{}, true, true};
    }
    out.value.append(buffer, produced);
    if (status == Z_BUF_ERROR && z.avail_in == 0) {
      break;  // truncated input: PHP refuses it, but what came out is still worth reading
    }
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END && out.value.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string rot13(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
  }
  return out;
}

std::optional<std::string> hex2bin(std::string_view s) {
  if (s.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = lib::hex_digit(s[i]);
    const int lo = lib::hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && lib::hex_digit(s[i + 1]) >= 0 &&
        lib::hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(lib::hex_digit(s[i + 1]) * 16 + lib::hex_digit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string uudecode(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string_view::npos) {
      end = s.size();
    }
    std::string_view line = s.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      continue;
    }
    const int count = (line[0] - ' ') & 0x3f;
    if (count == 0) {
      break;
    }
    std::string bytes;
    for (std::size_t i = 1; i < line.size() && bytes.size() < static_cast<std::size_t>(count);
         i += 4) {
      const auto v = [&](std::size_t k) {
        return static_cast<unsigned>((k < line.size() ? line[k] - ' ' : 0) & 0x3f);
      };
      const unsigned n = (v(i) << 18) | (v(i + 1) << 12) | (v(i + 2) << 6) | v(i + 3);
      bytes += static_cast<char>((n >> 16) & 0xff);
      bytes += static_cast<char>((n >> 8) & 0xff);
      bytes += static_cast<char>(n & 0xff);
    }
    out.append(
        bytes.substr(0, std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(count))));
  }
  return out;
}

std::string stripslashes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == '0' ? '\0' : s[i];
    } else if (s[i] != '\\') {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<long long> integer_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (error != std::errc{} || end == s.data()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace {

// The [begin, end) of a string of `size` bytes that substr() takes from the literals `start`
// and `length` (none: to the end), negative ones counting from the end; nullopt when either is
// not an integer.
std::optional<std::pair<std::size_t, std::size_t>> substring(std::size_t size,
                                                             const std::string& start,
                                                             const std::string* length) {
  const auto from = integer_value(start);
  const auto count = length != nullptr ? integer_value(*length)
                                       : std::optional<long long>(static_cast<long long>(size));
  if (!from || !count) {
    return std::nullopt;
  }
  const auto whole = static_cast<long long>(size);
  // Clamped before any sum, so that no literal, however large, overflows.
  const long long b = std::clamp(*from < 0 ? whole + *from : *from, 0LL, whole);
  const long long e =
      std::clamp(*count < 0 ? whole + *count : b + std::min(*count, whole), b, whole);
  return std::pair{static_cast<std::size_t>(b), static_cast<std::size_t>(e)};
}

std::string replace_all(std::string subject, std::string_view search, std::string_view with,
                        std::size_t limit, bool& over) {
  if (search.empty()) {
    return subject;
  }
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = subject.find(search); hit != std::string::npos;
       hit = subject.find(search, pos)) {
    out.append(subject, pos, hit - pos);
    out.append(with);
    pos = hit + search.size();
    if (out.size() > limit) {
      over = true;
      return {};
    }
  }
  out.append(subject, pos);
  return out;
}

std::string trim(std::string_view s, std::string_view chars, bool left, bool right) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (left && b < e && chars.find(s[b]) != std::string_view::npos) {
    ++b;
  }
  while (right && e > b && chars.find(s[e - 1]) != std::string_view::npos) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    }
    if (v < 0) {
      continue;
    }
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string xor_strings(std::string_view a, std::string_view b) {
  std::string out(std::min(a.size(), b.size()), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(a[i] ^ b[i]);
  }
  return out;
}

namespace {

// What evaluate_call() gives, before its limit on decoded output.
std::optional<Evaluated> evaluate(std::string_view f, const std::vector<std::string>& args,
                                  std::size_t limit) {
  const std::size_t n = args.size();
  auto plain = [](std::string value) { return Evaluated{std::move(value), false, false}; };
  auto decoded = [](std::string value) { return Evaluated{std::move(value), true, false}; };
  if (n == 0) {
    return std::nullopt;
  }
  const std::string& a = args[0];
  if ((f == "base64_decode" && n <= 2) || (f == "sodium_base642bin" && n == 2)) {
    return decoded(base64_decode(a));
  }
  if (f == "gzinflate" && n <= 2) {
    return inflate(a, -15, limit);
  }
  if (f == "gzuncompress" && n <= 2) {
    return inflate(a, 15, limit);
  }
  if ((f == "gzdecode" || f == "zlib_decode") && n <= 2) {
    return inflate(a, 15 + 32, limit);
  }
  if (n == 1) {
    if (f == "str_rot13") {
      return decoded(rot13(a));
    }
    if (f == "strrev") {
      return decoded(std::string(a.rbegin(), a.rend()));
    }
    if (f == "hex2bin") {
      auto bytes = hex2bin(a);
      return bytes ? std::optional(decoded(std::move(*bytes))) : std::nullopt;
    }
    if (f == "urldecode") {
      return decoded(url_decode(a, true));
    }
    if (f == "rawurldecode") {
      return decoded(url_decode(a, false));
    }
    if (f == "convert_uudecode") {
      return decoded(uudecode(a));
    }
    if (f == "stripslashes") {
      return plain(stripslashes(a));
    }
    if (f == "strtolower" || f == "strtoupper" || f == "ucfirst" || f == "lcfirst") {
      std::string out = a;
      const bool up = f == "strtoupper" || f == "ucfirst";
      const std::size_t count =
          (f == "ucfirst" || f == "lcfirst") ? std::min<std::size_t>(1, out.size()) : out.size();
      for (std::size_t i = 0; i < count; ++i) {
        char& c = out[i];
        if (up && c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        } else if (!up && c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return plain(std::move(out));
    }
    if (f == "ord") {
      Evaluated out{std::to_string(a.empty() ? 0 : static_cast<unsigned char>(a[0])), false, false};
      out.number = true;
      return out;
    }
    if (f == "chr") {
      const auto code = integer_value(a);
      if (!code) {
        return std::nullopt;
      }
      return plain(std::string(1, static_cast<char>(((*code % 256) + 256) % 256)));
    }
  }
  if (f == "trim" || f == "ltrim" || f == "rtrim" || f == "chop") {
    if (n > 2) {
      return std::nullopt;
    }
    const std::string_view chars = n == 2 ? std::string_view(args[1]) : " \t\n\r\v";
    return plain(trim(a, chars, f == "trim" || f == "ltrim", f != "ltrim"));
  }
  if ((f == "str_replace" || f == "str_ireplace") && n == 3) {
    bool over = false;
    std::string out = replace_all(args[2], args[0], args[1], limit, over);
    if (over) {
      return Evaluated{{}, false, true};
    }
    return plain(std::move(out));
  }
  if (f == "substr" && (n == 2 || n == 3)) {
    const auto range = substring(a.size(), args[1], n == 3 ? &args[2] : nullptr);
    if (!range) {
      return std::nullopt;
    }
    return plain(a.substr(range->first, range->second - range->first));
  }
  if (f == "substr_replace" && (n == 3 || n == 4)) {
    const auto range = substring(a.size(), args[2], n == 4 ? &args[3] : nullptr);
    if (!range) {
      return std::nullopt;
    }
    return plain(a.substr(0, range->first) + args[1] + a.substr(range->second));
  }
  if (f == "strtr" && n == 3) {
    // Character by character; where `from` names a character twice, the last one counts.
    std::string out = a;
    const std::string& from = args[1];
    const std::string& to = args[2];
    const std::size_t pairs = std::min(from.size(), to.size());
    for (char& c : out) {
      for (std::size_t k = pairs; k > 0; --k) {
        if (c == from[k - 1]) {
          c = to[k - 1];
          break;
        }
      }
    }
    return plain(std::move(out));
  }
  if (f == "sprintf" && n >= 1) {
    // Only %s and %%: enough for names built from pieces.
    std::string out;
    std::size_t next = 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%') {
        out += a[i];
      } else if (i + 1 < a.size() && a[i + 1] == '%') {
        out += '%';
        ++i;
      } else if (i + 1 < a.size() && a[i + 1] == 's' && next < n) {
        out += args[next++];
        ++i;
      } else {
        return std::nullopt;
      }
      if (out.size() > limit) {
        return Evaluated{{}, false, true};
      }
    }
    return plain(std::move(out));
  }
  if (f == "pack" && n == 2 &&
      (a == "H*" || a == "h*" || a == "H" + std::to_string(args[1].size()))) {
    auto bytes = hex2bin(args[1]);
    return bytes ? std::optional(decoded(std::move(*bytes))) : std::nullopt;
  }
  if (f == "pack" && n >= 2 && (a == "C*" || a == "c*")) {
    std::string out;
    for (std::size_t i = 1; i < n; ++i) {
      const auto code = integer_value(args[i]);
      if (!code) {
        return std::nullopt;
      }
      out += static_cast<char>(*code & 0xff);
    }
    return decoded(std::move(out));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Evaluated> evaluate_call(std::string_view f, const std::vector<std::string>& args,
                                       std::size_t limit) {
  auto result = evaluate(f, args, limit);
  if (result && result->decoded && !result->over_limit && result->value.size() > limit) {
    return Evaluated{{}, result->decoded, true};  // decoded bytes beyond what may still be made
  }
  return result;
}

}  // namespace php
