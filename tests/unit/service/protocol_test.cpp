#include "service/protocol.hpp"

#include "service/clamd.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using service::Kind;

TEST(ScanServiceProtocol, RequestsReadBackWholeOrSayWhatIsMissing) {
  const std::string path("/home/a/x: y\nz.php", 18);  // any bytes, a line feed included
  const std::string whole = service::encode_request({path, "alice"});
  std::size_t missing = 0;
  auto read = service::decode_request(whole, missing);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, path);
  EXPECT_EQ(read->account, "alice");
  EXPECT_FALSE(read->ping);

  // Every cut short of the end asks for more; the bytes still wanted once the header is in.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(service::decode_request(whole.substr(0, cut), missing));
    EXPECT_GT(missing, 0U);
  }
  ASSERT_FALSE(service::decode_request(whole.substr(0, whole.size() - 3), missing));
  EXPECT_EQ(missing, 3U);

  ASSERT_TRUE(service::decode_request(service::k_ping, missing));
  EXPECT_TRUE(service::decode_request(service::k_ping, missing)->ping);
}

TEST(ScanServiceProtocol, MalformedRequestsAreRefused) {
  const char* cases[] = {
      "SCAN /a\n",
      "TORVELUND-SCAN 2 2 0\n/a",
      "TORVELUND-SCAN 1 x 0\n/a",
      "TORVELUND-SCAN 1 2\n/a",
      "TORVELUND-SCAN 1 0 0\n",        // no path
      "TORVELUND-SCAN 1 99999 0\n/a",  // beyond the longest path
      "TORVELUND-SCAN 1 2 0 extra\n/a",
      "TORVELUND-SCAN 1 2 0\n/abc",  // bytes after the account
      "TORVELUND-SCAN 1 18446744073709551617 0\n/a",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::size_t missing = 7;
    EXPECT_FALSE(service::decode_request(text, missing));
    EXPECT_EQ(missing, 0U);
  }
}

TEST(ScanServiceProtocol, RepliesReadBackAndNeverSpanTwoLines) {
  const service::Reply cases[] = {
      {Kind::clean, ""},
      {Kind::clamav, "Php.Shell.UNOFFICIAL"},
      {Kind::engine, "{SUSPICIOUS}.php.x.ptrn"},
      {Kind::skipped, "1 cannot be read (EIO)"},
      {Kind::error, "a FIFO, not a regular file"},
      {Kind::busy, ""},
      {Kind::pong, "4"},
  };
  for (const auto& reply : cases) {
    const std::string line = service::encode_reply(reply);
    SCOPED_TRACE(line);
    auto read = service::decode_reply(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, reply.kind);
    EXPECT_EQ(read->text, reply.text);
  }
  EXPECT_EQ(service::encode_reply({Kind::error, "two\nlines\tand a tab"}),
            "error\ttwo lines and a tab\n");
  for (const char* bad : {"", "clean\t", "clean\n", "found\tX\n"}) {
    EXPECT_FALSE(service::decode_reply(bad)) << bad;
  }
}

TEST(ClamdReplies, FildesVerdictsAndFailures) {
  auto clean = service::clamd::parse_fildes_reply("fd[10]: OK");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->name, "");
  auto found = service::clamd::parse_fildes_reply("fd[10]: YARA.Rule.UNOFFICIAL FOUND");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "YARA.Rule.UNOFFICIAL");
  for (const char* failure :
       {"fd[10]: Not a regular file ERROR", "fd[10]: lstat() failed: x. ERROR",
        "COMMAND READ TIMED OUT", "fd[10]:  FOUND", ""}) {
    EXPECT_FALSE(service::clamd::parse_fildes_reply(failure)) << failure;
  }
}

}  // namespace
