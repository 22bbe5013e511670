/*
 * Checks mail composition and delivery with an independent reader: Python's email package parses
 * the composed message and returns its findings as JSON. That way an encoding mistake cannot be
 * hidden by a matching mistake in a decoder written alongside it. The delivery tests install a
 * shell script in place of sendmail, which saves what it receives next to itself for inspection.
 */
#include "mail/mime.hpp"

#include "test_util.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/system.hpp"
#include "mail/mail.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// What Python's email package reads from `message` (see read_mail.py).
nlohmann::json read_with_python(const std::string& message) {
  lib::Command command;
  command.argv = {"/usr/bin/python3", TORVELUND_UNIT_DIR "/mail/read_mail.py"};
  command.input = message;
  const lib::ExecResult result = lib::run(command);
  EXPECT_TRUE(result.status) << result.status.error().message();
  return nlohmann::json::parse(result.output);
}

// The body is compared as hex because JSON strings must be valid UTF-8, and some test bodies hold
// bytes such as 0x80 that are not.
std::string hex(std::string text) {
  for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;) {
    text.replace(p, 2, "\n");  // the wire's CRLF reads back as a line feed
  }
  std::string out;
  for (char c : text) {
    // Without the cast, a byte above 0x7f could be a negative char and print with a minus sign.
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}

// The text is full of "=", which quoted-printable has to escape, so the encoded lines grow and the
// folding is put to work.
std::string words(std::size_t length) {
  std::string line;
  while (line.size() < length) {
    line += "a=b ";
  }
  return line.substr(0, length);
}

void expect_reads_back(const mail::Message& message) {
  const nlohmann::json read = read_with_python(mail::compose(message, 1700000000));
  // The header list must match exactly and in order, so a header smuggled in through a subject
  // would show up here as an extra entry.
  EXPECT_EQ(read["headers"], nlohmann::json({"Mime-Version", "Date", "From", "To", "Subject",
                                             "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(read["from"], message.from);
  EXPECT_EQ(read["to"], message.to);
  EXPECT_EQ(read["subject"], message.subject);
  EXPECT_EQ(read["date"], 1700000000.0);
  EXPECT_EQ(read["content_type"], "text/plain");
  EXPECT_EQ(read["charset"], "utf-8");
  EXPECT_EQ(read["encoding"], "quoted-printable");
  EXPECT_EQ(read["body"], hex(message.body));
  EXPECT_EQ(read["defects"], nlohmann::json::array());
  EXPECT_EQ(read["bare_line_feeds"], 0);
  // 76 characters is the limit for quoted-printable lines and for header lines that hold encoded
  // words.
  EXPECT_LE(read["longest_line"], 76);
}

}  // namespace

TEST(Mime, IndependentParserReadsBackExactlyWhatWasSent) {
  std::string printable;
  for (int c = 0x20; c < 0x7F; ++c) {
    printable += static_cast<char>(c);
  }
  // The cases cover non-ASCII names, long subjects, lone dots and equals signs, trailing blanks,
  // bodies with and without a final line end, bytes that are not UTF-8, and a subject that already
  // looks like an encoded word. The last subject holds a line break that must read back as part of
  // the subject.
  const mail::Message cases[] = {
      {"torvelund@host.example", "admin@example.com", "Torvelund Report [host.example]", "plain\n"},
      {"J\xC3\xB6rg M\xC3\xBCller <j@example.com>", "\xC3\x89lodie <e@example.com>",
       "Rapport f\xC3\xBCr [h\xC3\xB4te] \xE2\x80\x94 \xE6\xBC\xA2\xE5\xAD\x97 and more words",
       "caf\xC3\xA9 \xE2\x82\xAC\n"},
      {"a@b.example", "c@d.example",
       std::string(30, 'x') + " " + std::string(30, 'y') + " " + words(90) + " end",
       words(200) + "\n=\n.\n" + printable + "\ntrailing space \ntab\t\n\nno end"},
      {"a@b.example", "c@d.example",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" + std::string(40, ' ') + "=?x?q?y?= \xF0\x9F\x98\x80" +
           std::string(120, 'z'),
       "path /home/u/\x80\xFF.php\r\nCRLF line\n" + std::string(100, '\xE9') + "\n"},
      {"a@b.example", "c@d.example", "line\r\nBcc: injected@example.com", ""},
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(message.subject);
    expect_reads_back(message);
  }
}

TEST(Mime, PrintableAsciiHeadersAreSentUnchanged) {
  const std::string message =
      mail::compose({"torvelund@h.example", "root@h.example", "Torvelund Report [h]", "x"}, 0);
  EXPECT_NE(message.find("\r\nFrom: torvelund@h.example\r\n"), std::string::npos);
  EXPECT_NE(message.find("\r\nSubject: Torvelund Report [h]\r\n"), std::string::npos);
  EXPECT_NE(message.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n\r\nx"),
            std::string::npos);
  EXPECT_TRUE(message.starts_with("Mime-Version: 1.0\r\nDate: "));
}

TEST(Mime, DateHasNumericZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The timestamp is 22:13:20 UTC on 14 November, so adding 5:30 moves the date to the next day;
  // the second zone checks a negative offset with a half hour.
  EXPECT_EQ(mail::rfc5322_date(1700000000), "Wed, 15 Nov 2023 03:43:20 +0530");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(mail::rfc5322_date(1700000000), "Tue, 14 Nov 2023 18:43:20 -0330");
  ::unsetenv("TZ");
  ::tzset();
}

// A sendmail that keeps its arguments and the message it read.
class SendMailTest : public ::testing::Test {
 protected:
  // Must stay above layout, whose initialiser uses it; members are initialised in the order they
  // are declared.
  testutil::TempDir dir;
  config::Layout layout = config::Layout::under(dir.path());

  void install_sendmail(const std::string& script) {
    fs::create_directories(fs::path(layout.sendmail).parent_path());
    ASSERT_TRUE(lib::write_file(layout.sendmail, "#!/bin/sh\n" + script, 0755));
  }
  std::string captured(const std::string& what) {
    // The scripts write to "$0.args" and "$0.msg", so captures sit beside the script; one that was
    // never written reads as empty.
    return lib::read_file(layout.sendmail + "." + what).value_or("");
  }
};

TEST_F(SendMailTest, HandsTheMessageToSendmailWithRecipientsFromTheHeaders) {
  install_sendmail("printf '%s|' \"$@\" > \"$0.args\"; cat > \"$0.msg\"\n");
  ASSERT_TRUE(mail::SendMail(layout, "root@h.example", "S\xC3\xBC", "body\n", "me@h.example"));
  // The script puts a bar after each argument, so this also proves that -t, which takes recipients
  // from the headers, was the only one.
  EXPECT_EQ(captured("args"), "-t|");
  const nlohmann::json read = read_with_python(captured("msg"));
  EXPECT_EQ(read["from"], "me@h.example");
  EXPECT_EQ(read["to"], "root@h.example");
  EXPECT_EQ(read["subject"], "S\xC3\xBC");
  EXPECT_EQ(read["body"], hex("body\n"));
}

TEST_F(SendMailTest, EmptySenderIsTheProgramsMailboxOnTheFullHostName) {
  install_sendmail("cat > \"$0.msg\"\n");
  ASSERT_TRUE(mail::SendMail(layout, "root@h.example", "s", "b", ""));
  const auto host = lib::GetHostnameFQDN();
  ASSERT_TRUE(host);
  EXPECT_EQ(read_with_python(captured("msg"))["from"], "torvelund@" + *host);
}

TEST_F(SendMailTest, FailingOrMissingSendmailIsAnError) {
  lib::Status missing = mail::SendMail(layout, "r@h", "s", "b", "f@h");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(layout.sendmail), std::string::npos);

  install_sendmail("exit 75\n");  // refuses without reading a large message
  // 1 MiB is more than a pipe holds by default, so the script exits while the message is still
  // being written; the error must still be its exit status and not the broken pipe.
  lib::Status failed = mail::SendMail(layout, "r@h", "s", std::string(1 << 20, 'b'), "f@h");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 75");
}
