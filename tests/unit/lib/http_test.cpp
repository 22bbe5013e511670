#include "lib/http.hpp"

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using test::LocalServer;
using test::response;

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

lib::TransferLimits at_most(std::size_t bytes) {
  lib::TransferLimits limits;
  limits.max_bytes = bytes;
  return limits;
}

TEST(Download, keeps_the_body_byte_for_byte) {
  const char raw[] = "  #!/bin/bash\r\n\0x\n  ";
  const std::string sent(raw, sizeof raw - 1);
  LocalServer server({response("200 OK", "", sent)});
  auto body = lib::download(server.url("/script"), at_most(1024));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, sent);
}

TEST(Download, fails_on_an_error_status_a_cut_transfer_and_an_overlong_body_announced_or_not) {
  // The last body has no length announced: the server closes the connection after it.
  LocalServer server({response("404 Not Found", "", "not here"), test::cut_response("abc", 10),
                      response("200 OK", "", std::string(2000, 'x')),
                      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300000, 'y')});
  auto missing = lib::download(server.url("/missing"), at_most(1024));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("response status 404"), std::string::npos);
  EXPECT_FALSE(lib::download(server.url("/cut"), at_most(1024)));
  for (const char* path : {"/long", "/unannounced"}) {
    auto long_body = lib::download(server.url(path), at_most(1024));
    ASSERT_FALSE(long_body) << path;
    EXPECT_NE(long_body.error().message().find("longer than 1024 bytes"), std::string::npos)
        << long_body.error().message();
  }
}

TEST(Download, an_error_status_is_the_error_whatever_the_size_of_its_page) {
  LocalServer server({response("404 Not Found", "", std::string(5000, 'x'))});
  auto missing = lib::download(server.url("/version.txt"), at_most(64));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("response status 404"), std::string::npos)
      << missing.error().message();
}

TEST(DownloadIfPublished, gives_nothing_for_not_found_only) {
  const std::string page(5000, 'x');
  LocalServer server({response("404 Not Found", "", page), response("200 OK", "", "7\n"),
                      response("403 Forbidden", "", page), response("500 Oops", "", "")});
  auto missing = lib::download_if_published(server.url("/a"), at_most(64));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::nullopt);
  auto found = lib::download_if_published(server.url("/b"), at_most(64));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::optional<std::string>("7\n"));
  for (const char* status : {"403", "500"}) {
    auto refused = lib::download_if_published(server.url("/c"), at_most(64));
    ASSERT_FALSE(refused) << status;
    EXPECT_NE(refused.error().message().find(std::string("response status ") + status),
              std::string::npos)
        << refused.error().message();
  }
}

TEST(Fetch, streams_the_body_in_pieces_and_stops_when_the_reader_fails) {
  const std::string sent = std::string(300000, 'x') + std::string("\0\r\n", 3);
  LocalServer server({response("200 OK", "", sent), response("200 OK", "", sent)});
  std::string received;
  std::size_t pieces = 0;
  const lib::Status done =
      lib::fetch(server.url("/db"), at_most(sent.size()), [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
        return lib::Status::ok();
      });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(received, sent);
  EXPECT_GT(pieces, 1U);

  const lib::Status refused =
      lib::fetch(server.url("/db"), at_most(sent.size()),
                 [](std::string_view) -> lib::Status { return lib::Error("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("disk full"), std::string::npos);
}

TEST(UrlEscape, keeps_unreserved_characters_and_escapes_the_rest) {
  EXPECT_EQ(lib::url_escape("main-1.hdb_~"), "main-1.hdb_~");
  EXPECT_EQ(lib::url_escape("a b?c#d%/\xff"), "a%20b%3Fc%23d%25%2F%FF");
}
