#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lib {

// Stream sockets in the file system, and descriptors passed over them (SCM_RIGHTS).

// Why a connection could not be made: nobody listens (no socket, or a stale one), the listener's
// backlog is full, or the socket's mode refuses this account.
enum class ConnectFailure { absent, busy, refused, other };

struct ConnectError {
  ConnectFailure failure = ConnectFailure::other;
  Error error{""};
};

// Connects to the stream socket at `path` without waiting for a full backlog to drain; the
// descriptor then blocks, each send and receive for at most `timeout`.
std::variant<Fd, ConnectError> connect_unix(const std::string& path,
                                            std::chrono::milliseconds timeout);

// Binds and listens on a new stream socket at `path` (a socket left there by an earlier run is
// replaced; any other file is an error), of mode `mode`, owned by root and `group`.
Result<Fd> listen_unix(const std::string& path, mode_t mode, gid_t group, int backlog);

// Sets how long each send and receive on `fd` may wait.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Sends all of `data`, the first byte carrying the descriptor `passed` when it is not -1.
Status send_with_descriptor(int fd, std::string_view data, int passed);
Status send_all(int fd, std::string_view data);

// One receive of at most `max` bytes into `data` (appended); a descriptor that came with them is
// put into `passed` when it is still empty, and every further one closed. An empty receive is the
// peer's end, an error.
Status receive_some(int fd, std::string& data, std::size_t max, Fd& passed);

// The account of the process at the other end of the connected socket `fd`.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace lib
