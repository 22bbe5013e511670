/*
 * Checks how ClamAV's text output is turned into paths and detection names. Single-file output is
 * read against the one path that was scanned, while batch output is matched against the whole set
 * of submitted paths. The cases centre on file names that look like parts of a result line.
 */
#include "scanner/clamav.hpp"

#include <gtest/gtest.h>

namespace {

// The text must be the scanned path followed directly by a colon and a space, so a line for
// /u/a.php.bak gives nothing for /u/a.php. Only the complete ending ".UNOFFICIAL FOUND" is cut,
// which is why the Eicar name keeps " FOUND".
TEST(ClamavOutput, SingleFileDetectionFollowsTheScannedPath) {
  const struct {
    const char* output;
    const char* path;
    const char* name;
  } cases[] = {
      {"/u/a.php: Php.Shell.UNOFFICIAL FOUND\n", "/u/a.php", "Php.Shell"},
      {"/u/a:b.php: Php.Shell.UNOFFICIAL FOUND\n", "/u/a:b.php", "Php.Shell"},  // colon in path
      {"/u/a.UNOFFICIAL FOUND: X.UNOFFICIAL FOUND\n", "/u/a.UNOFFICIAL FOUND", "X"},
      {"/u/a.php: YARA.Rule.UNOFFICIAL FOUND\n", "/u/a.php", "YARA.Rule"},  // not renamed here
      {"/u/a.php: Eicar-Signature FOUND\n", "/u/a.php", "Eicar-Signature FOUND"},
      {"", "/u/a.php", ""},
      {"/u/other.php: X.UNOFFICIAL FOUND\n", "/u/a.php", ""},
      {"/u/a.php.bak: X.UNOFFICIAL FOUND\n", "/u/a.php", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(scanner::clamav::single_file_detection(c.output, c.path), c.name);
  }
}

// The suffix counts only at the end and the YARA prefix only at the start, so Php.YARA is not
// renamed.
TEST(ClamavOutput, BatchNamesLoseTheSuffixAndYaraRulesAreRenamed) {
  const struct {
    const char* name;
    const char* batch;
  } cases[] = {
      {"Php.Shell.UNOFFICIAL FOUND", "Php.Shell"},
      {"YARA.Webshell.UNOFFICIAL FOUND", "{INJECT}.yara.Webshell"},
      {"Php.YARA.UNOFFICIAL FOUND", "Php.YARA"},
      {"A.UNOFFICIAL FOUND.B", "A.UNOFFICIAL FOUND.B"},
      {"Eicar-Signature FOUND", "Eicar-Signature FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner::clamav::batch_detection_name(c.name), c.batch);
  }
}

struct Matched {
  std::vector<std::pair<std::string, std::string>> results;
  std::vector<std::string> unmatched;
};

// All paths are offered before the results are asked for, because a longer path offered later may
// be the right owner of a line. The call to results also fills unmatched with the lines that no
// path claims.
Matched match(std::vector<std::string> lines, const std::vector<std::string>& submitted) {
  scanner::clamav::ResultMatcher matcher(std::move(lines));
  for (const auto& path : submitted) {
    matcher.offer(path);
  }
  Matched m;
  for (auto& r : matcher.results(m.unmatched)) {
    m.results.emplace_back(r.path, r.name);
  }
  return m;
}

TEST(ClamavOutput, ResultLinesBelongToTheLongestSubmittedPathBeforeASeparator) {
  using Results = std::vector<std::pair<std::string, std::string>>;
  // A name that mimics a result line picks its own path, not the path it imitates.
  Matched m = match({"/h/u/a.php: FOUND: X.UNOFFICIAL FOUND", "/h/u/b: c.php: Y.UNOFFICIAL FOUND"},
                    {"/h/u/a.php", "/h/u/a.php: FOUND", "/h/u/b: c.php", "/h/u/b"});
  // Both "/h/u/a.php" and "/h/u/a.php: FOUND" fit the first line, and the longer one wins. The
  // name keeps its suffix at this stage.
  EXPECT_EQ(m.results, (Results{{"/h/u/a.php: FOUND", "X.UNOFFICIAL FOUND"},
                                {"/h/u/b: c.php", "Y.UNOFFICIAL FOUND"}}));
  EXPECT_TRUE(m.unmatched.empty());

  // Lines for paths that were never submitted act on nothing.
  m = match(
      {"/etc/passwd: X.UNOFFICIAL FOUND", "/h/u/dir/inside.php: X.UNOFFICIAL FOUND", "garbage"},
      {"/h/u/dir", "/h/u/a.php"});
  // The directory /h/u/dir is a prefix of the second line, but a slash follows it instead of the
  // separator, so it does not own the line.
  EXPECT_TRUE(m.results.empty());
  EXPECT_EQ(m.unmatched.size(), 3U);
}

}  // namespace
