/*
 * Tests the pattern scan, which looks for suspicious PHP tokens and returns the name of the hit,
 * or an empty string for none. ScanFile2 gets the text from its caller and weighs the ignore
 * lists, the extension, the size, the number of spaces and how often a token occurs. AutoScanFile
 * reads the start of the file itself and disregards extension and spaces. Many cases sit right at
 * a limit or one step past it, so moving a limit shows up here.
 */
#include "pattern/pattern.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Content of exactly `size` bytes: `token` `count` times, `spaces` spaces, padded with 'a'.
std::string content(std::size_t size, std::string_view token, int count, int spaces) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += token;
  }
  text.append(static_cast<std::size_t>(spaces), ' ');
  // resize pads a short text but would cut a long one, so size has to cover tokens and spaces: 30
  // times .chr( and 20 spaces take 170 of 1000 bytes.
  text.resize(size, 'a');
  return text;
}

std::string scan(const std::string& path, const std::string& text,
                 pattern::IgnoreLists lists = {}) {
  return pattern::ScanFile2(lists, path, text, static_cast<std::int64_t>(text.size()));
}

TEST(Pattern, ExtensionIsTheLowerCasedSuffixOfTheLastPathElement) {
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/home/a/x.PHP", ".php"}, {" /home/a/x.Js \n", ".js"},        {"/home/a/x", ""},
      {"/home/a.d/x", ""},       {"/home/a/.htaccess", ".htaccess"}, {"/home/a/x.tar.gz", ".gz"},
      {"/home/a/x.", "."},
  };
  // Whitespace around the path is cut first. A dot in a directory name does not count, and a name
  // that starts with its only dot is all extension.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pattern::pattern_extension(c.path), c.extension);
  }
}

TEST(Pattern, OccurrencesAreCountedWithoutOverlap) {
  EXPECT_EQ(pattern::count_occurrences("aaaa", "aa"), 2);
  // The text is the five bytes \x\\x, with matches at offsets 0 and 3: a backslash in front of the
  // second match does not hide it.
  EXPECT_EQ(pattern::count_occurrences("\\x\\\\x", "\\x"), 2);
  EXPECT_EQ(pattern::count_occurrences("abc", "d"), 0);
}

TEST(Pattern, TableBoundaries) {
  // Holds the tokens of two patterns. At 500 bytes both are within their size limits and
  // fileupload is reported; at 600 the upload pattern, limited to 512, is out and base64, which
  // goes up to 2048, takes over.
  const std::string both = "move_uploaded_file base64_decode(\"";
  const struct {
    const char* what;
    std::string path;
    std::string text;
    // A hit is named after its pattern, so .php stands in the name even for an .html or .js file.
    std::string expected;
  } cases[] = {
      {"30 chr calls, 20 spaces", "/w/a.php", content(1000, ".chr(", 30, 20),
       "{SUSPICIOUS}.php.chr_func"},
      {"21 spaces", "/w/a.php", content(1000, ".chr(", 30, 21), ""},
      {"29 chr calls", "/w/a.php", content(1000, ".chr(", 29, 0), ""},
      {"size 1024 is not below 1024", "/w/a.php", content(1024, ".chr(", 40, 0), ""},
      {"size 1023", "/w/a.php", content(1023, ".chr(", 40, 0), "{SUSPICIOUS}.php.chr_func"},
      {"30 hex escapes", "/w/a.html", content(900, "\\x", 30, 0), "{SUSPICIOUS}.php.hex_data"},
      {"upper-case extension", "/w/a.PHP", content(1000, ".chr(", 30, 0),
       "{SUSPICIOUS}.php.chr_func"},
      {"upload in a .js file", "/w/a.js", content(400, "move_uploaded_file", 1, 3),
       "{SUSPICIOUS}.php.fileupload"},
      {"patterns 3 and 4 below 512", "/w/a.php", content(500, both, 1, 1),
       "{SUSPICIOUS}.php.fileupload"},
      {"patterns 3 and 4 at 600", "/w/a.php", content(600, both, 1, 1), "{SUSPICIOUS}.php.base64"},
      {"base64 below 2048", "/w/a.php", content(2047, "base64_decode(\"", 1, 0),
       "{SUSPICIOUS}.php.base64"},
      {"base64 at 2048", "/w/a.php", content(2048, "base64_decode(\"", 1, 0), ""},
      {"@file_put_contents at 1000", "/w/a.php", content(1000, "@file_put_contents", 1, 0),
       "{SUSPICIOUS}.php.file_put_contents"},
      {"file_put_contents( at 699", "/w/a.php", content(699, "file_put_contents(", 1, 0),
       "{SUSPICIOUS}.php.file_put_contents2"},
      {"file_put_contents( at 700", "/w/a.php", content(700, "file_put_contents(", 1, 0), ""},
      {"tabs and line ends are not spaces", "/w/a.php", content(1000, ".chr(\t\n", 30, 0),
       "{SUSPICIOUS}.php.chr_func"},
      {"other extension", "/w/a.txt", content(400, "move_uploaded_file", 1, 0), ""},
      {"no extension", "/w/php", content(400, "move_uploaded_file", 1, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan(c.path, c.text), c.expected);
  }
}

TEST(Pattern, IgnoreListsSilenceFilesThatWouldHit) {
  // With MARKER the text is 406 bytes long, still below the upload pattern's 512, so it hits
  // unless a list silences it.
  const std::string hit = content(400, "move_uploaded_file", 1, 0) + "MARKER";
  const struct {
    const char* what;
    // Fragments are looked for anywhere in the path, and a blank line counts as one that is found
    // in every path. A list with a blank line therefore silences every file.
    pattern::IgnoreLists lists;
    std::string expected;
  } cases[] = {
      {"path fragment", {{"/cache/"}, {}}, ""},
      {"other path fragment", {{"/tmp/"}, {}}, "{SUSPICIOUS}.php.fileupload"},
      {"blank ignore-path line", {{"/tmp/", ""}, {}}, ""},
      {"ignore string", {{}, {"MARKER"}}, ""},
      {"absent ignore string", {{}, {"OTHER"}}, "{SUSPICIOUS}.php.fileupload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan("/w/cache/a.php", hit, c.lists), c.expected);
  }
}

TEST(Pattern, ScanLogsWhyAFileIsSkipped) {
  test::LogCapture log;
  EXPECT_EQ(scan("/w/README", "x"), "");
  EXPECT_TRUE(log.logged("DEBU", "IGNORED: pattern scan due to extension -"));  // padding trimmed
  EXPECT_EQ(scan("/w/a.php", "x", {{"/w/"}, {}}), "");
  EXPECT_TRUE(log.logged("DEBU", "IGNORED:/w/a.php: ignore path => /w/"));
  EXPECT_EQ(scan("/w/a.php", content(400, "move_uploaded_file", 1, 0)),
            "{SUSPICIOUS}.php.fileupload");
  EXPECT_TRUE(log.logged("DEBU", "/w/a.php{php.fileupload move_uploaded_file 1 512}"));
}

TEST(Pattern, IgnoreListFileKeepsTrimmedLinesInOrder) {
  test::ScratchDir dir;
  const std::string long_line(64 * 1024, 'x');
  const std::string path = dir.write("ignore_paths", "  /a/  \n\n\t/b/\n" + long_line + "\n/c/\n");
  // Reading ends at the 65536-byte line: it and the /c/ after it are left out, while the entries
  // before it are kept. The blank line stays in the list as an empty entry.
  EXPECT_EQ(pattern::loadIgnorePaths(path), (std::vector<std::string>{"/a/", "", "/b/"}));

  test::LogCapture log;
  EXPECT_TRUE(pattern::loadIgnorePaths(dir.path() + "/missing").empty());
  EXPECT_TRUE(log.logged("ERRO", "ERROR: " + dir.path() + "/missing no found"));
}

TEST(Pattern, AutoScanIgnoresExtensionAndSpacesButReadsOnly2048Bytes) {
  test::ScratchDir dir;
  const struct {
    const char* what;
    // In the base64 case, 2040 spaces leave room for 8 of the token's 15 bytes before the cut at
    // 2048, so the token is not seen whole.
    std::string text;
    std::string expected;
  } cases[] = {
      {"upload in a .txt file with spaces", content(400, "move_uploaded_file", 1, 100),
       "{SUSPICIOUS}.php.fileupload"},
      {"base64 past the first 2048 bytes", std::string(2040, ' ') + "base64_decode(\"", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pattern::AutoScanFile(dir.write("a.txt", c.text)), c.expected);
  }
  EXPECT_EQ(pattern::AutoScanFile(dir.path() + "/missing.php"), "");
}

}  // namespace
