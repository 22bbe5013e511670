#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace service {

// The scan service's protocol, over its stream socket. One request per connection.
//
// Request: the line "TORVELUND-SCAN 1 <path bytes> <account bytes>\n" followed by the path and
// the account as the client knows them, byte for byte; the open file travels with the first byte
// as an SCM_RIGHTS descriptor.
//
// Reply: one line "<kind>\t<text>\n":
//   "clean\t"                 nothing found by either engine
//   "clamav\t<name>"          ClamAV's detection, as ClamAV names it (".UNOFFICIAL" included)
//   "engine\t<name>"          the second engine's detection
//   "skipped\t<0|1> <why>"    the second engine did not examine the file (1: it was unreadable)
//   "error\t<why>"            no verdict: the request, the file or an engine failed
//   "busy\t"                  too many requests waiting; nothing was done
//
// The line "TORVELUND-PING 1\n" alone, without a descriptor, asks whether the service answers:
// the reply is "pong\t<the number of requests it serves at once>".
inline constexpr std::string_view k_magic = "TORVELUND-SCAN 1";
inline constexpr std::string_view k_ping = "TORVELUND-PING 1\n";
inline constexpr std::size_t k_max_path = 8192;
inline constexpr std::size_t k_max_account = 256;

struct Request {
  std::string path;
  std::string account;
  bool ping = false;  // the ping, which names no file
};

enum class Kind { clean, clamav, engine, skipped, error, busy, pong };

struct Reply {
  Kind kind = Kind::error;
  std::string text;  // the name, the reason, or empty
};

std::string encode_request(const Request& request);

// The request in `data` when it is whole; an empty result while more bytes are needed (the
// number of bytes still missing is put into `missing`); an error when it is malformed.
lib::Result<Request> decode_request(std::string_view data, std::size_t& missing);

std::string encode_reply(const Reply& reply);
// The reply of the line `line` (its line feed included).
lib::Result<Reply> decode_reply(std::string_view line);

}  // namespace service
