#pragma once

#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// The watcher where fanotify cannot be used: inotifywait, watching the accounts' directories
// recursively and writing the full path of every file written to (modify), moved in (moved_to,
// which covers a file created elsewhere and renamed into place) or made (create, for the
// directories: the daemon walks a directory made or moved in, whose first files come before its
// watch) to a pipe that a thread of the daemon drains as it comes, so that nothing piles up in a
// file. Each path is ended by a NUL byte, the one byte no path holds, so that a name holding a
// line feed arrives whole and a name cannot pass for two. inotifywait says nothing when the
// kernel's queue overflows: the daemon sweeps for changed files periodically instead.
//
// The watcher runs beside the daemon as its child; its PID file lets the next daemon end one
// that a killed daemon left. Its standard error comes to the daemon through a pipe.

struct WatcherFiles {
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
  // Starts inotifywait (from the search path), writes its PID file and hands each path it
  // reports to `written`, from a thread of its own.
  static lib::Result<Watcher> start(const WatcherFiles& files,
                                    std::function<void(std::string path)> written);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();  // stops reading its paths; the watcher ends at its next write or by kill()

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

  struct PathReader;  // the thread that drains its paths (watcher.cpp)

 private:
  Watcher(pid_t pid, lib::Fd stderr_read, std::unique_ptr<PathReader> paths);
  pid_t m_pid = -1;
  lib::Fd m_stderr;
  std::unique_ptr<PathReader> m_paths;
  std::string m_partial;  // the start of a line not yet ended
  std::optional<std::string> m_end;
};

// Ends a watcher that an earlier daemon left running: the process named by `pid_file` is sent
// SIGKILL when it exists and is inotifywait (a PID file left from before a reboot can name any
// process), and waited for until it is gone.
void killOldInotifyPid(const std::string& pid_file);

}  // namespace monitor
