#pragma once

#include "config/layout.hpp"
#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace service::clamd {

// The product's own ClamAV daemon: Debian's clamd with a configuration of this installation,
// listening on its own socket, never the system's clamav-daemon instance.

// The daemon's configuration for `layout`: the signature directory as its database, its socket
// in its own runtime directory, no reload of its own (SelfCheck 0: only the updater's RELOAD,
// after a whole verified set is installed), links not followed, and the batch scan's limits
// (`max_file_size` bytes and at least 10 MiB; HTML is not normalised).
std::string configuration(const config::Layout& layout, std::int64_t max_file_size);

// ClamAV's verdict on one file.
struct Verdict {
  std::string name;  // the detection as ClamAV names it; empty when the file is clean
};

// Has the daemon at `socket` scan the open file `fd` (FILDES: the descriptor itself travels, no
// path is opened), waiting at most `timeout`. An error when it does not answer, or fails.
lib::Result<Verdict> scan_descriptor(const std::string& socket, int fd,
                                     std::chrono::milliseconds timeout);

// One connection to the daemon at `socket` kept for many scans (IDSESSION), by one thread at a
// time: a scan saves the connection and the daemon's accepting it. After a failure or a time-out
// the connection is dropped (a late reply must never answer the next file) and the next scan
// opens a new one; a session the daemon closed while idle is opened again at once.
class Session {
 public:
  explicit Session(std::string socket) : m_socket(std::move(socket)) {}
  // What scan_descriptor gives, through the session.
  lib::Result<Verdict> scan(int fd, std::chrono::milliseconds timeout);

 private:
  lib::Result<Verdict> try_scan(int fd, std::chrono::milliseconds timeout, bool& resent);
  std::string m_socket;
  lib::Fd m_connection;
  std::uint64_t m_sent = 0;  // commands sent on this connection: the number of the next reply
};

// Asks the daemon at `socket` to reload its signatures; an error when it does not acknowledge.
lib::Status reload(const std::string& socket);

// Whether the daemon at `socket` answers PING.
lib::Status ping(const std::string& socket);

// The verdict in clamd's reply `reply` to a FILDES command ("fd[N]: OK", "fd[N]: <name> FOUND",
// "... ERROR"); an error for anything else.
lib::Result<Verdict> parse_fildes_reply(std::string_view reply);

}  // namespace service::clamd
