#include "lib/log.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

TEST(LogJoin, runs_texts_together_and_spaces_only_between_two_non_texts) {
  EXPECT_EQ(lib::log::join("Cannot open file", std::string("/x")), "Cannot open file/x");
  EXPECT_EQ(lib::log::join(3, 4, "a", 5, true), "3 4a5 true");
  EXPECT_EQ(lib::log::join("x:", lib::Error("e1"), lib::Error("e2")), "x:e1 e2");
  EXPECT_EQ(lib::log::join(123459, " Additional Malware Patterns loaded"),
            "123459 Additional Malware Patterns loaded");
}

TEST(LogFormat, colour_level_time_and_message_padded_to_44) {
  EXPECT_EQ(lib::log::format_line(lib::log::Level::info, "2024-03-05 14:07:09", "hello\n"),
            "\x1b[36mINFO\x1b[0m[2024-03-05 14:07:09] hello" + std::string(39, ' ') + " \n");
  const std::string long_message(50, 'm');
  EXPECT_EQ(lib::log::format_line(lib::log::Level::error, "t", long_message),
            "\x1b[31mERRO\x1b[0m[t] " + long_message + " \n");
  // Padding counts characters, not bytes.
  EXPECT_EQ(lib::log::format_line(lib::log::Level::debug, "t", "é"),
            "\x1b[37mDEBU\x1b[0m[t] é" + std::string(43, ' ') + " \n");
}

TEST(LogFormat, a_name_with_escape_sequences_reaches_the_log_escaped) {
  EXPECT_EQ(lib::log::format_line(lib::log::Level::warning, "t", "Scanning /a\x1b[2J\nb"),
            "\x1b[33mWARN\x1b[0m[t] Scanning /a\\x1b[2J\\x0ab" + std::string(21, ' ') + " \n");
}

TEST(LogThreshold, drops_entries_above_it) {
  testutil::LogCapture capture;
  lib::log::set_threshold(lib::log::Level::info);
  LOG_DEBUG("hidden");
  LOG_INFO("shown");
  lib::log::set_threshold(lib::log::Level::debug);
  LOG_DEBUG("now shown");
  lib::log::set_threshold(lib::log::Level::info);
  const std::string text = capture.text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
  EXPECT_NE(text.find("now shown"), std::string::npos);
}

TEST(LogRecord, structured_records_carry_their_fields_escaped) {
  using lib::log::Format;
  const lib::log::Record record{lib::log::Level::warning, "2024-03-05T14:07:09+01:00",
                                "Not scanned: /a b\n",    "scan",
                                "20240305-abcdef",        "/a b\"\xFF"};
  EXPECT_EQ(lib::log::format_record(Format::logfmt, record),
            "time=2024-03-05T14:07:09+01:00 level=warning command=scan scan_id=20240305-abcdef "
            "path=\"/a b\\\"\\xff\" msg=\"Not scanned: /a b\"\n");
  EXPECT_EQ(lib::log::format_record(Format::json, record),
            R"({"time":"2024-03-05T14:07:09+01:00","level":"warning","command":"scan",)"
            R"("scan_id":"20240305-abcdef","path":"/a b\"\udcff","msg":"Not scanned: /a b"})"
            "\n");
  // Fields not set are left out; the message is always there.
  const lib::log::Record bare{lib::log::Level::info, "t", "", "", "", ""};
  EXPECT_EQ(lib::log::format_record(Format::logfmt, bare), "time=t level=info msg=\"\"\n");
  EXPECT_EQ(lib::log::format_named("json"), Format::json);
  EXPECT_EQ(lib::log::format_named("logfmt"), Format::logfmt);
  EXPECT_EQ(lib::log::format_named("JSON"), Format::text);
}
