#include "service/clamd.hpp"

#include "lib/unix_socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace service::clamd {

namespace {

constexpr std::int64_t k_min_file_size = 10LL * 1024 * 1024;
constexpr std::size_t k_max_reply = 4096;
constexpr auto k_control_timeout = std::chrono::seconds(10);

lib::Result<lib::Fd> connect(const std::string& socket, std::chrono::milliseconds timeout) {
  auto connected = lib::connect_unix(socket, timeout);
  if (auto* error = std::get_if<lib::ConnectError>(&connected)) {
    return error->error;
  }
  return std::move(std::get<lib::Fd>(connected));
}

// The NUL-ended reply to a z-command on `fd`, without its NUL.
lib::Result<std::string> read_reply(int fd) {
  std::string reply;
  lib::Fd ignored;
  while (reply.find('\0') == std::string::npos) {
    if (reply.size() > k_max_reply) {
      return lib::Error("clamd: reply too long");
    }
    if (lib::Status got = lib::receive_some(fd, reply, 512, ignored); !got) {
      return lib::Error("clamd: " + got.error().message());
    }
  }
  reply.resize(reply.find('\0'));
  return reply;
}

lib::Result<std::string> command(const std::string& socket, std::string_view text) {
  auto fd = connect(socket, k_control_timeout);
  if (!fd) {
    return fd.error();
  }
  if (lib::Status sent = lib::send_all(fd->get(), text); !sent) {
    return lib::Error("clamd: " + sent.error().message());
  }
  return read_reply(fd->get());
}

// Sends the z-command `text` and expects the reply `expected`.
lib::Status expect(const std::string& socket, std::string_view text, std::string_view expected) {
  auto reply = command(socket, text);
  if (!reply) {
    return reply.error();
  }
  if (*reply != expected) {
    return lib::Error("clamd: unexpected reply: " + *reply);
  }
  return lib::Status::ok();
}

}  // namespace

std::string configuration(const config::Layout& layout, std::int64_t max_file_size) {
  const std::int64_t limit = std::max(max_file_size, k_min_file_size);
  return fmt::format(
      "# Written by the torvelund installation for torvelund-clamd.service; the system's own\n"
      "# clamav-daemon keeps /etc/clamav/clamd.conf. Rewritten at each upgrade.\n"
      "Foreground yes\n"
      "LogSyslog yes\n"
      "LogTime no\n"
      "DatabaseDirectory {}\n"
      "LocalSocket {}\n"
      "LocalSocketMode 600\n"
      "FixStaleSocket yes\n"
      "# Only the updater reloads, after a complete verified set is installed.\n"
      "SelfCheck 0\n"
      "# The batch scan's options: links are not followed, HTML is not normalised.\n"
      "FollowFileSymlinks no\n"
      "FollowDirectorySymlinks no\n"
      "ScanHTML no\n"
      "MaxFileSize {}\n"
      "MaxScanSize {}\n"
      "MaxThreads 12\n"
      "MaxQueue 200\n"
      "CommandReadTimeout 10\n",
      layout.signature_dir, layout.clamd_socket, limit,
      max_file_size > k_min_file_size ? limit : 400LL * 1024 * 1024);
}

lib::Result<Verdict> parse_fildes_reply(std::string_view reply) {
  const std::size_t colon = reply.find(": ");
  if (!reply.starts_with("fd[") || colon == std::string_view::npos) {
    return lib::Error("clamd: unexpected reply: " + std::string(reply));
  }
  std::string_view rest = reply.substr(colon + 2);
  if (rest == "OK") {
    return Verdict{};
  }
  constexpr std::string_view k_found = " FOUND";
  if (rest.ends_with(k_found) && rest.size() > k_found.size()) {
    return Verdict{std::string(rest.substr(0, rest.size() - k_found.size()))};
  }
  return lib::Error("clamd: " + std::string(rest));
}

lib::Result<Verdict> scan_descriptor(const std::string& socket, int fd,
                                     std::chrono::milliseconds timeout) {
  auto connection = connect(socket, timeout);
  if (!connection) {
    return connection.error();
  }
  // The command, then one byte that carries the descriptor.
  if (lib::Status sent = lib::send_all(connection->get(), std::string_view("zFILDES\0", 8));
      !sent) {
    return lib::Error("clamd: " + sent.error().message());
  }
  if (lib::Status sent = lib::send_with_descriptor(connection->get(), "x", fd); !sent) {
    return lib::Error("clamd: " + sent.error().message());
  }
  auto reply = read_reply(connection->get());
  if (!reply) {
    return reply.error();
  }
  return parse_fildes_reply(*reply);
}

lib::Result<Verdict> Session::scan(int fd, std::chrono::milliseconds timeout) {
  bool resend = false;
  auto verdict = try_scan(fd, timeout, resend);
  if (!verdict && resend) {
    verdict = try_scan(fd, timeout, resend);  // the daemon had closed the idle session
  }
  return verdict;
}

lib::Result<Verdict> Session::try_scan(int fd, std::chrono::milliseconds timeout, bool& resend) {
  const bool fresh = !m_connection;
  resend = false;
  if (fresh) {
    auto connection = connect(m_socket, timeout);
    if (!connection) {
      return connection.error();
    }
    m_connection = std::move(*connection);
    m_sent = 0;
    if (lib::Status sent = lib::send_all(m_connection.get(), std::string_view("zIDSESSION\0", 11));
        !sent) {
      m_connection.reset();
      return lib::Error("clamd: " + sent.error().message());
    }
  }
  lib::set_socket_timeouts(m_connection.get(), timeout);
  lib::Status sent = lib::send_all(m_connection.get(), std::string_view("zFILDES\0", 8));
  if (sent) {
    sent = lib::send_with_descriptor(m_connection.get(), "x", fd);
  }
  auto reply = sent ? read_reply(m_connection.get()) : lib::Result<std::string>(sent.error());
  ++m_sent;
  if (!reply) {
    m_connection.reset();
    resend = !fresh;
    return reply.error();
  }
  // "<number>: fd[N]: ...", the number counting the session's commands from 1.
  const std::string number = std::to_string(m_sent) + ": ";
  if (!reply->starts_with(number)) {
    m_connection.reset();
    return lib::Error("clamd: reply out of turn: " + *reply);
  }
  return parse_fildes_reply(std::string_view(*reply).substr(number.size()));
}

lib::Status reload(const std::string& socket) {
  return expect(socket, std::string_view("zRELOAD\0", 8), "RELOADING");
}

lib::Status ping(const std::string& socket) {
  return expect(socket, std::string_view("zPING\0", 6), "PONG");
}

}  // namespace service::clamd
