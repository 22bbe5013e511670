#pragma once

#include "service/protocol.hpp"

#include "lib/result.hpp"

#include <chrono>
#include <string>
#include <variant>

namespace service {

// Why the service gave no verdict: it does not answer (no socket, nobody listening, or a socket
// this account may not use), it is busy, or the request failed (time-out, the service ended
// mid-request, an error reply). In every case the caller scans the file itself.
struct Unanswered {
  bool down = false;  // it does not answer at all: asking again for the next file is pointless
  lib::Error error{""};
};

// Asks the service at `socket` for both engines' verdict on the regular file open as `fd`,
// known to the caller as `path` and scanned for `account`, waiting at most `timeout`. The reply
// is never Kind::error or Kind::busy: those come back as Unanswered.
std::variant<Reply, Unanswered> ask(const std::string& socket, int fd, const Request& request,
                                    std::chrono::milliseconds timeout);

// Whether the service at `socket` answers a ping within `timeout`; the reply's text (how many
// requests it serves at once), or why not.
lib::Result<std::string> ping(const std::string& socket, std::chrono::milliseconds timeout);

}  // namespace service
