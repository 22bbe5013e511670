#include "service/client.hpp"

#include "lib/unix_socket.hpp"

#include <variant>

namespace service {

namespace {

constexpr std::size_t k_max_reply = 16384;

// Sends `data` (with the descriptor `fd` unless it is -1) and reads the reply line.
std::variant<Reply, Unanswered> exchange(const std::string& socket, std::string_view data, int fd,
                                         std::chrono::milliseconds timeout) {
  auto connected = lib::connect_unix(socket, timeout);
  if (auto* error = std::get_if<lib::ConnectError>(&connected)) {
    return Unanswered{error->failure != lib::ConnectFailure::busy, error->error};
  }
  const lib::Fd connection = std::move(std::get<lib::Fd>(connected));
  if (lib::Status sent = lib::send_with_descriptor(connection.get(), data, fd); !sent) {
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
  return std::move(*reply);
}

}  // namespace

std::variant<Reply, Unanswered> ask(const std::string& socket, int fd, const Request& request,
                                    std::chrono::milliseconds timeout) {
  auto answer = exchange(socket, encode_request(request), fd, timeout);
  auto* reply = std::get_if<Reply>(&answer);
  if (reply == nullptr) {
    return answer;
  }
  if (reply->kind == Kind::busy) {
    return Unanswered{false, lib::Error("busy")};
  }
  if (reply->kind == Kind::error) {
    return Unanswered{false, lib::Error(reply->text)};
  }
  return std::move(*reply);
}

lib::Result<std::string> ping(const std::string& socket, std::chrono::milliseconds timeout) {
  auto answer = exchange(socket, k_ping, -1, timeout);
  if (auto* unanswered = std::get_if<Unanswered>(&answer)) {
    return unanswered->error;
  }
  const Reply& reply = std::get<Reply>(answer);
  if (reply.kind != Kind::pong) {
    return lib::Error(reply.kind == Kind::busy ? "busy" : "unexpected reply: " + reply.text);
  }
  return reply.text;
}

}  // namespace service
