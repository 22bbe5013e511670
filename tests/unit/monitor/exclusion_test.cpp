#include "monitor/exclusion.hpp"

#include "config/environment.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* path;
  bool excluded;
};

// The built-in expression leaves out caches, logs and sockets, but never a file a web server may
// execute; an administrator's expression is applied as written.
TEST(Exclusion, BuiltInExpressionNeverHidesCode) {
  const monitor::Exclusion exclusion(config::Environment{}.inotify_exclude,
                                     monitor::ExpressionOwner::built_in);
  const Case cases[] = {
      {"/home/a/public_html/wp-content/cache/x.php", false},
      {"/home/a/public_html/js/websocket/x.php", false},
      {"/home/a/public_html/log/x.php", false},
      {"/home/a/public_html/socks.php", false},
      {"/home/a/public_html/error_log.php", false},
      {"/home/a/public_html/ERROR.LOG.php", false},
      {"/home/a/public_html/log/x.PHP5", false},
      {"/home/a/public_html/cache/x.php.jpg", false},
      {"/home/a/public_html/cache/run.cgi", false},
      {"/home/a/public_html/cache/.htaccess", false},
      {"/home/a/public_html/session/.user.ini", false},
      {"/home/a/public_html/wp-content/cache/page.html", true},
      {"/home/a/public_html/error_log", true},
      {"/home/a/tmp/mysql.sock", true},
      {"/home/a/logs/ERROR.LOG", true},
      {"/home/a/public_html/session/sess_1234", true},
      // cPanel's bind mount of the same homes, scripts or not: they are scanned where they are.
      {"/home/virtfs/a/public_html/x.php", true},
      {"/home/a/public_html/index.php", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exclusion.excludes(c.path), c.excluded) << c.path;
  }
  EXPECT_EQ(exclusion.watcher_expression(), "(/virtfs/)");
}

TEST(Exclusion, AdministratorsExpressionIsAppliedAsWritten) {
  const monitor::Exclusion exclusion("(/opt/brannok/.*|/cache/)",
                                     monitor::ExpressionOwner::administrator);
  EXPECT_TRUE(exclusion.excludes("/home/a/public_html/wp-content/cache/x.php"));
  EXPECT_FALSE(exclusion.excludes("/home/a/public_html/log/x.php"));
  EXPECT_EQ(exclusion.watcher_expression(), "(/opt/brannok/.*|/cache/)");
}

TEST(Exclusion, ScriptsAreKnownByEveryExtension) {
  for (const char* name : {"a.php", "A.PHTML", "x.phar", "t.pl", "t.py", "t.sh", "x.php.jpg",
                           "shell.php7.png", ".htaccess", ".user.ini"}) {
    EXPECT_TRUE(monitor::may_be_executed(name)) << name;
  }
  for (const char* name : {"photo.jpg", "style.css", "php", ".php", "notes.txt", "phpinfo"}) {
    EXPECT_FALSE(monitor::may_be_executed(name)) << name;
  }
}

}  // namespace
