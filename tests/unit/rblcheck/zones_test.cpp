/*
 * Checks the parts of the DNS blocklist lookup that need no network: reading the zone list,
 * validating an IPv4 address and building its query name, and judging what dig returned. The
 * verdict cases feed classify an output text with a process status and compare both the verdict
 * and the reason given for it.
 */
#include "rblcheck/rblcheck.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace {

using rblcheck::Verdict;

// Surrounding blanks are trimmed and the last line counts without a newline. Only # starts a
// comment, so ";semi.example" stays in the list as a zone.
TEST(RblZones, ZoneListSkipsCommentsAndBlanksKeepingOrderAndDuplicates) {
  test::ScratchDir dir;
  const std::string path = dir.write(
      "dnsbls.db", "  zen.example \n\n# off.example\n;semi.example\nb.example\nzen.example");
  EXPECT_EQ(rblcheck::loadDNSBL(path),
            (std::vector<std::string>{"zen.example", ";semi.example", "b.example", "zen.example"}));
  // The capture has to exist before the call whose log entry it is asked for.
  test::LogCapture log;
  EXPECT_TRUE(rblcheck::loadDNSBL(dir / "absent").empty());
  EXPECT_TRUE(log.logged("ERRO", "DNSBL file database not found"));
}

// Exactly four plain decimal parts are accepted: a leading zero, a sign, a trailing space or an
// empty part makes the text invalid.
TEST(RblZones, Ipv4AddressesAndQueryNames) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"192.0.2.10", true}, {"0.0.0.0", true},   {"255.255.255.255", true},
               {"10.0.0", false},    {"::1", false},      {"256.1.1.1", false},
               {"01.2.3.4", false},  {"1.2.3.4 ", false}, {"1..3.4", false},
               {"+1.2.3.4", false},  {"", false},         {"1.2.3.4.5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rblcheck::is_ipv4(c.text), c.valid);
  }
  EXPECT_EQ(rblcheck::query_name("192.0.2.10", "zen.example"), "10.2.0.192.zen.example");
}

TEST(RblZones, AnswersClassifyAsCleanListedOrFailed) {
  const lib::Status ok;
  const lib::Status exit9 = lib::Error("exit status 9");
  const struct {
    const char* output;
    lib::Status status;
    Verdict verdict;
    const char* why_part;
  } cases[] = {
      {"", ok, Verdict::clean, ""},
      {"127.0.0.2", ok, Verdict::listed, ""},
      {"127.0.0.2\n127.0.0.4", ok, Verdict::listed, ""},
      {"alias.example.\n127.0.0.10", ok, Verdict::listed, ""},
      {";; connection timed out; no servers could be reached", exit9, Verdict::failed,
       "Connection Timeout"},
      {";; communications error to 127.0.0.1#53: timed out\n;; no servers could be reached", exit9,
       Verdict::failed, "Connection Timeout"},
      {"127.255.255.254", ok, Verdict::failed, "refusing the query"},
      {"127.0.0.2\n127.255.255.252", ok, Verdict::failed, "refusing the query"},
      {"192.0.2.1", ok, Verdict::failed, "outside 127.0.0.0/8"},
      {";; communications error to 127.0.0.1#53: connection refused", exit9, Verdict::failed,
       "communications error"},
      {"alias.example.", ok, Verdict::failed, "no address"},
      {"", lib::Error("exec: \"dig\": No such file or directory"), Verdict::failed, "dig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = rblcheck::classify({c.output, "", c.status});
    EXPECT_EQ(answer.verdict, c.verdict);
    EXPECT_EQ(answer.output, c.output);
    // Only a fragment of the reason is compared, so its full wording may change without breaking
    // the table.
    EXPECT_NE(answer.why.find(c.why_part), std::string::npos) << answer.why;
  }
}

}  // namespace
