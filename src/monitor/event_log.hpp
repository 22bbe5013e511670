#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

// The watcher's output file as the daemon takes it over: the watcher only ever appends
// NUL-ended paths to it, and the daemon reads on from where it stopped. The part taken so far
// (the file's device, inode and offset) is kept in a position file, so that a daemon started
// again goes on where the last one stopped, and a log that was replaced is read from its start.
// Nothing is copied and then truncated, so no path written meanwhile can be lost; the log is
// emptied only when all of it has been taken and its writer is held still (see empty_if_taken).
class EventLog {
 public:
  EventLog(std::string log_path, std::string position_path);

  // The paths appended since the last commit, in order, at most about `max_bytes` of them; a
  // path whose NUL has not been written yet stays for the next take. An error when the log
  // cannot be opened.
  lib::Result<std::vector<std::string>> take(std::size_t max_bytes);

  // Marks what the last take returned as done, and keeps that in the position file.
  void commit();

  // How far the log has been taken (bytes).
  std::int64_t position() const { return m_position.offset; }

  // Empties the log when everything in it was taken and committed. Only while no one writes to
  // it: its writer held still, or gone.
  lib::Status empty_if_taken();

  // Ends the log with a NUL when its last path is unfinished (its writer died while writing), so
  // that the next writer's first path is not joined to it.
  void seal();

 private:
  struct Position {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t offset = 0;
  };
  void save_position() const;

  std::string m_log_path;
  std::string m_position_path;
  Position m_position;  // committed
  Position m_taken;     // after the last take, not yet committed
};

}  // namespace monitor
