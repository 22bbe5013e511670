#pragma once

#include <regex.h>

#include <string>
#include <string_view>

namespace monitor {

// Whose exclude expression the monitor applies: its built-in one, which never hides a file a
// web server may execute, or the administrator's, applied as written.
enum class ExpressionOwner { built_in, administrator };

// The monitor's exclude expression, matched as inotifywait matches it: a POSIX extended
// expression, case-insensitive, anywhere in the path.
class Exclusion {
 public:
  Exclusion(const std::string& expression, ExpressionOwner owner);
  Exclusion(const Exclusion&) = delete;
  Exclusion& operator=(const Exclusion&) = delete;
  ~Exclusion();

  // Whether the monitor leaves `path` unscanned: the expression matches it and, under the
  // built-in expression, it is no file a web server may execute. /virtfs/, cPanel's bind mount
  // of the same homes, is always left out.
  bool excludes(const std::string& path) const;

  // What the watcher itself is given to ignore: the administrator's expression as written, or
  // under the built-in one only /virtfs/, so that the watcher reports what the built-in
  // expression may not hide.
  const std::string& watcher_expression() const { return m_watcher; }

 private:
  regex_t m_regex{};
  bool m_compiled = false;
  ExpressionOwner m_owner;
  std::string m_watcher;
};

// Whether a web server may execute the file at `path`, by its name: the PHP family (.php*,
// .phtml, .phar, .pht), .pl, .py, .cgi, .sh, also among several extensions (x.php.jpg), and the
// .htaccess and .user.ini that configure PHP.
bool may_be_executed(std::string_view path);

}  // namespace monitor
