#include "lib/exec.hpp"

#include <poll.h>

#include "lib/interrupt.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

extern char** environ;

namespace lib {

namespace {

// [Start of the command shell: written once at start, before any other thread exists]
std::string g_shell = "/bin/bash";
// [End of the command shell]

std::string join_args(const Args& argv) {
  // Serves log lines and messages only: nothing is quoted, so {"a b"} and {"a", "b"} both come out
  // as `a b`.
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) {
      line += ' ';
    }
    line += arg;
  }
  return line;
}

// Owns both ends of one pipe; -1 marks an end that is closed or given away, so closing twice does
// nothing. Copying is deleted because two owners would close the same descriptor number, which may
// belong to something else by then.
class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps the ends themselves out of started programs. A child gets only the copies
    // made by dup2, which do not carry the flag; a stray write end in another child would keep a
    // reader from seeing the end.
    if (::pipe2(m_fds.data(), O_CLOEXEC) != 0) {
      m_fds = {-1, -1};
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return m_fds[0] >= 0; }
  int read_end() const { return m_fds[0]; }
  int write_end() const { return m_fds[1]; }
  void close_read() { close_fd(m_fds[0]); }
  // Passes ownership to the caller: with -1 left behind, the destructor no longer closes the
  // descriptor.
  int take_read() { return std::exchange(m_fds[0], -1); }
  void close_write() { close_fd(m_fds[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  std::array<int, 2> m_fds{-1, -1};
};

// A stream the parent reads from the child: each piece that arrives goes to `take`.
struct Reader {
  int fd;
  std::function<Status(std::string_view)> take;
};

// What exchange saw of the child.
struct Exchanged {
  Status stopped;                  // why the run ended the child, if it did
  std::optional<int> wait_status;  // the child's, when it was reaped here
};

// Reads what `fd` holds now, without waiting, into `reader`.
void drain(const Reader& reader, std::array<char, 65536>& buffer) {
  for (;;) {
    // Relies on the descriptor being non-blocking, as `run` sets it: an empty pipe that someone
    // still holds open then gives -1 instead of waiting.
    const ssize_t n = ::read(reader.fd, buffer.data(), buffer.size());
    if (n <= 0 || !reader.take({buffer.data(), static_cast<std::size_t>(n)})) {
      return;
    }
  }
}

// Feeds `input` to the child `pid` and reads every one of `readers` until all are done, or until
// the child has ended: what it wrote is read to the end of what the pipes hold, and a process it
// left behind holding a pipe open (its own child, say) stalls nothing. When a reader's function
// fails or `deadline` passes, the child is killed at once and the cause is returned; what the
// child does next is no longer read.
Exchanged exchange(pid_t pid, Pipe* in, const std::string& input, std::vector<Reader> readers,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  // How often a child that writes nothing is looked at.
  constexpr int k_exit_check_ms = 100;
  std::size_t written = 0;
  // Closing the write end right away gives the child end of file on its first read.
  if (in != nullptr && input.empty()) {
    in->close_write();
    in = nullptr;
  }
  // Kills without reaping. The empty wait status tells `run` that it still has to wait for the
  // child.
  auto stop = [pid](Status cause) {
    ::kill(pid, SIGKILL);
    return Exchanged{std::move(cause), std::nullopt};
  };
  std::array<char, 65536> buffer{};
  while (in != nullptr || !readers.empty()) {
    // Built anew on each pass, because the input and the readers drop out as they finish.
    std::vector<pollfd> fds;
    if (in != nullptr) {
      fds.push_back({in->write_end(), POLLOUT, 0});
    }
    for (const Reader& reader : readers) {
      fds.push_back({reader.fd, POLLIN, 0});
    }
    int timeout_ms = k_exit_check_ms;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return stop(Error("killed: time limit reached"));
      }
      // The cast to milliseconds rounds down, so one is added to avoid waking just before the
      // deadline: with 5.7 ms left the count is 5 and the wait 6. With 2500 ms left the wait is
      // capped at 100, so the child is still looked at regularly.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, k_exit_check_ms));
    }
    const int ready_count = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready_count < 0 && errno != EINTR) {
      return {};
    }
    // Reached when the wait ran out and also when a signal interrupted it; both are moments to see
    // whether the child has ended.
    if (ready_count <= 0) {
      int wait_status = 0;
      if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
        // The child is gone, so whatever it wrote is already in the pipes. The readers take that
        // and do not wait for an end of file that a surviving grandchild could hold back.
        for (const Reader& reader : readers) {
          drain(reader, buffer);
        }
        // The pid has been reaped here, so its status must travel back with the result; a second
        // wait for it would fail.
        return {Status::ok(), wait_status};
      }
      continue;
    }
    for (const pollfd& ready : fds) {
      // Any event counts, not only the requested ones: a closed pipe may report POLLHUP alone, and
      // it takes the read below returning 0 to remove that reader.
      if (ready.revents == 0) {
        continue;
      }
      if (in != nullptr && ready.fd == in->write_end()) {
        // A pipe may take only part of the data. If 65536 of 100000 bytes go in, `written` becomes
        // 65536 and the next pass offers the remaining 34464.
        ssize_t n = ::write(in->write_end(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        // With SIGPIPE ignored by `run`, writing to a pipe that nobody reads fails with EPIPE and
        // lands here.
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          written = input.size();  // The child stopped reading; what it took is what it gets.
        }
        if (written == input.size()) {
          // Closing is what tells the child that its input is complete; a program that reads to
          // end of file would otherwise wait forever.
          in->close_write();
          in = nullptr;
        }
        continue;
      }
      // Looked up by descriptor, not by position, because an erase earlier in this loop shifts the
      // later readers.
      auto reader = std::find_if(readers.begin(), readers.end(),
                                 [&ready](const Reader& r) { return r.fd == ready.fd; });
      ssize_t n = ::read(ready.fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (Status taken = reader->take({buffer.data(), static_cast<std::size_t>(n)}); !taken) {
          return stop(taken);
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Zero means that every write end is closed. A read error other than a retry ends the
        // reader in the same way.
        readers.erase(reader);
      }
    }
  }
  // All pipes are finished, but the child may still be running, so no wait status is given and
  // `run` waits for it.
  return {};
}

// Where the child's standard output goes; `pipe_write_end` serves Stream::capture.
void redirect_stdout(posix_spawn_file_actions_t& actions, const Command& command,
                     int pipe_write_end) {
  switch (command.stdout_to) {
    case Stream::capture:
      posix_spawn_file_actions_adddup2(&actions, pipe_write_end, STDOUT_FILENO);
      break;
    case Stream::file:
      posix_spawn_file_actions_adddup2(&actions, command.stdout_fd, STDOUT_FILENO);
      break;
    case Stream::discard:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    // Without an action the child simply keeps this program's own standard output.
    case Stream::inherit:
      break;
  }
}

// The argument vector as exec takes it; the pointers live as long as `args`.
std::vector<char*> c_argv(const Args& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) {
    // exec's interface wants `char*` but does not write through it. The strings must not be
    // changed or destroyed before the spawn call returns.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// On Linux a wait status of 768 (3 shifted left by 8) gives "exit status 3", and a child ended by
// SIGKILL gives "signal: Killed".
Status status_of(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    return code == 0 ? Status::ok() : Status(Error("exit status " + std::to_string(code)));
  }
  if (WIFSIGNALED(wstatus)) {
    return Error(std::string("signal: ") + ::strsignal(WTERMSIG(wstatus)));
  }
  return Error("unknown wait status");
}

// Blocks until the child ends and starts over when a signal interrupts the wait. The pid must not
// have been reaped before, or the result is a "wait" error in place of the child's own status.
Status wait_for(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      return errno_error("wait", errno);
    }
  }
  return status_of(wstatus);
}

}  // namespace

ExecResult run(const Command& command) {
  // A child that stops reading its input must give the writer an error, not end the process.
  static std::once_flag ignore_sigpipe;
  // The setting covers the whole process and stays in force after the first run.
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const std::string line = command.shown.empty() ? join_args(command.argv) : command.shown;
  LOG_DEBUG(line);
  ExecResult result;
  // Taken before the spawn, so the time limit includes starting the child.
  const auto started = std::chrono::steady_clock::now();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All four pipes are made whatever the command asks for, which keeps the validity check and the
  // closing below free of cases.
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe fd3_pipe;
  const bool feed = command.input.has_value();
  const bool capture = command.stdout_to == Stream::capture;
  const bool capture_errors = command.stderr_to == Stream::capture;

  if (feed) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe.read_end(), STDIN_FILENO);
  } else if (command.stdout_to != Stream::inherit) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  redirect_stdout(actions, command, out_pipe.write_end());
  if (capture_errors) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), STDERR_FILENO);
  } else if (command.stderr_to != Stream::inherit) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // When both are set, the reader wins over a plain `fd3` descriptor.
  if (command.fd3_reader) {
    posix_spawn_file_actions_adddup2(&actions, fd3_pipe.write_end(), 3);
  } else if (command.fd3 >= 0) {
    posix_spawn_file_actions_adddup2(&actions, command.fd3, 3);
  }
  if (command.cwd_fd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&actions, command.cwd_fd);
  }

  std::vector<char*> argv = c_argv(command.argv);
  pid_t pid = -1;
  const bool pipes = in_pipe.valid() && out_pipe.valid() && err_pipe.valid() && fd3_pipe.valid();
  // An empty argument vector or a failed pipe becomes EINVAL before anything starts. posix_spawnp
  // returns its error number instead of setting errno, hence `rc` is what gets reported; a name
  // without a slash is looked up in PATH.
  int rc = (!pipes || command.argv.empty())
               ? EINVAL
               : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.status =
        errno_error("exec: \"" + (command.argv.empty() ? "" : command.argv[0]) + "\"", rc);
  } else {
    // Registered for as long as the child is being served; `remove_child` below must follow on
    // every path from here.
    interrupt::add_child(pid);
    // The parent has to drop its copies of the child's ends. While it held a write end, reads
    // would never report the end of output, and while it held the input's read end, a child that
    // stopped reading would cause no write error.
    in_pipe.close_read();
    out_pipe.close_write();
    err_pipe.close_write();
    fd3_pipe.close_write();
    std::vector<Reader> readers;
    if (capture) {
      readers.push_back({out_pipe.read_end(), [&result](std::string_view piece) {
                           result.output.append(piece);
                           return Status::ok();
                         }});
    }
    if (capture_errors) {
      readers.push_back({err_pipe.read_end(), [&result](std::string_view piece) {
                           constexpr std::size_t k_kept = 64 * 1024;
                           // Keeps the first 64 KiB: with 65000 bytes stored, room is 536, so a
                           // piece of 4096 adds only 536. The rest is still read and dropped,
                           // since a full pipe would block the child.
                           const std::size_t room = k_kept - std::min(k_kept, result.errors.size());
                           result.errors.append(piece.substr(0, room));
                           return Status::ok();
                         }});
    }
    if (command.fd3_reader) {
      readers.push_back({fd3_pipe.read_end(), command.fd3_reader});
    }
    // The parent never blocks on one pipe while the child waits on another.
    ::fcntl(in_pipe.write_end(), F_SETFL, O_NONBLOCK);
    for (const Reader& reader : readers) {
      ::fcntl(reader.fd, F_SETFL, O_NONBLOCK);
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (command.time_limit) {
      deadline = started + *command.time_limit;
    }
    const Exchanged exchanged = exchange(pid, feed ? &in_pipe : nullptr,
                                         feed ? *command.input : std::string(), readers, deadline);
    // Closed first, so that a child still writing is told at once.
    out_pipe.close_read();
    err_pipe.close_read();
    fd3_pipe.close_read();
    // Waits only if `exchange` has not already reaped the child.
    result.status = exchanged.wait_status ? status_of(*exchanged.wait_status) : wait_for(pid);
    interrupt::remove_child(pid);
    // The cause replaces the wait status, so a timeout reads "killed: time limit reached" and not
    // just "signal: Killed".
    if (!exchanged.stopped) {
      result.status = exchanged.stopped;
    }
  }
  if (!result.status) {
    LOG_DEBUG("cmd.Run() failed - COMMAND: ", line, "ERROR:", result.status.error());
  }
  return result;
}

Result<Spawned> spawn(const Command& command) {
  const std::string line = command.shown.empty() ? join_args(command.argv) : command.shown;
  LOG_DEBUG(line);
  // Captured output is refused because nothing here would read the pipe, and the child would block
  // once it was full.
  if (command.argv.empty() || command.stdout_to == Stream::capture) {
    return Error("exec: \"" + line + "\": no program, or an output that nobody reads");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Pipe err_pipe;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The -1 is never used: only Stream::capture reads it, and that was refused above.
  redirect_stdout(actions, command, -1);
  if (command.stderr_to == Stream::capture) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), STDERR_FILENO);
  } else if (command.stderr_to != Stream::inherit) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv = c_argv(command.argv);
  pid_t pid = -1;
  const int rc = !err_pipe.valid()
                     ? EMFILE
                     : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return errno_error("exec: \"" + command.argv[0] + "\"", rc);
  }
  Spawned child;
  child.pid = pid;
  if (command.stderr_to == Stream::capture) {
    // With the parent's write end closed, the caller sees end of file once the child and its
    // descendants have closed theirs.
    err_pipe.close_write();
    ::fcntl(err_pipe.read_end(), F_SETFL, O_NONBLOCK);
    child.stderr_read.reset(err_pipe.take_read());
  }
  return child;
}

void choose_shell() {
  struct stat st {};
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/bin/sh", "/usr/bin/sh"}) {
    if (::stat(candidate, &st) == 0) {
      g_shell = candidate;
      return;
    }
  }
  // A name without a slash makes posix_spawnp search PATH.
  g_shell = "bash";
}

const std::string& command_shell() {
  return g_shell;
}

ExecResult ShellExec(const std::string& command_line) {
  // The values follow the field order of Command: argv, input, stdout_to, stdout_fd, stderr_to,
  // shown. Reordering those fields would change what this call means.
  ExecResult result = run(Command{{g_shell, "-c", command_line},
                                  std::nullopt,
                                  Stream::capture,
                                  -1,
                                  Stream::discard,
                                  command_line});
  // Trimmed whether or not the command succeeded, so output from a failed command stays available
  // beside its status.
  result.output = trim(result.output);
  return result;
}

Status System(const std::string& command_line) {
  // Both streams are inherited and no input is given, so `run` leaves standard input attached too.
  return run(Command{{g_shell, "-c", command_line},
                     std::nullopt,
                     Stream::inherit,
                     -1,
                     Stream::inherit,
                     command_line})
      .status;
}

ExecResult ShellExecArgs(const Args& argv) {
  // `shown` is left empty, so the log shows the arguments joined by spaces.
  ExecResult result = run(Command{argv, std::nullopt, Stream::capture, -1, Stream::discard});
  result.output = trim(result.output);
  return result;
}

Status SystemArgs(const Args& argv) {
  return run(Command{argv, std::nullopt, Stream::inherit, -1, Stream::inherit}).status;
}

std::string trim(std::string_view text) {
  // A fixed list of characters, independent of the locale. For " a b\n" first is 1 and last is 3,
  // so three characters remain: "a b". Text of white space alone gives an empty string.
  constexpr std::string_view k_space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(k_space);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(k_space);
  return std::string(text.substr(first, last - first + 1));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace lib
