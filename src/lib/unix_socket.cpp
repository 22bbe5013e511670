#include "lib/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

namespace lib {

namespace {

// The address of `path`, or nothing when it does not fit.
std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

timeval timeval_of(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  const timeval tv = timeval_of(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::variant<Fd, ConnectError> connect_unix(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  const auto address = address_of(path);
  if (!address) {
    return ConnectError{ConnectFailure::other, Error("socket path too long: " + path)};
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return ConnectError{ConnectFailure::other, errno_error("socket", errno)};
  }
  // A Unix socket connects at once or not at all: EAGAIN means the backlog is full.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int error = errno;
    const ConnectFailure failure = error == ENOENT || error == ECONNREFUSED ? ConnectFailure::absent
                                   : error == EAGAIN                        ? ConnectFailure::busy
                                   : error == EACCES || error == EPERM ? ConnectFailure::refused
                                                                       : ConnectFailure::other;
    return ConnectError{failure, errno_error("connect " + path, error)};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_socket_timeouts(fd.get(), timeout);
  return fd;
}

Result<Fd> listen_unix(const std::string& path, mode_t mode, gid_t group, int backlog) {
  const auto address = address_of(path);
  if (!address) {
    return Error("socket path too long: " + path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error(path + " exists and is no socket");
    }
    ::unlink(path.c_str());
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return errno_error("socket", errno);
  }
  // Created without any permission, so nobody connects before the mode and owner are set.
  const mode_t previous = ::umask(0777);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(previous);
  if (bound != 0) {
    return errno_error("bind " + path, bind_error);
  }
  if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return errno_error("set the owner and mode of " + path, error);
  }
  if (::listen(fd.get(), backlog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return errno_error("listen " + path, error);
  }
  return fd;
}

Status send_all(int fd, std::string_view data) {
  return send_with_descriptor(fd, data, -1);
}

Status send_with_descriptor(int fd, std::string_view data, int passed) {
  bool first = true;
  while (!data.empty()) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (first && passed >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    }
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("send", errno);
    }
    first = false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Status::ok();
}

Status receive_some(int fd, std::string& data, std::size_t max, Fd& passed) {
  std::string buffer(max, '\0');
  iovec iov{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  // Room for a few descriptors: any beyond the first are closed, never kept.
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))]{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received = 0;
  do {
    received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    return errno_error("receive", errno == EAGAIN ? ETIMEDOUT : errno);
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (!passed) {
        passed.reset(descriptor);
      } else {
        ::close(descriptor);
      }
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    return Error("too many descriptors");
  }
  if (received == 0) {
    return Error("connection closed");
  }
  data.append(buffer.data(), static_cast<std::size_t>(received));
  return Status::ok();
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace lib
