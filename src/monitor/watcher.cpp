#include "monitor/watcher.hpp"

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/reader_thread.hpp"
#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace monitor {

namespace {

constexpr unsigned k_pid_file_mode = 0644;

// How long a killed watcher is waited for before the daemon goes on.
constexpr auto k_kill_wait = std::chrono::seconds(5);

// The setting that holds the kernel's per-user limit of inotify watches.
constexpr std::string_view k_watch_limit_setting = "fs.inotify.max_user_watches";

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// The process's state letter from /proc/PID/stat ('Z' for a zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  auto stat = lib::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return 0;
  }
  const std::size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

bool is_inotifywait(pid_t pid) {
  auto comm = lib::read_file("/proc/" + std::to_string(pid) + "/comm");
  return comm && lib::trim(*comm) == "inotifywait";
}

std::string describe_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) {
    return std::string("signal: ") + ::strsignal(WTERMSIG(wstatus));
  }
  return "unknown wait status";
}

}  // namespace

lib::Args watcher_args(const std::string& program, const WatcherFiles& files) {
  return {program,      "--format",    "%w%f%0",     "--no-newline", "--recursive", "--monitor",
          "--excludei", files.exclude, "--event",    "modify",       "--event",     "moved_to",
          "--event",    "create",      "--fromfile", files.list};
}

bool reports_watch_limit(std::string_view line) {
  // "Failed to watch DIR; upper limit on inotify watches reached!" when the watches are placed,
  // "Couldn't watch new directory DIR: No space left on device" for a directory made later.
  return line.find("upper limit on inotify watches") != std::string_view::npos ||
         (line.starts_with("Couldn't watch new directory") &&
          line.find(std::strerror(ENOSPC)) != std::string_view::npos);
}

WatcherNews log_watcher_message(std::string_view line) {
  if (line.starts_with("Setting up watches.")) {
    LOG_INFO("inotifywait: ", line);
    return WatcherNews::nothing;
  }
  if (line == "Watches established.") {
    LOG_INFO("inotifywait: ", line);
    return WatcherNews::watches_established;
  }
  if (line.starts_with("Please increase the amount of inotify watches")) {
    return WatcherNews::nothing;  // the second line of the limit's message, said below
  }
  LOG_ERROR("Inotify error output ", line);
  if (reports_watch_limit(line)) {
    LOG_ERROR(
        "inotifywait cannot place all its watches: the kernel's per-user limit of inotify "
        "watches is reached, so files under the directories left out are not monitored; "
        "raise ",
        k_watch_limit_setting, " (sysctl -w ", k_watch_limit_setting, "=N)");
  }
  return WatcherNews::nothing;
}

// Drains the watcher's standard output as it comes, splitting it into NUL-ended paths, until the
// watcher ends or the daemon stops reading (at the normal priority, so that the watcher never
// waits on a full pipe).
struct Watcher::PathReader {
  PathReader(lib::Fd output, std::function<void(std::string)> written)
      : m_output(std::move(output)), m_written(std::move(written)) {}

  lib::Status start() {
    auto reading =
        lib::ReaderThread::start({m_output.get()}, [this](std::size_t) { return read(); });
    TRY(reading);
    m_reading = std::move(*reading);
    return lib::Status::ok();
  }

 private:
  // False once the watcher has ended; a path it left unfinished is dropped.
  bool read() {
    const ssize_t n = ::read(m_output.get(), m_buffer.data(), m_buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return true;
    }
    if (n <= 0) {
      return false;
    }
    m_partial.append(m_buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = m_partial.find('\0'); end != std::string::npos;
         end = m_partial.find('\0', start)) {
      if (end > start) {
        m_written(m_partial.substr(start, end - start));
      }
      start = end + 1;
    }
    m_partial.erase(0, start);
    return true;
  }

  lib::Fd m_output;
  std::function<void(std::string)> m_written;
  std::vector<char> m_buffer = std::vector<char>(64 * 1024);
  std::string m_partial;
  std::unique_ptr<lib::ReaderThread> m_reading;  // last: it reads the members above
};

Watcher::Watcher(pid_t pid, lib::Fd stderr_read, std::unique_ptr<PathReader> paths)
    : m_pid(pid), m_stderr(std::move(stderr_read)), m_paths(std::move(paths)) {}

Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

lib::Result<Watcher> Watcher::start(const WatcherFiles& files,
                                    std::function<void(std::string path)> written) {
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    return lib::errno_error("pipe", errno);
  }
  auto paths = std::make_unique<PathReader>(lib::Fd(pipe_ends[0]), std::move(written));
  lib::Fd child_output(pipe_ends[1]);
  TRY(paths->start());
  lib::Command command;
  command.argv = watcher_args("inotifywait", files);
  command.stdout_to = lib::Stream::file;
  command.stdout_fd = child_output.get();
  command.stderr_to = lib::Stream::capture;
  auto child = lib::spawn(command);
  child_output.reset();  // the watcher holds the only write end: its end is the pipe's
  TRY(child);
  LOG_INFO("inotifywait started with pid ", child->pid);
  // The daemon runs at the lowest priority, which the watcher inherits. A starved watcher lets
  // the kernel's event queue overflow during a burst of writes, and inotifywait drops the lost
  // events silently: it reads the queue at the normal priority instead.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid), 0) != 0) {
    LOG_ERROR("Raising the priority of inotifywait failed: ", std::strerror(errno));
  }
  if (lib::Status saved =
          lib::write_file(files.pid_file, std::to_string(child->pid), k_pid_file_mode);
      !saved) {
    LOG_ERROR(saved.error());
  }
  return Watcher(child->pid, std::move(child->stderr_read), std::move(paths));
}

bool Watcher::read_messages(const std::function<void(WatcherNews)>& on_news) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(m_stderr.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    if (n <= 0) {
      if (!m_partial.empty()) {
        on_news(log_watcher_message(m_partial));
        m_partial.clear();
      }
      m_stderr.reset();
      return false;
    }
    m_partial.append(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t end = m_partial.find('\n'); end != std::string::npos;
         end = m_partial.find('\n')) {
      on_news(log_watcher_message(std::string_view(m_partial).substr(0, end)));
      m_partial.erase(0, end + 1);
    }
  }
}

std::optional<std::string> Watcher::ended() {
  if (!m_end) {
    int wstatus = 0;
    const pid_t done = ::waitpid(m_pid, &wstatus, WNOHANG);
    if (done == m_pid && !WIFSTOPPED(wstatus)) {
      m_end = describe_wait_status(wstatus);
    } else if (done < 0 && errno == ECHILD) {
      m_end = "no longer a child of the daemon";
    }
  }
  return m_end;
}

void Watcher::kill() {
  if (ended()) {
    return;
  }
  ::kill(m_pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(m_pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  m_end = describe_wait_status(wstatus);
}

void killOldInotifyPid(const std::string& pid_file) {
  auto content = lib::read_pid_file(pid_file);
  if (!content) {
    return;
  }
  const std::string text = lib::trim(*content);
  if (!lib::process_exists(text)) {
    return;
  }
  const std::optional<pid_t> pid = parse_pid(text);
  if (!pid || !is_inotifywait(*pid)) {
    LOG_DEBUG("The process ", text, " of ", pid_file, " is not inotifywait: left alone");
    return;
  }
  if (::kill(*pid, SIGKILL) != 0) {
    LOG_DEBUG(lib::errno_error("kill " + text, errno));
    return;
  }
  LOG_DEBUG("Killed the old inotifywait, pid ", text);
  // Its parent (or init) reaps it; until then it is a zombie, which watches nothing.
  const auto deadline = std::chrono::steady_clock::now() + k_kill_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = process_state(*pid);
    if (state == 0 || state == 'Z' || state == 'X') {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LOG_ERROR("The old inotifywait, pid ", text, ", has not ended after SIGKILL");
}

}  // namespace monitor
