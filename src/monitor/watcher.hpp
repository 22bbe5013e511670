#pragma once

#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// The watcher: inotifywait, watching the accounts' directories recursively and appending the
// full path of every file written to (modify), moved in (moved_to, which covers a file created
// elsewhere and renamed into place) or made (create, for the directories: the daemon walks a
// directory made or moved in, whose first files come before its watch) to its output file. Each
// path is ended by a NUL byte, the one byte no path holds, so that a name holding a line feed
// arrives whole and a name cannot pass for two.
//
// The watcher runs beside the daemon as its child and outlives it; its PID file lets the next
// daemon end it. Its standard error comes to the daemon through a pipe.

struct WatcherFiles {
  std::string output;    // where it appends the paths
  std::string list;      // the directories it watches, one a line
  std::string exclude;   // extended regular expression of paths it ignores, case-insensitively
  std::string pid_file;  // its PID, in decimal, without a line end
};

// The argument vector of the watcher.
lib::Args watcher_args(const std::string& program, const WatcherFiles& files);

// Whether a line the watcher wrote to its standard error says that it could not place a watch
// because the kernel's per-user limit of inotify watches is reached.
bool reports_watch_limit(std::string_view line);

// What the daemon makes of a line of the watcher's standard error: logged, and whether it says
// that all watches are in place.
enum class WatcherNews { nothing, watches_established };
WatcherNews log_watcher_message(std::string_view line);

class Watcher {
 public:
  // Starts inotifywait (from the search path) and writes its PID file.
  static lib::Result<Watcher> start(const WatcherFiles& files);

  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() = default;  // the watcher goes on running: the next daemon ends it

  pid_t pid() const { return m_pid; }
  // Readable when the watcher wrote to its standard error, or ended.
  int messages_fd() const { return m_stderr.get(); }

  // Logs the complete lines the watcher wrote to its standard error. Returns false once its
  // standard error has ended (the watcher is ending).
  bool read_messages(const std::function<void(WatcherNews)>& on_news);

  // Takes the watcher's end when it has ended, without waiting: how it ended.
  std::optional<std::string> ended();

  // Ends the watcher (SIGKILL) and waits for it.
  void kill();

  // Holds the watcher still (SIGSTOP) until resume(): it then writes nothing, and the kernel
  // keeps the events meanwhile. False when it could not be held (it has ended).
  bool pause();
  void resume();

 private:
  Watcher(pid_t pid, lib::Fd stderr_read) : m_pid(pid), m_stderr(std::move(stderr_read)) {}
  pid_t m_pid = -1;
  lib::Fd m_stderr;
  std::string m_partial;  // the start of a line not yet ended
  std::optional<std::string> m_end;
};

// Ends a watcher that an earlier daemon left running: the process named by `pid_file` is sent
// SIGKILL when it exists and is inotifywait (a PID file left from before a reboot can name any
// process), and waited for until it is gone.
void killOldInotifyPid(const std::string& pid_file);

}  // namespace monitor
