#include "scanner/batch.hpp"

#include "support/terminal.hpp"

#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "scanner/scan_world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

using test::ScanWorld;

// Gives each test its own world with signatures installed, so files, ignore expressions and output
// of one test cannot reach another.
class BatchScan : public ::testing::Test {
 protected:
  BatchScan() { world.add_signatures(); }

  // Runs the pipeline over `paths` (one per line) and returns the infected-file list.
  std::string scan(const std::vector<std::string>& paths, unsigned workers = 0) {
    // The list is newline separated, so a path given to this helper must not contain a line break
    // itself.
    std::string list;
    for (const auto& path : paths) {
      list += path + "\n";
    }
    const std::string list_path = world.write("list.txt", list);
    const std::string output = world.path("infected.txt");
    const lib::Status scanned =
        scanner::ScanAndSaveReportToFile(world.context(workers), list_path, output);
    EXPECT_TRUE(scanned) << scanned.error().message();
    // The fallback text keeps a missing output file apart from one that exists and is empty, which
    // is the expected result of a scan that finds nothing.
    return lib::read_file(output).value_or("<no output file>");
  }

  // Writing a name again gives the same path with the same content, so tests may call these
  // helpers a second time inside an expectation just to obtain the path.
  std::string md5_file(const std::string& name) {
    return world.write(name, ScanWorld::k_md5_content);
  }
  std::string body_file(const std::string& name) {
    return world.write(name, "<?php " + std::string(ScanWorld::k_body_marker) + " ?>\n");
  }
  std::string clean_file(const std::string& name) {
    return world.write(name, "<?php echo 1; ?>\n");
  }
  // Content that the second engine reports and ClamAV does not, which lets a test tell from a line
  // which engine produced it.
  std::string upload_file(const std::string& name) {
    return world.write(name, ScanWorld::k_upload_content);
  }

  ScanWorld world;
};

TEST_F(BatchScan, EachEngineDetectionHasItsLineFormAndTheLinesAreSorted) {
  // ClamAV's detection is final: the second engine does not look at a file that it reported.
  const std::string both = world.write(
      "b.php", std::string(ScanWorld::k_upload_content) + std::string(ScanWorld::k_body_marker));
  const std::string upload = upload_file("a.php");
  // The two line forms differ after the path: ClamAV's has a colon and a space, the second
  // engine's a colon only. The input order is b, c, a, while the output starts with a.
  EXPECT_EQ(scan({both, clean_file("c.php"), upload}),
            upload + ":{SUSPICIOUS}.php.fileupload.ptrn\n" + both + ": Test.Body\n");
}

TEST_F(BatchScan, ClamavDetectionsAreSortedWithSuffixRemovedAndYaraRenamed) {
  const std::string yara = world.write("c.txt", "x " + std::string(ScanWorld::k_yara_marker));
  // ClamAV's .UNOFFICIAL suffix is gone from all three names, and the YARA rule TestRule appears
  // as {INJECT}.yara.TestRule.
  const std::string output =
      scan({body_file("b.php"), clean_file("d.php"), yara, md5_file("a.php")});
  EXPECT_EQ(output, md5_file("a.php") + ": Test.Md5\n" + body_file("b.php") + ": Test.Body\n" +
                        yara + ": {INJECT}.yara.TestRule\n");
}

TEST_F(BatchScan, PathsWithColonsSpacesAndShellCharactersAreScannedAsTheyAre) {
  // The first name imitates a ClamAV result line, the second would run commands if it reached a
  // shell, and the third loses its file if it is trimmed.
  const std::vector<std::string> names = {"a: FOUND x.php", "$(touch pwned); `id` | 'q' \"d\".php",
                                          "tail space.php "};
  std::vector<std::string> paths;
  std::string expected;
  for (const auto& name : names) {
    paths.push_back(md5_file(name));
  }
  // The lines share one ending and the names differ in their first character, so sorting the paths
  // gives the order of the lines: $, then a, then t.
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& path : sorted) {
    expected += path + ": Test.Md5\n";
  }
  EXPECT_EQ(scan(paths), expected);
  // Had a shell expanded the second name, touch would have created this file, so both likely
  // places are checked.
  EXPECT_TRUE(lib::FileNotExists(world.root() + "/pwned"));
  EXPECT_TRUE(lib::FileNotExists(world.path("pwned")));
}

TEST_F(BatchScan, SecondEngineScansANameWithTrailingSpaceAsItIs) {
  // Trimmed, "/x/shell.php " would name a missing file and hide what it holds.
  const std::string upload = upload_file("shell.php ");
  EXPECT_EQ(scan({upload}), upload + ":{SUSPICIOUS}.php.fileupload.ptrn\n");
}

TEST_F(BatchScan, AFileListedTwiceIsReportedTwice) {
  const std::string a = md5_file("a.php");
  // The clean file stands between the two entries, so the repeated lines come from separate
  // positions in the list.
  EXPECT_EQ(scan({a, clean_file("b.php"), a}), a + ": Test.Md5\n" + a + ": Test.Md5\n");
}

TEST_F(BatchScan, SharingInRunsOfAnyLengthGivesTheListOfAScanOfEveryCopy) {
  std::vector<std::string> paths;
  for (const char* dir : {"a", "b", "c"}) {
    const std::string d(dir);
    paths.push_back(md5_file(d + "/m.php"));
    paths.push_back(upload_file(d + "/up.php"));
    paths.push_back(clean_file(d + "/index.php"));
    paths.push_back(body_file(d + "/body.txt"));
  }
  paths.push_back(paths.front());  // listed twice
  const std::string expected = scan(paths);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 10) << expected;

  const std::string list_path = world.write("list.txt", [&] {
    std::string list;
    for (const auto& path : paths) {
      list += path + "\n";
    }
    return list;
  }());
  // Runs of 1 share nothing; longer runs share more, up to every copy but the first of each.
  for (const auto& [run, shared] : {std::pair{1, 0}, {5, 2}, {250000, 9}}) {
    scanner::ScanContext ctx = world.context();
    ctx.share_content = true;
    ctx.sharing_run = static_cast<std::size_t>(run);
    const std::string output = world.path("shared.txt");
    scanner::BatchTally tally;
    ASSERT_TRUE(scanner::ScanAndSaveReportToFile(ctx, list_path, output, {}, &tally));
    EXPECT_EQ(lib::read_file(output).value_or(""), expected) << run;
    EXPECT_EQ(tally.shared, shared) << run;
    EXPECT_EQ(tally.examined, static_cast<std::int64_t>(paths.size())) << run;
  }
}

// The two files switch off detections in different ways. The .ign2 entry drops a signature by its
// name, which clears b.php, and the .fp entry exempts content by MD5 and size, which clears a.php.
TEST_F(BatchScan, ClamavHonoursTheWhitelistsInTheSignatureDirectory) {
  const std::string db = world.env.layout.signature_dir;
  ASSERT_TRUE(lib::write_file(db + "/whitelist.ign2", "Test.Body\n", 0644));
  ASSERT_TRUE(lib::write_file(db + "/whitelist.fp",
                              lib::md5_hex(ScanWorld::k_md5_content) + ":" +
                                  std::to_string(ScanWorld::k_md5_content.size()) + ":Allowed\n",
                              0644));
  EXPECT_EQ(scan({md5_file("a.php"), body_file("b.php")}), "");
}

// A clean file never shows in the output, so whether c was scanned is read from the log instead.
// In the last case the expression matches no path and both engines see all three files.
TEST_F(BatchScan, IgnoreExpressionsKeepFilesOutOfBothEngines) {
  const std::string a = md5_file("cache/a.php");
  const std::string c = clean_file("cache/c.php");
  const std::string b = md5_file("b.php");
  const struct {
    const char* product;
    const char* site;
    std::string expected;
    bool clean_file_scanned;
  } cases[] = {
      {"", "/cache/\n", b + ": Test.Md5\n", false},
      {"\n", "", "", false},               // a blank line ignores every file
      {"", "ok\n[unclosed\n", "", false},  // the filter fails: nothing is scanned
      {"^/nowhere\n", "", b + ": Test.Md5\n" + a + ": Test.Md5\n", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.product) + "|" + t.site);
    // Both expression files are rewritten for each case, so nothing carries over from the one
    // before.
    world.ignore(t.product);
    world.user_ignore(t.site);
    // A fresh capture per case keeps an earlier "Scanning" entry from satisfying the check below.
    test::LogCapture log;
    EXPECT_EQ(scan({a, c, b}), t.expected);
    EXPECT_EQ(log.text().find("Scanning " + c) != std::string::npos, t.clean_file_scanned);
  }
}

TEST_F(BatchScan, SecondEngineScansEveryFilteredFileThatClamavDidNotReport) {
  // A detected decoy whose name is a prefix of its neighbours takes none of them out of the
  // second engine's pass.
  const std::string decoy = md5_file("public_html/:x");
  const std::string neighbour = upload_file("public_html/:x.php");
  const std::string other = upload_file("public_html/index.php");
  // The neighbour's path contains a colon, so the second engine quotes it, while ClamAV leaves the
  // decoy bare. A double quote sorts before a slash, which puts the neighbour's line first
  // although the decoy's path is the shorter prefix.
  EXPECT_EQ(scan({decoy, neighbour, other}),
            "\"" + neighbour + "\":{SUSPICIOUS}.php.fileupload.ptrn\n" + decoy + ": Test.Md5\n" +
                other + ":{SUSPICIOUS}.php.fileupload.ptrn\n");
}

TEST_F(BatchScan, WithoutClamavTheSecondEngineStillScansTheWholeList) {
  // No program exists at this path, so ClamAV cannot run. The file b.php then goes unreported
  // because only ClamAV's signature knows it, and the upload file is still found.
  world.env.clamscan = world.path("no-clamscan");
  const std::string upload = upload_file("a.php");
  EXPECT_EQ(scan({md5_file("b.php"), upload}), upload + ":{SUSPICIOUS}.php.fileupload.ptrn\n");
}

// The list mixes files for ClamAV, files for the second engine and clean filler whose size grows
// with i up to 114000 bytes, so the shares of the workers take unequal time.
TEST_F(BatchScan, ResultDoesNotDependOnHowManyWorkersShareTheList) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back(i % 3 == 0   ? md5_file("m" + n + ".php")
                    : i % 3 == 1 ? (i % 2 == 0 ? body_file("d/b" + n + ".php")
                                               : upload_file("u/u" + n + ".php"))
                                 : world.write("c" + n, std::string(i * 3000, 'x')));
  }
  paths.push_back(paths[0]);  // listed twice: reported twice, by ClamAV
  paths.push_back(paths[1]);  // and by the second engine
  const std::string single = scan(paths, 1);
  // Of 40 files, 14 have the MD5 content and 13 a body marker or upload content, which makes 27
  // detections. The two repeated entries bring the list to 29 lines.
  EXPECT_EQ(std::count(single.begin(), single.end(), '\n'), 29);
  // The single-worker result is the reference, so splitting the list must neither lose, repeat nor
  // reorder a line.
  EXPECT_EQ(scan(paths, 2), single);
  EXPECT_EQ(scan(paths, 5), single);
}

TEST_F(BatchScan, EmptyListGivesEmptyOutputAndTemporaryFilesAreRemoved) {
  EXPECT_EQ(scan({}), "");
  EXPECT_EQ(scan({md5_file("a.php")}), md5_file("a.php") + ": Test.Md5\n");
  // The directory is read after two scans, one empty and one with a detection, so leftovers of
  // either would show.
  DIR* dir = ::opendir(world.env.tmp_dir.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> left;
  while (dirent* entry = ::readdir(dir)) {
    // The entries "." and ".." are present in a directory listing and must not count as leftovers.
    // Other names that begin with a dot are passed over too.
    if (entry->d_name[0] != '.') {
      left.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

// A list that cannot be opened is logged but still gives a successful status, and the earlier
// output must not be truncated on the way.
TEST_F(BatchScan, MissingListLeavesTheOutputUnchanged) {
  const std::string output = world.write("infected.txt", "before\n");
  test::LogCapture log;
  EXPECT_TRUE(scanner::ScanAndSaveReportToFile(world.context(), world.path("none.txt"), output));
  EXPECT_EQ(lib::read_file(output).value_or(""), "before\n");
  EXPECT_NE(log.text().find("Cannot open file" + world.path("none.txt")), std::string::npos);
}

// A field is quoted when it holds the separator or a double quote or starts with a space, and an
// inner quote is doubled. Three calls leave three lines, so each call appends.
TEST(AddInfectedFile, AppendsSecondEngineRecordsQuotedWhereNeeded) {
  ScanWorld world;
  const std::string output = world.path("infected.txt");
  scanner::addInfectedFile("/h/a.php", "{SUSPICIOUS}.php.x.ptrn", output);
  scanner::addInfectedFile("/h/b:c\"d.php", "Sig", output);
  scanner::addInfectedFile(" /h/e.php", "Sig", output);
  EXPECT_EQ(lib::read_file(output).value_or(""),
            "/h/a.php:{SUSPICIOUS}.php.x.ptrn\n\"/h/b:c\"\"d.php\":Sig\n\" /h/e.php\":Sig\n");
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits, leaving the permissions: the file is readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// Reuses the batch fixture under a suite name of its own for the tests of the complete scan.
class ScanFromFileTest : public BatchScan {};

// On a terminal the batch scan's workers count files while a thread redraws the progress line
// and the log writes entries above it: each step reaches its total, the line is gone at the end,
// and standard output is the same as without a terminal.
TEST_F(ScanFromFileTest, ProgressOnATerminalReachesEachTotalAndIsErasedAtTheEnd) {
  std::string list;
  for (int i = 0; i < 30; ++i) {
    list += (i % 3 == 0 ? md5_file("m" + std::to_string(i) + ".php")
                        : clean_file("c" + std::to_string(i) + ".php")) +
            "\n";
  }
  const std::string list_path = world.write("list.txt", list);
  test::Terminal terminal;
  ASSERT_GE(terminal.fd(), 0);
  // The log decides about progress output by its descriptor, so it has to point at the terminal
  // before the scan starts. It is put back to standard error afterwards, before the terminal goes
  // out of scope.
  lib::log::set_output_fd(terminal.fd());
  ASSERT_TRUE(lib::log::writes_to_terminal());
  std::ostringstream out;
  const scanner::ScanReport report = scanner::ScanFromFile(world.context(4), list_path, "", out);
  lib::log::set_output_fd(STDERR_FILENO);
  const std::string shown = terminal.shown();

  EXPECT_EQ(report.FilesScanned, 30);
  // The multiples of 3 below 30 are the ten infected files.
  EXPECT_EQ(report.FilesInfected, 10);
  EXPECT_NE(shown.find("ClamAV: 30 of 30 files"), std::string::npos) << shown;
  // The second engine's total stays at 30 although ClamAV already reported ten of the files.
  EXPECT_NE(shown.find("Second engine: 30 of 30 files"), std::string::npos) << shown;
  // A carriage return goes back to the first column and the escape sequence clears from there to
  // the end of the line, so nothing of the progress line remains.
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
  std::ostringstream expected;
  // The scan ID is not known beforehand, so the expected text is built from the returned report
  // with its own print methods.
  expected << "Started scan\nSCANID: " << report.ID << "\n";
  report.PrintInfectedFiles(expected);
  report.PrintSummary(expected);
  EXPECT_EQ(out.str(), expected.str());
}

TEST_F(ScanFromFileTest, RecordsTheScanAndPrintsListingAndSummary) {
  ::unlink(world.env.layout.ignore_paths_file.c_str());
  ::unlink(world.env.layout.user_ignore_paths_file.c_str());
  // With both ignore files removed above, the scan has to create them again before it can filter,
  // which the checks on the files and the log confirm.
  const std::string a = md5_file("a.php");
  const std::string list = world.write("list.txt", a + "\n" + clean_file("b.php") + "\n");
  const std::string id_file = world.path("scan-id");
  std::ostringstream out;
  test::LogCapture log;
  const scanner::ScanReport report = scanner::ScanFromFile(world.context(), list, id_file, out);

  EXPECT_EQ(lib::read_file(id_file).value_or(""), report.ID);
  // An ID has an eight-digit date, a hyphen and six characters, 15 in total, and the ID file holds
  // it without a line end.
  EXPECT_EQ(report.ID.size(), 15U);
  EXPECT_FALSE(lib::FileNotExists(world.env.layout.ignore_paths_file));
  EXPECT_FALSE(lib::FileNotExists(world.env.layout.user_ignore_paths_file));
  EXPECT_NE(log.text().find("UserIgnorePath Not found. Creating emtpy file" +
                            world.env.layout.user_ignore_paths_file),
            std::string::npos);

  EXPECT_EQ(report.Status, "completed");
  EXPECT_EQ(report.FilesScanned, 2);
  EXPECT_EQ(report.FilesInfected, 1);
  EXPECT_EQ(lib::read_file(report.ReportFile).value_or(""), a + ": Test.Md5\n");
  std::ostringstream expected;
  expected << "Started scan\nSCANID: " << report.ID << "\n";
  report.PrintInfectedFiles(expected);
  report.PrintSummary(expected);
  EXPECT_EQ(out.str(), expected.str());
  EXPECT_NE(out.str().find(a + " :  Test.Md5\n"), std::string::npos);
}

TEST_F(ScanFromFileTest, EmptyListPrintsNoneFound) {
  std::ostringstream out;
  const scanner::ScanReport report =
      scanner::ScanFromFile(world.context(), world.write("list.txt", ""), "", out);
  EXPECT_EQ(report.FilesScanned, 0);
  EXPECT_NE(out.str().find("*** None found ***\n+"), std::string::npos);
  // The report file must exist and be empty; the fallback text would show if it had not been
  // created.
  EXPECT_EQ(lib::read_file(report.ReportFile).value_or("<missing>"), "");
}

// The fatal path throws ExitRequest instead of ending the process, which is what lets the test
// observe the status. Nothing may have been printed by then, not even the "Started scan" line.
TEST_F(ScanFromFileTest, MissingListEndsTheProcessWithStatusOne) {
  std::ostringstream out;
  test::LogCapture log;
  try {
    scanner::ScanFromFile(world.context(), world.path("none.txt"), "", out);
    // Reached only when the call returns normally, which must not happen for a missing list.
    ADD_FAILURE() << "returned";
  } catch (const lib::ExitRequest& request) {
    EXPECT_EQ(request.status, lib::ExitStatus::failure);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(log.text().find("FATA"), std::string::npos);
  EXPECT_NE(log.text().find("Cannot open file" + world.path("none.txt")), std::string::npos);
}

}  // namespace
