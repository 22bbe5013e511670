#include "service/client.hpp"

#include "lib/unix_socket.hpp"

#include <variant>

namespace service {

namespace {

constexpr std::size_t k_max_reply = 16384;

}  // namespace

std::variant<Reply, Unanswered> ask(const std::string& socket, int fd, const Request& request,
                                    std::chrono::milliseconds timeout) {
  auto connected = lib::connect_unix(socket, timeout);
  if (auto* error = std::get_if<lib::ConnectError>(&connected)) {
    return Unanswered{error->failure != lib::ConnectFailure::busy, error->error};
  }
  const lib::Fd connection = std::move(std::get<lib::Fd>(connected));
  if (lib::Status sent = lib::send_with_descriptor(connection.get(), encode_request(request), fd);
      !sent) {
    return Unanswered{false, sent.error()};
  }
  std::string line;
  lib::Fd ignored;
  while (line.find('\n') == std::string::npos) {
    if (line.size() > k_max_reply) {
      return Unanswered{false, lib::Error("reply too long")};
    }
    if (lib::Status got = lib::receive_some(connection.get(), line, 4096, ignored); !got) {
      return Unanswered{false, got.error()};
    }
  }
  auto reply = decode_reply(std::string_view(line).substr(0, line.find('\n') + 1));
  if (!reply) {
    return Unanswered{false, reply.error()};
  }
  if (reply->kind == Kind::busy) {
    return Unanswered{false, lib::Error("busy")};
  }
  if (reply->kind == Kind::error) {
    return Unanswered{false, lib::Error(reply->text)};
  }
  return std::move(*reply);
}

}  // namespace service
