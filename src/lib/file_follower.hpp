#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace lib {

// Follows a growing file, like `tail -f` by descriptor, on the kernel's change notification
// (inotify) rather than by polling. It starts at the file's current end, so only lines appended
// afterwards are delivered; lines have no length limit and are delivered whole, in order,
// without their line feed. The file is opened once and never reopened: when it is removed or
// moved away (log rotation), what it still holds is delivered and following ends. A file
// truncated in place is read again from its start.
class FileFollower {
 public:
  // Where following begins: at the end of what the file holds (a log in use), or at its start
  // (a log that has just been made).
  enum class From { end, start };

  // Opens `path` and positions as `from` says.
  static Result<FileFollower> start(const std::string& path, From from = From::end);

  // Readable when the file may have changed; give it to a poll loop.
  int fd() const { return m_inotify.get(); }

  enum class State { following, ended };

  // Takes the pending change notifications, reads what was appended and hands every complete
  // line to `on_line`, which may ask to stop early by returning false (the rest stays for the
  // next call). Returns `ended` once the file has gone away and its last lines were delivered
  // (a last line without a line feed included).
  Result<State> read_changes(const std::function<bool(std::string_view)>& on_line);

 private:
  FileFollower(Fd file, Fd inotify, std::string path, long long offset)
      : m_file(std::move(file)),
        m_inotify(std::move(inotify)),
        m_path(std::move(path)),
        m_offset(offset) {}

  Result<bool> drain_events();       // true when the file went away
  Result<std::size_t> read_chunk();  // bytes appended to m_pending; 0 at the end
  bool deliver_lines(const std::function<bool(std::string_view)>& on_line);

  Fd m_file;
  Fd m_inotify;
  std::string m_path;
  long long m_offset = 0;       // where the next read starts
  std::string m_pending;        // bytes read but not yet delivered
  std::size_t m_delivered = 0;  // how much of m_pending the caller has taken
  bool m_gone = false;
};

}  // namespace lib
