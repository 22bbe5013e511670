#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

using Args = std::vector<std::string>;

// Where a child's output stream goes.
enum class Stream { capture, discard, inherit, file };

// One external command, run directly from an argument vector (never through a shell unless the
// first argument is the command shell itself).
struct Command {
  Args argv;
  std::optional<std::string> input;  // fed through a pipe; empty standard input when absent
  Stream stdout_to = Stream::capture;
  int stdout_fd = -1;  // with Stream::file: an open descriptor the child writes to
  Stream stderr_to = Stream::discard;
  // What the debug lines show as the command; the arguments joined by spaces when empty. A
  // command line run through the shell shows as given, not as the shell's argument vector.
  std::string shown;
  // With a value, the child starts in this directory (an open descriptor, O_PATH allowed).
  int cwd_fd = -1;
  // With a value, an open descriptor that the child has as its descriptor 3 (run only).
  int fd3 = -1;
  // With a value, the child's descriptor 3 is instead the write end of a pipe, and what the
  // child writes there is handed to this function as it arrives (run only). An error the
  // function returns ends the child at once and becomes the run's status.
  std::function<Status(std::string_view)> fd3_reader;
  // With a value, the child is ended once it has run this long (run only).
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ExecResult {
  std::string output;  // captured standard output, untrimmed
  std::string errors;  // captured standard error (Stream::capture), its first 64 KiB
  Status status;       // failure to start, "exit status N", or why the run ended the child
};

// Runs `command`, waits for it and logs the command line at debug level, plus the failure.
// Standard output and standard error may each be captured, discarded or inherited.
ExecResult run(const Command& command);

// A child started without waiting for it (the file monitor's watcher, which runs beside the
// program). Its standard input is /dev/null.
struct Spawned {
  pid_t pid = -1;
  Fd stderr_read;  // with Stream::capture for standard error: the read end, non-blocking
};

// Starts `command` and returns at once, after logging the command line at debug level. The
// child is not one that a caught signal ends (lib::interrupt): it is the caller's to end and to
// wait for. Standard output may be discarded, inherited or a file; standard error captured
// through a pipe, discarded or inherited.
Result<Spawned> spawn(const Command& command);

// Chooses the command shell once at start: /bin/bash, else the first of /usr/bin/bash, /bin/sh,
// /usr/bin/sh that exists, else "bash" from the search path.
void choose_shell();
const std::string& command_shell();

// A fixed command line through the command shell: trimmed standard output and the run's error.
// Only installation paths and the program's own names may be inserted into `command_line`.
ExecResult ShellExec(const std::string& command_line);
// The same with the terminal attached: the command's streams are the program's own.
Status System(const std::string& command_line);

// Direct forms: `argv[0]` runs with the other elements as its arguments, without any shell.
ExecResult ShellExecArgs(const Args& argv);
Status SystemArgs(const Args& argv);

// `text` without leading and trailing white space.
std::string trim(std::string_view text);

// The value of the hexadecimal digit `c`, or -1.
int hex_digit(char c);

// `text` with its ASCII letters in lower case; other bytes as they are.
std::string lower_ascii(std::string_view text);

}  // namespace lib
