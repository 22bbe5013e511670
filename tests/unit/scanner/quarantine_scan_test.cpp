#include "scanner/quarantine_scan.hpp"

#include "lib/delimited.hpp"
#include "lib/files.hpp"
#include "scanner/batch.hpp"
#include "scanner/detection_list.hpp"
#include "scanner/scan_world.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using lib::delimited::Record;

namespace {

// The records of `text` as QuarantineInfectedFiles takes them.
std::vector<Record> detections(const std::string& text) {
  scanner::InfectedListReader reader(text);
  std::vector<Record> records;
  // A malformed line comes back as a record without fields, which still counts as a value, so the
  // loop goes on until the reader has no more input.
  while (auto record = reader.next()) {
    records.push_back(*record);
  }
  return records;
}

// A finished scan whose infected-file list the test writes, over a web tree and a quarantine
// directory in one temporary directory.
class QuarantineScan : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it, and members are initialised in
  // the order of their declaration.
  testutil::TempDir dir;
  std::string web = dir / "web";
  std::string quarantine = dir / "quarantine";
  scanner::ScanReport report;

  // Only fills in the report and does not store it, so a test can change fields before it calls
  // save.
  void SetUp() override {
    fs::create_directories(quarantine);
    report.ID = "20240305-0a1b2c";
    report.Status = "completed";
    report.PID = 4242;
    report.ReportFile = dir / "20240305-0a1b2c.txt";
    report.ReportSummaryFile = dir / "20240305-0a1b2c.report";
  }

  // Returns the absolute path in the form in which the list has to name it.
  std::string file(const std::string& relative, const std::string& content = "<?php evil(); ?>") {
    testutil::write_file(web + "/" + relative, content);
    return web + "/" + relative;
  }

  // Saves the report with the list `list`.
  void save(const std::string& list) {
    testutil::write_file(report.ReportFile, list);
    // The count is taken from the list just written, malformed lines included, so the report and
    // its list agree when the report is stored.
    report.FilesInfected = lib::count_lines(report.ReportFile).value_or(0);
    ASSERT_TRUE(report.SaveReport());
  }

  std::string quarantine_scan() {
    scanner::ScanReport loaded;
    EXPECT_TRUE(loaded.LoadReport(report.ReportSummaryFile));
    std::ostringstream out;
    last = scanner::QuarantineInfectedFiles(loaded, quarantine, out);
    return out.str();
  }

  std::string restore_scan() {
    scanner::ScanReport loaded;
    EXPECT_TRUE(loaded.LoadReport(report.ReportSummaryFile));
    std::ostringstream out;
    last = scanner::RestoreScan(loaded, out);
    return out.str();
  }

  // What the last quarantine_scan() or restore_scan() returned.
  lib::Status last = lib::Status::ok();

  std::vector<Record> list_records() {
    std::vector<Record> records;
    const std::string text = testutil::read_file(report.ReportFile);
    lib::delimited::Reader reader(text, ':', lib::delimited::Quotes::strict);
    // Reading ends at the first result that is not ok, be it the end or a bad record, so callers
    // check the number of records before they rely on them.
    for (auto result = reader.next(); result.ok(); result = reader.next()) {
      records.push_back(result.record);
    }
    return records;
  }
};

}  // namespace

// A line that splits cleanly at its one colon keeps the space before the name, as in " Php.X".
// When the path itself holds a colon or a quote, the line is divided at ClamAV's colon and space
// instead, and the name comes without it. Users of the records therefore have to trim the name.
TEST(InfectedListReader, PathsComeBackExactlyAsTheScanWroteThem) {
  const struct {
    std::string text;
    std::vector<Record> records;
  } cases[] = {
      // ClamAV's "<path>: <name>" and the second engine's quoted fields.
      {"/h/a.php: Php.X\n/h/b.php:{SUSPICIOUS}.php.x.ptrn\n",
       {{"/h/a.php", " Php.X"}, {"/h/b.php", "{SUSPICIOUS}.php.x.ptrn"}}},
      {"\"/h/b:c\"\"d.php\":Sig\n\" /h/e.php \":Sig\n\"/h/new\nline.php\":Sig\n",
       {{"/h/b:c\"d.php", "Sig"}, {" /h/e.php ", "Sig"}, {"/h/new\nline.php", "Sig"}}},
      // ClamAV writes paths bare: a colon or a double quote in one stays in the path.
      {"/h/a: FOUND x.php: Test.Md5\n", {{"/h/a: FOUND x.php", "Test.Md5"}}},
      {"/h/$(touch x) \"d\".php: Test.Md5\n", {{"/h/$(touch x) \"d\".php", "Test.Md5"}}},
      {"/h/..:x/f.php: Sig\n/h/tail space.php : Sig\n",
       {{"/h/..:x/f.php", "Sig"}, {"/h/tail space.php ", " Sig"}}},
      // A quote opened inside a bare line does not reach into the next line.
      {"/h/x:\"y: Sig\n/h/z\": Sig\n", {{"/h/x:\"y", "Sig"}, {"/h/z\"", "Sig"}}},
      // Blank lines and CRLF line ends are skipped; what fits no form keeps its fields.
      {"\n/h/a.php: A\r\n\r\n/h/b:c\"d: B\r\n", {{"/h/a.php", " A"}, {"/h/b:c\"d", "B"}}},
      {"lonely\nbad\"quote\n\"unterminated\n", {{"lonely"}, {}, {}}},
      {"/h/p:M:/q/p.0a1b2c", {{"/h/p", "M", "/q/p.0a1b2c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detections(c.text), c.records);
  }
}

TEST_F(QuarantineScan, RefusalsLeaveReportAndListAsTheyWere) {
  const std::string path = file("a.php");
  const struct {
    const char* status;
    bool quarantined;
    bool infected;
    std::string out;
    bool refused;  // an error, rather than nothing to do
  } cases[] = {
      {"running", false, true,
       "ERROR: The scan status shows it's still running with PID  4242 . Wait for the scan to "
       "complete.\n",
       true},
      {"completed", true, true, "This scan is already Quarantined.\n", true},
      {"completed", false, false, "There are no infected files to quarantine\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    report.Status = c.status;
    report.Quarantine = c.quarantined;
    save(c.infected ? path + ": Php.X\n" : "");
    const std::string saved_report = testutil::read_file(report.ReportSummaryFile);
    const std::string saved_list = testutil::read_file(report.ReportFile);

    EXPECT_EQ(quarantine_scan(), c.out);
    EXPECT_EQ(static_cast<bool>(last), !c.refused);
    EXPECT_EQ(testutil::read_file(report.ReportSummaryFile), saved_report);
    EXPECT_EQ(testutil::read_file(report.ReportFile), saved_list);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(report.ReportFile + ".tmp"));
  }
}

TEST_F(QuarantineScan, RewritesTheListIntoThreeFieldsAndMarksTheScan) {
  const std::string clamav = file("a.php", "clamav");
  const std::string colon = file("b:c.php", "colon");
  const std::string one = file("one/s.php", "one");
  const std::string two = file("two/s.php", "two");
  // Never created, so its record has to report a missing file while the others are moved.
  const std::string gone = web + "/gone.php";
  // The list mixes ClamAV lines, a quoted record for the path with a colon, lines in the second
  // engine's form and one line with a single field.
  save(clamav + ": Php.X\n" + lib::delimited::format_record({colon, "{SUSPICIOUS}.x.ptrn"}, ':') +
       "lonely\n" + gone + ": Php.Y\n" + one + ":Sig\n" + two + ":Sig\n");

  const std::string out = quarantine_scan();

  const std::vector<Record> records = list_records();
  // Six lines go in and five records come out, because "lonely" has no detection and is dropped
  // from the new list.
  ASSERT_EQ(records.size(), 5U) << testutil::read_file(report.ReportFile);
  const std::vector<std::pair<std::string, std::string>> moved = {
      {clamav, "clamav"}, {colon, "colon"}, {one, "one"}, {two, "two"}};
  std::string expected_out;
  // The index i follows the records and m the files that were really moved; m stands still at the
  // missing file, so the two differ by one from there on.
  for (std::size_t i = 0, m = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    ASSERT_EQ(r.size(), 3U);
    if (r[0] == gone) {
      EXPECT_EQ(r[2], "File Not Found");
      // The message about "lonely" is expected here because that line stands directly before the
      // missing file in the list, and messages appear in list order.
      expected_out += "ERROR: Less than two records -  [lonely]\nFile Not Found\n";
    } else {
      ASSERT_LT(m, moved.size());
      const auto& [path, content] = moved[m++];
      SCOPED_TRACE(path);
      EXPECT_EQ(r[0], path);
      // The whole third field must match: the quarantine directory, the original base name, a dot
      // and six lower-case hexadecimal digits.
      EXPECT_TRUE(std::regex_match(
          r[2],
          std::regex(quarantine + "/" + fs::path(path).filename().string() + "\\.[0-9a-f]{6}")));
      EXPECT_EQ(testutil::read_file(r[2]), content);
      EXPECT_FALSE(fs::exists(path));
    }
    expected_out += r[0] + " : " + r[1] + "  =>  " + r[2] + "\n";
  }
  EXPECT_EQ(records[0][1], "Php.X");  // trimmed
  // Both files are called s.php, so only the suffix keeps the second from landing on the first.
  EXPECT_NE(records[3][2], records[4][2]);
  EXPECT_EQ(out, expected_out + "Files Quarantined\n");

  scanner::ScanReport reloaded;
  ASSERT_TRUE(reloaded.LoadReport(report.ReportSummaryFile));
  // The flag has to reach the stored report, since that is what makes the second run below refuse.
  EXPECT_TRUE(reloaded.Quarantine);
  EXPECT_EQ(reloaded.Status, "completed");
  EXPECT_FALSE(fs::exists(report.ReportFile + ".tmp"));
  EXPECT_EQ(quarantine_scan(), "This scan is already Quarantined.\n");
}

TEST_F(QuarantineScan, PathsThatNameADirectoryMoveNothing) {
  const std::string inside = file("sub/inside.php");
  // The empty path would name the working directory: make it one that the test can lose.
  const fs::path previous = fs::current_path();
  fs::current_path(web);
  save("\"" + web + "/sub/..\":X\n" + web + "/sub/.:X\n" + web + "/sub/:X\n:X\n");
  const std::string out = quarantine_scan();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  ASSERT_FALSE(last);  // the list is rewritten, but nothing moved
  EXPECT_EQ(last.error().message(), "4 of the files were not quarantined");
  for (const Record& r : list_records()) {
    // The empty path is relative: it would name whatever the working directory holds.
    EXPECT_EQ(r.at(2),
              r.at(0).empty() ? "ERROR: Not an absolute path, not quarantined: " : "File Not Found")
        << r.at(0);
  }
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(fs::is_empty(quarantine));
}

TEST_F(QuarantineScan, UnreadableListOrTemporaryListStopsBeforeAnyFileMoves) {
  const std::string path = file("a.php");
  save(path + ": Php.X\n");
  fs::create_directory(report.ReportFile + ".tmp");  // cannot be opened for writing
  EXPECT_EQ(quarantine_scan(), "open " + report.ReportFile + ".tmp: Is a directory\n");
  EXPECT_FALSE(last);
  fs::remove(report.ReportFile + ".tmp");
  fs::remove(report.ReportFile);
  EXPECT_EQ(quarantine_scan(), "open " + report.ReportFile + ": No such file or directory\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(quarantine));
}

TEST_F(QuarantineScan, RestoreScanPutsEachFileBackAndNeverOverwrites) {
  const std::string kept = file("kept/a.php", "a");
  const std::string removed = file("removed/b.php", "b");
  // An unusual mode is set before quarantining so that the check after the restore can tell a
  // preserved mode from a default one.
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  save(kept + ": A\n" + removed + ": B\n" + web + "/gone.php: C\n");
  quarantine_scan();
  const std::vector<Record> records = list_records();
  ASSERT_EQ(records.size(), 3U);
  // With its parent directory gone, b.php cannot be put back, which gives the second of three
  // outcomes.
  fs::remove_all(web + "/removed");

  // The third record holds "File Not Found" where a quarantine path would be. It is not an
  // absolute path, so it is refused and no file is touched.
  EXPECT_EQ(restore_scan(), "RESTORED:  " + records[0][2] + " => " + kept +
                                "\nFile restore failed\n"
                                "ERROR: Not an absolute path, not restored: File Not Found\n");
  EXPECT_EQ(testutil::read_file(kept), "a");
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);

  testutil::write_file(kept, "changed since");
  // The text " already exists" and two line ends are 17 characters, so only the message for the
  // first record is compared and the output for the others is left out.
  EXPECT_EQ(restore_scan().substr(0, kept.size() + 17), kept + " already exists\n\n");
  EXPECT_EQ(testutil::read_file(kept), "changed since");
}

TEST_F(QuarantineScan, RestoreScanRefusesAScanThatWasNotQuarantined) {
  save(file("a.php") + ": A\n");
  EXPECT_EQ(restore_scan(), "No quarantined files found for SCAN ID 20240305-0a1b2c\n");
  EXPECT_FALSE(last);
  report.Quarantine = true;
  save("");
  EXPECT_EQ(restore_scan(),
            "No quarantined files found for SCAN ID 20240305-0a1b2c . Number of infected files "
            "is 0\n");
  EXPECT_TRUE(last);  // nothing to restore is no failure
}

TEST_F(QuarantineScan, RestoreScanReportsRecordsWithoutAQuarantinePath) {
  report.Quarantine = true;
  fs::create_directory(dir / "q");
  save("/h/a.php:A:" + dir / "q/a.php.0a1b2c" +
       "\n/h/b.php:B\n/h/c.php:C:q:extra\nbad\"quote:x:y\n");
  EXPECT_EQ(restore_scan(), "stat " + dir / "q/a.php.0a1b2c.restoreinfo" +
                                ": No such file or directory\n"
                                "ERROR: Not enough entires in line.  [/h/b.php B]\n"
                                "record on line 3: wrong number of fields\n"
                                "ERROR: Not enough entires in line.  []\n");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "4 of the files were not restored");
}

// Files whose names play on the list's format, detected by the real pipeline: each infected
// file is quarantined under its own name, and the files that a name splits into stay put.
TEST(QuarantineScanPipeline, HostileNamesQuarantineOnlyTheDetectedFiles) {
  test::ScanWorld world;
  world.add_signatures();
  const std::string infected(test::ScanWorld::k_md5_content);
  const std::vector<std::string> names = {
      "index.php: Php.Fake",     "x:\"y.php",      "z\".php", "..:x/f.php",
      "$(touch pwned) `id`.php", "tail space.php "};
  const std::vector<std::string> decoys = {"index.php", "x", "z", "tail space.php"};
  std::string list;
  for (const auto& name : names) {
    list += world.write(name, infected) + "\n";
  }
  for (const auto& name : decoys) {
    world.write(name, "clean\n");
  }
  const std::string quarantine = world.root() + "/quarantine";
  fs::create_directories(quarantine);
  std::ostringstream scan_out;
  scanner::ScanReport report =
      scanner::ScanFromFile(world.context(), world.write("list.txt", list), "", scan_out);
  ASSERT_EQ(report.FilesInfected, static_cast<std::int64_t>(names.size()));

  std::ostringstream out;
  EXPECT_TRUE(scanner::QuarantineInfectedFiles(report, quarantine, out));

  EXPECT_NE(out.str().find("Files Quarantined\n"), std::string::npos);
  EXPECT_EQ(out.str().find("ERROR"), std::string::npos) << out.str();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.path(name))));
  }
  for (const auto& name : decoys) {
    EXPECT_EQ(testutil::read_file(world.path(name)), "clean\n") << name;
  }
  EXPECT_TRUE(fs::is_directory(world.path("..:x")));
  EXPECT_TRUE(fs::exists(world.path("list.txt")));
  EXPECT_FALSE(fs::exists(world.path("pwned")));
  // The quarantine holds the six files, each with its record.
  EXPECT_EQ(std::distance(fs::directory_iterator(quarantine), fs::directory_iterator()), 12);
}
