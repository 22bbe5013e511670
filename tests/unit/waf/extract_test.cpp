#include "waf/extract.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

constexpr const char* k_tag = "waf.example.test";

// The head of a line as Apache 2.4 with ModSecurity 2.9 writes it, then `rest`.
std::string modsec_line(const std::string& rest) {
  return "[Tue Mar 05 07:08:09.123456 2024] [security2:error] [pid 25516:tid 25527] "
         "[client 127.0.0.1:48756] [client 127.0.0.1] ModSecurity: " +
         rest;
}

std::string fields_of(const std::string& msg, const std::string& uri) {
  return "[file \"/etc/modsecurity/rules.conf\"] [line \"18\"] [id \"1001\"] [msg \"" + msg +
         "\"] [hostname \"www.example.test\"] [uri \"" + uri +
         "\"] [unique_id \"ayKgJx_xCCAYxTAnx4oh6wAAAEA\"]";
}

TEST(WafExtract, ProductLineGivesEveryField) {
  const waf::Extractor extractor(k_tag);
  const auto fields = extractor.extract(
      modsec_line("Access denied with code 403 (phase 2). String match \"attack\" at ARGS:q. " +
                  fields_of("waf.example.test: Attack in args", "/index.html")));
  ASSERT_TRUE(fields && *fields);
  EXPECT_EQ((*fields)->date, "Tue Mar 05 07:08:09.123456 2024");
  EXPECT_EQ((*fields)->client, "127.0.0.1");
  EXPECT_EQ((*fields)->rule_id, "1001");
  EXPECT_EQ((*fields)->message, "waf.example.test: Attack in args");
  EXPECT_EQ((*fields)->hostname, "www.example.test");
  EXPECT_EQ((*fields)->uri, "/index.html");
}

TEST(WafExtract, LinesThatAreNotProductHitsAreDropped) {
  const waf::Extractor extractor(k_tag);
  const std::string cases[] = {
      // another rule set
      modsec_line("Warning. " + fields_of("Other rule set", "/")),
      // the tag only in the URI, or only in request text
      modsec_line("Warning. " + fields_of("Other rule set", "/waf.example.test:/x")),
      modsec_line("Warning. at ARGS:waf.example.test:. " + fields_of("Other", "/")),
      // the tag inserted with its dots as any character
      modsec_line("Warning. " + fields_of("wafXexampleXtest: near miss", "/")),
      // not a ModSecurity line
      "[Tue Mar 05 07:08:09 2024] [core:error] [pid 1] waf.example.test: something",
      "",
  };
  for (const auto& line : cases) {
    SCOPED_TRACE(line);
    auto fields = extractor.extract(line);
    ASSERT_TRUE(fields);
    EXPECT_FALSE(*fields);
  }
  EXPECT_FALSE(*waf::Extractor("").extract(modsec_line(fields_of(": no tag set", "/"))));
}

TEST(WafExtract, MissingFieldsAreEmpty) {
  const waf::Extractor extractor(k_tag);
  const auto fields =
      extractor.extract("garbage ModSecurity: [id \"7\"] [msg \"waf.example.test: bare\"]");
  ASSERT_TRUE(fields && *fields);
  EXPECT_EQ((*fields)->rule_id, "7");
  EXPECT_EQ((*fields)->date, "");
  EXPECT_EQ((*fields)->client, "");
  EXPECT_EQ((*fields)->hostname, "");
  EXPECT_EQ((*fields)->uri, "");
}

// Request data in the URI, in parameter names (not escaped by ModSecurity) and in the referer
// (appended unescaped by Apache) never decides the address, and never hides the hit.
TEST(WafExtract, LookAlikeFieldsInRequestDataDecideNothing) {
  const waf::Extractor extractor(k_tag);
  const std::string real = fields_of("waf.example.test: Attack", "/x");
  const struct {
    std::string line;
    const char* rule;
    const char* message;
  } cases[] = {
      // escaped URIs holding look-alikes
      {modsec_line("Warning. " +
                   fields_of("waf.example.test: Attack",
                             "/a[client 6.6.6.6]\\\"] [id \\\"999999\\\"] [client 6.6.6.6]")),
       "1001", "waf.example.test: Attack"},
      {modsec_line("Warning. " + fields_of("waf.example.test: Attack", "/x\x01\x1b[31m\x7f")),
       "1001", "waf.example.test: Attack"},
      // as Apache writes ModSecurity's \" : a doubled backslash, then the quote
      {modsec_line("Warning. " + fields_of("waf.example.test: Attack",
                                           "/b\\\\\"]%20[id%20\\\\\"999999\\\\\"]%1b[31m")),
       "1001", "waf.example.test: Attack"},
      // a parameter name holding a whole run, before the real one
      {modsec_line("Warning. at ARGS:x\"] [id \"999999\"] [msg \"waf.example.test: fake\"]. " +
                   real),
       "1001", "waf.example.test: Attack"},
      {modsec_line("Warning. at ARGS:[client 6.6.6.6] [id \"999999\"]. " + real), "1001",
       "waf.example.test: Attack"},
      // the referer holding fields after the real run, with or without an ID, even a referer
      // of its own: the real run before the web server's referer is the hit
      {modsec_line("Warning. " + real + ", referer: http://x/\" [uri \"/evil\"]"), "1001",
       "waf.example.test: Attack"},
      {modsec_line("Warning. " + real + ", referer: http://x/\" [id \"999999\"] [uri \"/evil\"]"),
       "1001", "waf.example.test: Attack"},
      {modsec_line("Warning. " + real +
                   ", referer: x\" [id \"999999\"] [msg \"waf.example.test: fake\"], referer: y"),
       "1001", "waf.example.test: Attack"},
      // a parameter name that plays a whole run and the referer's join: the line is still a
      // hit of this address, stored under the run that comes first
      {modsec_line("Warning. at ARGS:x\"] [id \"999999\"] [msg \"waf.example.test: fake\"], "
                   "referer: . " +
                   real),
       "999999", "waf.example.test: fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto fields = extractor.extract(c.line);
    ASSERT_TRUE(fields && *fields);
    EXPECT_EQ((*fields)->client, "127.0.0.1");
    EXPECT_EQ((*fields)->rule_id, c.rule);
    EXPECT_EQ((*fields)->message, c.message);
  }
}

TEST(WafExtract, CleanMessageRemovesTagsAndProductName) {
  const waf::Extractor extractor(k_tag);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"waf.example.test: Attack", " Attack"},
      {"waf.example.test: a waf.example.test b torvelund c waf.example.test:", " a  b  c "},
      {"Torvelund stays", "Torvelund stays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extractor.clean_message(c.in), c.out);
  }
}

TEST(WafExtract, LogDatesConvertToSqlTime) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Tue Mar 05 07:08:09.123456 2024", "2024-03-05 07:08:09"},
      {"Wed Dec 16 23:59:59 2026", "2026-12-16 23:59:59"},
      {"Sun Jan 01 00:00:00.5 2023", "2023-01-01 00:00:00"},
      {"Tue Mar 05 07:08:09.1234567 2024", std::nullopt},
      {"Tue Mar 5 07:08:09 2024", std::nullopt},
      {"Xyz Mar 05 07:08:09 2024", std::nullopt},
      {"Tue Foo 05 07:08:09 2024", std::nullopt},
      {"Tue Mar 05 25:08:09 2024", std::nullopt},
      {"Tue Mar 05 07:08:09 24", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(waf::convert_log_date(c.in), c.out);
  }
}

// Random lines built from the pieces that matter (brackets, quotes, backslashes, the marker, the
// tag, field names, control and high bytes) and long runs: extraction always ends (a stall shows
// as the suite's time-out), and a line it takes always has the server's client address.
TEST(WafExtract, RandomLinesNeverCrashOrStall) {
  const waf::Extractor extractor(k_tag);
  const std::string pieces[] = {"[",           "]",
                                "\"",          "\\",
                                " ",           "ModSecurity: ",
                                k_tag,         ":",
                                "id",          "msg",
                                "uri",         "[client 6.6.6.6]",
                                ", referer: ", "\x01",
                                "\xff",        std::string(1, '\0'),
                                "[id \"9\"]",  "[msg \"waf.example.test: x\"]"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string line = round % 2 == 0 ? modsec_line("") : "";
    const int count = static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      line += pieces[random() % std::size(pieces)];
    }
    if (round % 1000 == 0) {
      line += std::string(200000, round % 3000 == 0 ? '[' : '\\');
    }
    if (auto fields = extractor.extract(line); fields && *fields && round % 2 == 0) {
      EXPECT_EQ((*fields)->client, "127.0.0.1");
    }
  }
}

}  // namespace
