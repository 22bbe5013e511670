#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lib {

// Single-instance guards over PID files. A PID file holds the decimal process ID of the instance
// that took it, without a line end, mode 0644; it is never deleted by the guard, and a later
// instance takes it over once the process it names is gone from /proc.
//
// A PID check alone lets two processes started in the same instant both pass it, so the
// instance that takes the file also holds an exclusive lock (flock) on it for as long as it
// runs. A process that finds the file locked is refused whatever the file says. The locked
// descriptor is close-on-exec: a child that outlives its parent (the monitor's watcher) never
// keeps the lock.

// The outcome of claim_pid_file.
struct PidClaim {
  bool taken = false;   // this process now owns the file: its PID written, the lock held
  std::string content;  // the file's content as read before the claim ("" when unreadable)
  std::optional<Error> read_error;  // why the file could not be read (a missing file, mostly)
  Fd lock;  // when taken: the locked descriptor; the lock ends when it closes
};

// Claims the PID file at `path` for this process. It is refused (`taken` false) when another
// process holds the file's lock, or when the file's trimmed content names a live process other
// than this one (see process_exists). Otherwise this process's ID replaces the content. When
// the file cannot be opened for writing the claim follows the PID check alone, without a lock.
PidClaim claim_pid_file(const std::string& path);

// Keeps the claim's lock until the process ends (the kernel drops it then).
void hold_until_exit(Fd lock);

// The content of the PID file at `path`, as stored.
Result<std::string> read_pid_file(const std::string& path);

// True when `pid` (a PID file's trimmed content) is not empty and /proc/`pid` exists.
bool process_exists(std::string_view pid);

// True when the PID file at `path` can be read and names a process that exists.
bool pid_file_process_running(const std::string& path);

}  // namespace lib
