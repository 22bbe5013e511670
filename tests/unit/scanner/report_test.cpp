#include "scanner/report.hpp"

#include "lib/files.hpp"
#include "lib/system.hpp"
#include "scanner/scan_world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <sstream>

namespace {

// The two clocks agree: 1709632800 is 2024-03-05 10:00:00 UTC, and the end is 7 seconds later, as
// ScanTime says. The texts are fixed, so the machine's time zone does not matter.
scanner::ScanReport sample_report(const std::string& dir) {
  scanner::ScanReport r;
  r.ID = "20240305-0a1b2c";
  r.FilesScanned = 3;
  r.FilesInfected = 1;
  r.StartTime = "2024-03-05 10:00:00";
  r.EndTime = "2024-03-05 10:00:07";
  r.Status = "completed";
  r.PID = 4242;
  r.ScanPath = "/home/a\n/home/b c\n";
  r.StartTimeUnix = 1709632800;
  r.EndTimeUnix = 1709632807;
  r.ScanTime = "7 seconds";
  r.ReportFile = dir + "/<a&b>.txt";
  r.ReportSummaryFile = dir + "/20240305-0a1b2c.report";
  r.ScanPercent = 100;
  return r;
}

TEST(ScanReport, SavedFileHasKeysInRecordOrderIndentedWithoutFinalLineFeed) {
  test::ScanWorld world;
  const scanner::ScanReport r = sample_report(world.root());
  ASSERT_TRUE(r.SaveReport());
  const std::string d = world.root();
  EXPECT_EQ(lib::read_file(r.ReportSummaryFile).value_or(""),
            "{\n"
            "    \"id\": \"20240305-0a1b2c\",\n"
            "    \"files_scanned\": 3,\n"
            "    \"files_infected\": 1,\n"
            "    \"start_time\": \"2024-03-05 10:00:00\",\n"
            "    \"end_time\": \"2024-03-05 10:00:07\",\n"
            "    \"status\": \"completed\",\n"
            "    \"quarantine\": false,\n"
            "    \"pid\": 4242,\n"
            "    \"scan_path\": \"/home/a\\n/home/b c\\n\",\n"
            "    \"start_time_unix\": 1709632800,\n"
            "    \"end_time_unix\": 1709632807,\n"
            "    \"scan_time\": \"7 seconds\",\n"
            "    \"report_file\": \"" +
                d + "/\\u003ca\\u0026b\\u003e.txt\",\n" + "    \"report_summary_file\": \"" + d +
                "/20240305-0a1b2c.report\",\n" +
                "    \"scan_percent\": 100\n"
                "}");
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(r.ReportSummaryFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(ScanReport, SkippedFilesAreListedBesideTheReportWithWhyAndCounted) {
  test::ScanWorld world;
  scanner::ScanReport r = sample_report(world.root());
  // A name holding the separator and a line feed reads back whole.
  const std::string odd = world.root() + "/a: b\nc.php";
  r.RecordSkipped(scanner::skipped_record({world.root() + "/big.zip", "larger than 9 bytes"}),
                  {{odd, "cannot be opened (Permission denied)"}});
  EXPECT_EQ(r.FilesSkipped, 2);
  EXPECT_EQ(r.SkippedListFile, world.root() + "/20240305-0a1b2c.skipped");
  const std::vector<scanner::SkippedFile> listed =
      scanner::read_skipped(lib::read_file(r.SkippedListFile).value_or(""));
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[1].path, odd);
  EXPECT_EQ(listed[1].reason, "cannot be opened (Permission denied)");

  scanner::ScanReport loaded;
  ASSERT_TRUE(loaded.LoadScanID("20240305-0a1b2c", world.root()));
  EXPECT_EQ(loaded, r);
  std::ostringstream summary;
  loaded.PrintSummary(summary);
  EXPECT_NE(summary.str().find("| Files Skipped  | 2 "), std::string::npos) << summary.str();
}

TEST(ScanReport, PathThatIsNotUtf8SurvivesSaveAndLoadByteForByte) {
  test::ScanWorld world;
  scanner::ScanReport saved = sample_report(world.root());
  // None of these bytes is valid UTF-8 where it stands: E9 opens a three-byte sequence but a dash
  // follows, FF never occurs, and C3 lacks its continuation byte.
  saved.ReportFile = world.root() + "/caf\xE9-\xFF\xC3(.txt";  // Latin-1 and broken sequences
  ASSERT_TRUE(saved.SaveReport());
  EXPECT_NE(lib::read_file(saved.ReportSummaryFile)->find("caf\\udce9-\\udcff\\udcc3(.txt"),
            std::string::npos);

  scanner::ScanReport loaded;
  ASSERT_TRUE(loaded.LoadScanID("20240305-0a1b2c", world.root()));
  EXPECT_EQ(loaded.ReportFile, saved.ReportFile);
  EXPECT_EQ(loaded.ScanPath, saved.ScanPath);
  EXPECT_EQ(loaded.ToString(), saved.ToString());
}

TEST(ScanReport, ScanIdThatLeavesTheReportsDirectoryIsRefused) {
  test::ScanWorld world;
  scanner::ScanReport saved = sample_report(world.root());
  ASSERT_TRUE(saved.SaveReport());
  // The report was saved one level above this directory, so "../" plus the ID names a file that
  // really exists. The load must therefore fail because of the ID, not because nothing is there.
  const std::string reports = world.root() + "/reports";
  std::filesystem::create_directories(reports);
  scanner::ScanReport loaded;
  EXPECT_FALSE(loaded.LoadScanID("../20240305-0a1b2c", reports));
  EXPECT_EQ(loaded.ID, "");
}

TEST(ScanReport, LoadMatchesKeysWithoutCaseIgnoresUnknownAndKeepsMissing) {
  test::ScanWorld world;
  const std::string path = world.write("r.report",
                                       R"({"ID": "x", "Files_Scanned": 9, "extra": [1, {"a": 2}],
                                           "quarantine": true})");
  scanner::ScanReport r;
  // The JSON has no status key, so this value shows that loading leaves absent fields alone
  // instead of resetting them.
  r.Status = "kept";
  ASSERT_TRUE(r.LoadReport(path));
  EXPECT_EQ(r.ID, "x");
  EXPECT_EQ(r.FilesScanned, 9);
  EXPECT_TRUE(r.Quarantine);
  EXPECT_EQ(r.Status, "kept");
}

TEST(ScanReport, LoadReturnsReadAndDecodeErrors) {
  test::ScanWorld world;
  // The three rows fail at different stages: opening the file, parsing JSON that breaks off, and
  // storing a string in a number field.
  const struct {
    const char* content;  // nullptr: no file
    const char* error_start;
  } cases[] = {
      {nullptr, "open "},
      {"{\"id\": ", "json: "},
      {"{\"files_scanned\": \"3\"}", "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    const std::string path =
        c.content != nullptr ? world.write("bad.report", c.content) : world.path("none.report");
    scanner::ScanReport r;
    lib::Status status = r.LoadReport(path);
    ASSERT_FALSE(status);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(status.error().message().rfind(c.error_start, 0), 0U) << status.error().message();
  }
}

TEST(ScanReport, StartCountsLineFeedsAndEndCountsTheInfectedList) {
  test::ScanWorld world;
  // Three paths but two line feeds, so FilesScanned must come out as 2.
  const std::string list = world.write("list", "/a\n/b\n/c");  // the last line has no line feed
  scanner::ScanReport r;
  const std::int64_t before = std::time(nullptr);
  r.StartScan(list, world.env.reports_dir);

  // Eight date digits, a dash and six hex digits make 15 characters.
  ASSERT_EQ(r.ID.size(), 15U);
  // Turns "2024-03-05 10:00:00" into "20240305". The later dash is erased first so that index 4
  // still points at the other one.
  EXPECT_EQ(r.ID.substr(0, 8), lib::local_time_text(before).substr(0, 10).erase(7, 1).erase(4, 1));
  EXPECT_EQ(r.ID[8], '-');
  EXPECT_EQ(r.ID.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(r.ReportFile, world.env.reports_dir + "/" + r.ID + ".txt");
  EXPECT_EQ(r.FilesScanned, 2);
  // Loaded from disk, not taken from r: StartScan must already have written the summary for a scan
  // in progress.
  scanner::ScanReport saved;
  ASSERT_TRUE(saved.LoadScanID(r.ID, world.env.reports_dir));
  EXPECT_EQ(saved.Status, "running");
  EXPECT_EQ(saved.FilesScanned, 2);
  EXPECT_EQ(saved.ScanPercent, 0);

  // Any form of record counts: a ClamAV line, a second-engine line, a quarantined one.
  ASSERT_TRUE(lib::write_file(r.ReportFile, "/a: X\n/b:Y\n/c:Z:/q/c\n", 0644));
  // Counts the list just written and saves the summary again under the same ID, so the list has to
  // be complete before this call.
  r.EndScan();
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(saved.LoadScanID(r.ID, world.env.reports_dir));
  EXPECT_EQ(saved.Status, "completed");
  EXPECT_EQ(saved.FilesInfected, 3);
  EXPECT_EQ(saved.ScanPercent, 100);
  EXPECT_GE(saved.EndTimeUnix, saved.StartTimeUnix);
  // Only when the whole test fell within one second is the duration known to be zero; otherwise
  // the clock may have ticked between start and end.
  if (before == after) {
    EXPECT_EQ(saved.ScanTime, "0 second");
  }
}

TEST(ScanReport, SummaryIsBoxedLeftAlignedAndWrapsLongValues) {
  scanner::ScanReport r = sample_report("/r");
  // Too long for one row, so it breaks at a space: "1 week 2 days 3 hours 4" has 23 characters and
  // sets the column's width, and the rest follows beside an empty label.
  r.ScanTime = "1 week 2 days 3 hours 4 minutes 5 seconds";
  std::ostringstream out;
  r.PrintSummary(out);
  EXPECT_EQ(out.str(),
            "+----------------+-------------------------+\n"
            "|      SCAN      |         SUMMARY         |\n"
            "+----------------+-------------------------+\n"
            "| Scan Id        | 20240305-0a1b2c         |\n"
            "| Files Scanned  | 3                       |\n"
            "| Files Infected | 1                       |\n"
            "| Start Time     | 2024-03-05 10:00:00     |\n"
            "| Quarantined    | false                   |\n"
            "| Scan Took      | 1 week 2 days 3 hours 4 |\n"
            "|                | minutes 5 seconds       |\n"
            "+----------------+-------------------------+\n");
}

TEST(ScanReport, InfectedListingPrintsEveryRecordAsTheListIsReadElsewhere) {
  const std::string title =
      std::string(50, '-') + "\nSuspicious/Infected files\n" + std::string(50, '-') + "\n";
  // Spacing in the expected text is exact: "/a: Sig" keeps its blank and prints two spaces, while
  // a path holding a quote or ": " is split at the last ": " and prints one. The third field is
  // printed as it stands, be it a path or a message such as "Cannot move". In a quarantined list a
  // stray quote costs that record alone: it is logged and the next one still appears.
  const struct {
    const char* list;
    std::int64_t infected;
    bool quarantined;
    const char* printed;
    const char* error;  // an error-level entry that must be logged, or ""
  } cases[] = {
      {"", 0, false, "*** None found ***\n", ""},
      {"/a: Sig\n\n\"/b:c\":Other\n", 2, false, "/a :  Sig\n/b:c : Other\n", ""},
      {"/a:Sig:/q/a\n/b:Sig:\"Cannot move\"\n", 2, true,
       "/a : Sig  =>  /q/a\n/b : Sig  =>  Cannot move\n", ""},
      {"/a:Sig:/q/a\n/b:Sig\n/c:Sig:/q/c\n", 3, true,
       "/a : Sig  =>  /q/a\n/b : Sig\n/c : Sig  =>  /q/c\n", ""},
      // ClamAV's records are bare: a quote or ": " in a path does not end the listing.
      {"/a: Sig\n/x\"y: Sig\n/c: Sig\n", 3, false, "/a :  Sig\n/x\"y : Sig\n/c :  Sig\n", ""},
      {"/h/a: b.php: Sig\n/c: Sig\n", 2, false, "/h/a: b.php : Sig\n/c :  Sig\n", ""},
      {"/q\"x:Sig:/q/a\n/c:Sig:/q/c\n", 2, true, "/c : Sig  =>  /q/c\n", "bare \""},
      // Control characters of a name never reach the terminal raw.
      {"/a\x1b[2Jb: Sig\n", 1, false, "/a\\x1b[2Jb :  Sig\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    test::ScanWorld world;
    scanner::ScanReport r;
    r.ReportFile = world.write("infected.txt", c.list);
    // Set by hand because the listing does not count for itself here; zero goes with "None found".
    r.FilesInfected = c.infected;
    r.Quarantine = c.quarantined;
    test::LogCapture log;
    std::ostringstream out;
    r.PrintInfectedFiles(out);
    EXPECT_EQ(out.str(), title + c.printed);
    if (*c.error != '\0') {
      EXPECT_NE(log.text().find("ERRO"), std::string::npos);
      EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    }
  }
}

TEST(ScanReport, UnreadableInfectedListLeavesTheTitleOnly) {
  scanner::ScanReport r;
  r.ReportFile = "/nonexistent/list.txt";
  // A count above zero makes the listing depend on the file. Since that cannot be opened, not even
  // "None found" may appear, which would pass a failed read off as a clean scan.
  r.FilesInfected = 1;
  test::LogCapture log;
  std::ostringstream out;
  r.PrintInfectedFiles(out);
  EXPECT_EQ(out.str(),
            std::string(50, '-') + "\nSuspicious/Infected files\n" + std::string(50, '-') + "\n");
  EXPECT_NE(log.text().find("open /nonexistent/list.txt"), std::string::npos);
}

}  // namespace
