#include "scanner/report_mail.hpp"

#include "support/scratch.hpp"
#include "test_util.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/system.hpp"
#include "scanner/quarantine_scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string k_listing_title =
    std::string(50, '-') + "\nSuspicious/Infected files\n" + std::string(50, '-') + "\n";

// A finished scan and a sendmail that keeps the message it is given, in one temporary directory.
class ReportMail : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  config::Layout layout = config::Layout::under(dir.path());
  scanner::ScanReport report;

  // FilesInfected and Quarantine keep their defaults, which the clean scan's summary shows as 0
  // and false. ReportFile is only a name here; infected() creates the file.
  void SetUp() override {
    // The shell expands $0 to the script's own path, so the message lands beside it, where sent()
    // looks. The redirection truncates, so a second mail in one test replaces the first.
    install_sendmail("cat > \"$0.msg\"\n");
    report.ID = "20240305-0a1b2c";
    report.FilesScanned = 3;
    report.StartTime = "2024-03-05 10:00:00";
    report.Status = "completed";
    report.ScanTime = "7 seconds";
    report.ReportFile = dir / "20240305-0a1b2c.txt";
    report.ReportSummaryFile = dir / "20240305-0a1b2c.report";
  }

  // Mode 0755 matters because the script is executed directly through its #! line. A failed
  // ASSERT_TRUE leaves only this function, not the test that called it.
  void install_sendmail(const std::string& script) {
    fs::create_directories(fs::path(layout.sendmail).parent_path());
    ASSERT_TRUE(lib::write_file(layout.sendmail, "#!/bin/sh\n" + script, 0755));
  }

  // Keeps the count in step with the list, since the summary prints FilesInfected and the listing
  // comes from the file. The two records of the cron test give 2.
  void infected(const std::string& list) {
    testutil::write_file(report.ReportFile, list);
    report.FilesInfected = lib::count_lines(report.ReportFile).value_or(0);
  }

  // The captured message as Python's email package reads it, with the body decoded to text.
  nlohmann::json sent() {
    lib::Command command;
    command.argv = {"/usr/bin/python3", TORVELUND_UNIT_DIR "/mail/read_mail.py"};
    command.input = testutil::read_file(layout.sendmail + ".msg");
    const lib::ExecResult result = lib::run(command);
    // An ASSERT macro cannot be used in a function that returns a value, so a failed run is
    // recorded and parsing still follows; output that is not JSON then throws and ends the test.
    EXPECT_TRUE(result.status) << result.status.error().message();
    nlohmann::json mail = nlohmann::json::parse(result.output);
    std::string body;
    const std::string hex = mail["body"];
    // Two hex digits make one byte, so "2d0a" becomes a dash and a line feed.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    mail["body"] = body;
    return mail;
  }
};

}  // namespace

TEST_F(ReportMail, CleanScanIsMailedFromTheProgramsMailboxWithTheFullReport) {
  const std::string host = lib::system_hostname();
  config::Config config;
  config.Email = "configured@example.com";
  // The lambdas capture by reference and run later, inside the loop, so config has to outlive the
  // table. The first takes its recipient from the argument, the second from config.Email.
  const struct {
    const char* call;
    std::function<bool()> send;
    std::string to;
  } cases[] = {
      {"EmailReportTo", [&] { return scanner::EmailReportTo(report, layout, "to@example.com"); },
       "to@example.com"},
      {"EmailReportDefault", [&] { return scanner::EmailReportDefault(report, layout, config); },
       "configured@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A new capture for each case keeps the first call's log entry from satisfying the second.
    test::LogCapture log;
    ASSERT_TRUE(c.send());
    EXPECT_TRUE(log.logged("INFO", "Emailed report to " + c.to)) << log.text();
    const nlohmann::json mail = sent();
    EXPECT_EQ(mail["from"], "torvelund@" + host);
    EXPECT_EQ(mail["to"], c.to);
    EXPECT_EQ(mail["subject"], "Torvelund Report [" + host + "]");
    EXPECT_EQ(mail["body"],
              "+----------------+---------------------+\n"
              "|      SCAN      |       SUMMARY       |\n"
              "+----------------+---------------------+\n"
              "| Scan Id        | 20240305-0a1b2c     |\n"
              "| Files Scanned  | 3                   |\n"
              "| Files Infected | 0                   |\n"
              "| Start Time     | 2024-03-05 10:00:00 |\n"
              "| Quarantined    | false               |\n"
              "| Scan Took      | 7 seconds           |\n"
              "+----------------+---------------------+\n" +
                  k_listing_title + "*** None found ***\n");
  }
}

TEST_F(ReportMail, CronReportHasThePlainSummaryTheListingAndTheNote) {
  // The second path contains a colon and is therefore quoted in the list; the mail shows it
  // without quotes. The blank after the first record's colon is kept, hence two spaces before
  // Php.X below.
  infected("/h/a.php: Php.X\n\"/h/b:c.php\":{SUSPICIOUS}.php.x.ptrn\n");
  ASSERT_TRUE(scanner::EmailReportCron(report, layout, "from@example.com", "to@example.com",
                                       "Torvelund Daily Scan Report [h]"));
  const nlohmann::json mail = sent();
  EXPECT_EQ(mail["from"], "from@example.com");
  EXPECT_EQ(mail["to"], "to@example.com");
  EXPECT_EQ(mail["subject"], "Torvelund Daily Scan Report [h]");
  EXPECT_EQ(mail["body"],
            std::string(50, '-') +
                "\n"
                "Scan Id:\t 20240305-0a1b2c\n"
                "Files Scanned:\t 3\n"
                "Files Infected:\t 2\n"
                "Start Time:\t 2024-03-05 10:00:00\n"
                "Quarantined:\t false\n"
                "Scan Took:\t 7 seconds\n" +
                std::string(50, '-') + "\n \n" + k_listing_title +
                "/h/a.php :  Php.X\n"
                "/h/b:c.php : {SUSPICIOUS}.php.x.ptrn\n"
                "\n" +
                std::string(50, '*') +
                "\n"
                "NOTE: Only new and recently modified files were scanned. If you want to run full "
                "deep scan of all files then run the command 'torvelund scan-all-accounts' from "
                "SSH.\n");
}

TEST_F(ReportMail, QuarantinedScanShowsTheQuarantinePathsAndTrue) {
  const std::string path = dir / "web/shell.php";
  testutil::write_file(path, "<?php evil(); ?>");
  fs::create_directories(dir / "quarantine");
  infected(path + ": Php.X\n");
  std::ostringstream out;
  ASSERT_TRUE(scanner::QuarantineInfectedFiles(report, dir / "quarantine", out));
  const std::string quarantined = fs::directory_iterator(dir / "quarantine")->path().string();
  const std::string quar_path = quarantined.substr(0, quarantined.find(".restoreinfo"));

  ASSERT_TRUE(scanner::EmailReport(report, layout, "f@example.com", "t@example.com", "S"));
  const std::string body = sent()["body"];
  EXPECT_NE(body.find("| Quarantined    | true "), std::string::npos) << body;
  EXPECT_NE(body.find(k_listing_title + path + " : Php.X  =>  " + quar_path + "\n"),
            std::string::npos)
      << body;
}

TEST_F(ReportMail, MailThatSendmailRefusesIsFalse) {
  // The first script starts and reports failure; the second makes the shell itself fail because
  // its exec target does not exist.
  for (const char* script : {"exit 1\n", "exec /nonexistent/sendmail\n"}) {
    SCOPED_TRACE(script);
    install_sendmail(script);
    test::LogCapture log;
    EXPECT_FALSE(scanner::EmailReport(report, layout, "f@example.com", "t@example.com", "S"));
    EXPECT_FALSE(scanner::EmailReportCron(report, layout, "f@example.com", "t@example.com", "S"));
    EXPECT_NE(log.text().find("ERRO"), std::string::npos);
    EXPECT_EQ(log.text().find("Emailed report to"), std::string::npos);
  }
  // With the file gone there is no program to start at all, a different failure from a non-zero
  // exit.
  fs::remove(layout.sendmail);
  EXPECT_FALSE(scanner::EmailReportTo(report, layout, "t@example.com"));
}
