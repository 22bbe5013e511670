#include "report/history.hpp"

#include "test_util.hpp"

#include "scanner/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Saves a completed report of `scanned` files with `infected` listed as infected.
scanner::ScanReport saved_scan(const testutil::TempDir& dir, const std::string& id,
                               std::int64_t scanned, bool quarantined) {
  scanner::ScanReport scan;
  scan.ID = id;
  scan.FilesScanned = scanned;
  scan.FilesInfected = 1;
  scan.Quarantine = quarantined;
  scan.StartTime = "2026-01-02 03:04:05";
  scan.Status = "completed";
  scan.ReportFile = dir / (id + ".txt");
  scan.ReportSummaryFile = dir / (id + ".report");
  // SaveReport writes the .report file that the history is read from. The .txt listing is written
  // separately, and its one line agrees with FilesInfected being 1.
  EXPECT_TRUE(scan.SaveReport());
  dir.write(id + ".txt", "/home/a/x.php:Php.Shell\n");
  return scan;
}

std::string history(const testutil::TempDir& dir) {
  std::ostringstream out;
  EXPECT_TRUE(report::PrintScanHistory(dir.path(), out));
  return out.str();
}

// The search resumes one character after the last hit, so overlapping occurrences count as well:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

TEST(PrintScanHistory, one_row_per_report_and_a_footer_beyond_five_entries) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  saved_scan(dir, "20260102-aaaaaa", 12, true);
  saved_scan(dir, "20260102-bbbbbb", 3, false);

  // Two scans, four files: no footer; the header is coloured even off a terminal.
  std::string table = history(dir);
  EXPECT_EQ(count(table, "| \x1b[1;42;97m    SCAN ID    \x1b[0m |"), 1U) << table;
  EXPECT_EQ(count(table, "| \x1b[41;37;97mINFECTED\x1b[0m |"), 1U) << table;
  EXPECT_NE(table.find("| 20260102-aaaaaa | true       | 2026-01-02 03:04:05 |      12 |"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("| 20260102-bbbbbb | false "), std::string::npos) << table;

  // A stray file and a directory named like a report count toward the footer, give no row.
  dir.write("notes.txt", "x");
  std::filesystem::create_directories(dir / "20260102-cccccc.report");
  table = history(dir);
  // Two .report files, two .txt listings, the stray note and the directory make six entries, one
  // more than five. The heading therefore appears twice, in the header and in the footer.
  EXPECT_EQ(count(table, "INFECTED"), 2U) << table;
  // This prefix matches an ID cell only, since a start time has a hyphen after the year. The count
  // stays at 2, so the directory 20260102-cccccc.report got no row.
  EXPECT_EQ(count(table, "| 2026010"), 2U) << table;

  // A corrupt report is logged and skipped; the rest is printed.
  dir.write("20260102-dddddd.report", "{not json");
  table = history(dir);
  EXPECT_EQ(count(table, "| 2026010"), 2U) << table;
  EXPECT_NE(log.text().find("ERRO"), std::string::npos);
}

TEST(PrintScanHistory, an_empty_directory_gives_the_header_and_a_missing_one_nothing) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  const std::string table = history(dir);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4) << table;
  std::ostringstream out;
  EXPECT_FALSE(report::PrintScanHistory(dir / "missing", out));
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(log.text().find("ERRO"), std::string::npos);
}

TEST(ViewReport, prints_the_listing_and_summary_or_the_loading_error) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  saved_scan(dir, "20260102-aaaaaa", 12, false);
  std::ostringstream out;
  EXPECT_TRUE(report::ViewReport("20260102-aaaaaa", dir.path(), out));
  EXPECT_NE(out.str().find("/home/a/x.php"), std::string::npos) << out.str();
  EXPECT_LT(out.str().find("/home/a/x.php"), out.str().find("20260102-aaaaaa")) << out.str();

  std::ostringstream missing;
  EXPECT_FALSE(report::ViewReport("20260102-ffffff", dir.path(), missing));
  EXPECT_EQ(missing.str().rfind("ERROR: Loading report. ", 0), 0U) << missing.str();
  EXPECT_NE(missing.str().find("20260102-ffffff.report"), std::string::npos) << missing.str();
}
