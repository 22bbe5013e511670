/*
 * Serves prepared HTTP responses to a client under test from a background thread. The constructor
 * opens a loopback listener and starts the thread, url() gives the address to request, and the
 * thread answers one connection per response without looking at what was asked. The free functions
 * build the response texts, including one that ends too early.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/fd.hpp"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

// A one-request-per-response HTTP server on 127.0.0.1 that answers with canned responses, in
// order; it waits for every one of them to be asked for before it goes away.
class LocalServer {
 public:
  explicit LocalServer(std::vector<std::string> responses) : m_responses(std::move(responses)) {
    m_listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    ::listen(m_listener.get(), 4);
    // Started after listen, so a client may connect as soon as the constructor returns and waits
    // in the queue until accept.
    m_thread = std::thread([this] { serve(); });
  }
  ~LocalServer() { m_thread.join(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  void serve() {
    for (const auto& response : m_responses) {
      lib::Fd client(::accept(m_listener.get(), nullptr, nullptr));
      std::string request;
      char buffer[4096];
      // A request may arrive in pieces, so the blank line is sought in all the text so far, not in
      // the latest piece.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client.get(), response.data(), response.size(), 0);
    }
  }

  std::vector<std::string> m_responses;
  lib::Fd m_listener;
  int m_port = 0;
  std::thread m_thread;
};

// Each header in `headers` must end with its own \r\n, since Content-Length follows directly; an
// empty string is fine.
inline std::string response(const std::string& status, const std::string& headers,
                            const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A 200 response that announces `announced` bytes and ends after `body`: a transfer cut short.
inline std::string cut_response(const std::string& body, std::size_t announced) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace test
