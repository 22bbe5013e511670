#include "lib/http.hpp"

#include "support/local_server.hpp"
#include "support/scratch.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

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

TEST(Download, keeps_the_body_byte_for_byte) {
  const char raw[] = "  #!/bin/bash\r\n\0x\n  ";
  const std::string sent(raw, sizeof raw - 1);
  LocalServer server({response("200 OK", "", sent)});
  auto body = lib::download(server.url("/script"), 1024);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, sent);
}

TEST(Download, fails_on_an_error_status_a_cut_transfer_and_an_overlong_body) {
  LocalServer server({response("404 Not Found", "", "not here"), test::cut_response("abc", 10),
                      response("200 OK", "", std::string(2000, 'x'))});
  auto missing = lib::download(server.url("/missing"), 1024);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("response status 404"), std::string::npos);
  EXPECT_FALSE(lib::download(server.url("/cut"), 1024));
  auto long_body = lib::download(server.url("/long"), 1024);
  ASSERT_FALSE(long_body);
  EXPECT_NE(long_body.error().message().find("longer than 1024 bytes"), std::string::npos);
}

TEST(DownloadToFd, streams_the_body_and_fails_on_an_error_status_or_a_full_disk) {
  const std::string sent = std::string(300000, 'x') + std::string("\0\r\n", 3);
  LocalServer server({response("200 OK", "", sent), response("404 Not Found", "", "not here"),
                      response("200 OK", "", sent)});
  test::ScratchDir scratch;
  const std::string path = scratch / "body";
  lib::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  const lib::Status done = lib::download_to_fd(server.url("/db"), file.get());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*lib::read_file(path), sent);

  const lib::Status missing = lib::download_to_fd(server.url("/missing"), file.get());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("response status 404"), std::string::npos);

  lib::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_FALSE(lib::download_to_fd(server.url("/db"), full.get()));
}

TEST(UrlEscape, keeps_unreserved_characters_and_escapes_the_rest) {
  EXPECT_EQ(lib::url_escape("main-1.hdb_~"), "main-1.hdb_~");
  EXPECT_EQ(lib::url_escape("a b?c#d%/\xff"), "a%20b%3Fc%23d%25%2F%FF");
}
