#include "metrics/exposition.hpp"

#include "metrics/scan.hpp"
#include "test_util.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

TEST(Exposition, LabelValuesAndHelpAreEscapedAsTheFormatSays) {
  struct Case {
    std::string raw;
    std::string label;
    std::string help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {"a \"quote\"", R"(a \"quote\")", "a \"quote\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},      // valid UTF-8 kept
      {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},  // a stray byte: U+FFFD
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_label_value(c.raw), c.label) << c.raw;
    EXPECT_EQ(escape_help(c.raw), c.help) << c.raw;
  }
}

TEST(Exposition, ValuesAreWrittenAsPrometheusReadsThem) {
  EXPECT_EQ(format_value(0), "0");
  EXPECT_EQ(format_value(1700000000), "1700000000");  // no exponent for a timestamp
  EXPECT_EQ(format_value(-3), "-3");
  EXPECT_EQ(format_value(0.25), "0.25");
  EXPECT_EQ(format_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Exposition, RenderedFamiliesReadBackWithTheirLabels) {
  const std::vector<Family> families = {
      {"torvelund_waf_hits_total",
       "Hits\nby rule",
       Type::counter,
       {{{{"rule", "9\"1\\0\n"}}, 3}, {{{"rule", "2"}}, 1}}},
      {"torvelund_empty", "left out", Type::gauge, {}},
      {"torvelund_up", "Up.", Type::gauge, {{{}, 1}}},
  };
  const std::string text = render(families);
  EXPECT_EQ(text,
            "# HELP torvelund_waf_hits_total Hits\\nby rule\n"
            "# TYPE torvelund_waf_hits_total counter\n"
            "torvelund_waf_hits_total{rule=\"9\\\"1\\\\0\\n\"} 3\n"
            "torvelund_waf_hits_total{rule=\"2\"} 1\n"
            "# HELP torvelund_up Up.\n"
            "# TYPE torvelund_up gauge\n"
            "torvelund_up 1\n");
  auto samples = parse_samples(text);
  ASSERT_TRUE(samples) << samples.error().message();
  ASSERT_EQ(samples->size(), 3U);
  EXPECT_EQ((*samples)[0].labels, (Labels{{"rule", "9\"1\\0\n"}}));
  EXPECT_EQ((*samples)[0].value, 3);
  EXPECT_EQ((*samples)[2].name, "torvelund_up");
  for (const char* bad : {"x{a=\"1} 2\n", "x{a=1} 2\n", "x 1y\n", "{a=\"1\"} 2\n"}) {
    EXPECT_FALSE(parse_samples(bad)) << bad;
  }
}

TEST(ScanMetrics, AScanReplacesOnlyTheSeriesOfItsKind) {
  testutil::TempDir dir;
  const std::string lock = dir.path() + "/lock";
  ASSERT_TRUE(WriteScanMetrics(dir.path(), lock,
                               {"cron-scan", "completed", 100, 160, 9, 2, 0, true, 6, 1}));
  ASSERT_TRUE(
      WriteScanMetrics(dir.path(), lock, {"scan", "interrupted", 200, 205, 4, 1, 1, false, 0, 0}));
  ASSERT_TRUE(
      WriteScanMetrics(dir.path(), lock, {"scan", "completed", 300, 301, 5, 0, 0, false, 0, 3}));
  auto text = lib::read_file(dir.path() + "/" + k_scan_file);
  ASSERT_TRUE(text);
  auto samples = parse_samples(*text);
  ASSERT_TRUE(samples);
  auto value = [&](const std::string& name, const Labels& labels) {
    int found = 0;
    double v = std::nan("");
    for (const auto& s : *samples) {
      if (s.name == name && s.labels == labels) {
        ++found;
        v = s.value;
      }
    }
    EXPECT_EQ(found, 1) << name;
    return v;
  };
  EXPECT_EQ(value("torvelund_scan_last_duration_seconds", {{"kind", "cron-scan"}}), 60);
  EXPECT_EQ(value("torvelund_scan_last_files_infected", {{"kind", "cron-scan"}}), 2);
  EXPECT_EQ(value("torvelund_scan_last_quarantined", {{"kind", "cron-scan"}}), 1);
  EXPECT_EQ(value("torvelund_scan_last_files_from_cache", {{"kind", "cron-scan"}}), 6);
  EXPECT_EQ(value("torvelund_scan_last_files_shared", {{"kind", "scan"}}), 3);
  EXPECT_EQ(value("torvelund_scan_last_files_scanned", {{"kind", "scan"}}), 5);
  EXPECT_EQ(value("torvelund_scan_last_status", {{"kind", "scan"}, {"status", "completed"}}), 1);
  EXPECT_EQ(value("torvelund_scan_last_status", {{"kind", "scan"}, {"status", "interrupted"}}), 0);
  // Each family once, with HELP and TYPE.
  EXPECT_EQ(text->find("# TYPE torvelund_scan_last_success gauge"),
            text->rfind("# TYPE torvelund_scan_last_success gauge"));
}

}  // namespace
}  // namespace metrics
