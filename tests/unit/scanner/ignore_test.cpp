/*
 * Tests the filter that keeps paths out of a scan by regular expressions from two files, one for
 * the product and one for the site. Each case writes both files, loads them into one filter and
 * asks about a single path. Loading is all or nothing: a missing file or a bad expression gives an
 * error and no filter.
 */
#include "scanner/ignore.hpp"

#include "scanner/scan_world.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IgnoreFilter, SearchesEachExtendedExpressionAnywhereInThePath) {
  const struct {
    const char* product;
    const char* site;
    const char* path;
    bool ignored;
  } cases[] = {
      {"", "", "/home/u/a.php", false},                       // empty files: nothing ignored
      {"\n", "", "/home/u/a.php", true},                      // a blank line matches all
      {"", "/cache/\n", "/home/u/cache/a.php", true},         // the site's file counts too
      {"cache\n", "", "/home/u/public_html/a.php", false},    //
      {"^/home/u/\n", "", "/srv/home/u/a.php", false},        // "^" is the start of the path
      {"\\.(jpe?g|png)$\n", "", "/home/u/x.png", true},       // extended syntax, "$" at the end
      {"\\.(jpe?g|png)$\n", "", "/home/u/x.png.php", false},  //
      {"a{2}\n", "", "/home/u/baa", true},                    // intervals without backslashes
      {"[[:digit:]]+\\.log\n", "", "/var/42.log", true},      //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " | " + c.site + " | " + c.path);
    test::ScanWorld world;
    world.ignore(c.product);
    world.user_ignore(c.site);
    const auto& l = world.env.layout;
    // The expressions of both files end up in one filter, and a match from either is enough to
    // ignore the path.
    auto filter = scanner::IgnoreFilter::load({l.ignore_paths_file, l.user_ignore_paths_file});
    // Stops the test here on a failed load, because the filter is dereferenced on the next line.
    ASSERT_TRUE(filter) << filter.error().message();
    EXPECT_EQ(filter->ignores(c.path), c.ignored);
  }
}

TEST(IgnoreFilter, FailsOnAMissingFileOrAnExpressionThatDoesNotCompile) {
  test::ScanWorld world;
  const auto& l = world.env.layout;
  // The valid expression ahead of the broken one does not save the load, and the error quotes the
  // expression that failed.
  world.user_ignore("ok\n(unclosed\n");
  auto filter = scanner::IgnoreFilter::load({l.ignore_paths_file, l.user_ignore_paths_file});
  ASSERT_FALSE(filter);
  EXPECT_NE(filter.error().message().find("(unclosed"), std::string::npos);

  filter = scanner::IgnoreFilter::load({l.ignore_paths_file, world.path("missing")});
  ASSERT_FALSE(filter);
  // The message starts with the failed operation, which tells an unreadable file from an
  // expression error.
  EXPECT_EQ(filter.error().message().rfind("open ", 0), 0U);
}

}  // namespace
