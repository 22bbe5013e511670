#include "lib/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/fd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A one-request-per-response HTTP server on 127.0.0.1 that answers with canned responses.
class LocalServer {
 public:
  explicit LocalServer(std::vector<std::string> responses) : m_responses(std::move(responses)) {
    m_listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    ::listen(m_listener.get(), 4);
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

std::string response(const std::string& status, const std::string& headers,
                     const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(GetURLContent, returns_the_trimmed_body_of_a_404_without_an_error) {
  LocalServer server({response("404 Not Found", "", "  not here  \n")});
  auto body = lib::GetURLContent(server.url("/missing"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "not here");
}

TEST(GetURLContent, follows_redirects) {
  LocalServer server(
      {response("302 Found", "Location: /next\r\n", ""), response("200 OK", "", "1.2.3.4\n")});
  auto body = lib::GetURLContent(server.url("/start"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "1.2.3.4");
}

TEST(GetURLContent, a_transport_error_gives_an_empty_text_and_the_error) {
  auto body = lib::GetURLContent("http://127.0.0.1:1/");
  EXPECT_FALSE(body);
}
