/*
 * Delivers the lines appended to a file, woken by inotify events. `start` opens the file, sets the
 * watch and fixes the first offset. Each `read_changes` call first takes the pending events, then
 * alternates between handing out complete lines and reading another chunk until the file has no
 * more. Bytes wait in `m_pending` until their line is complete, and `m_gone`, once set, stays set,
 * so the remaining lines can be delivered over several calls.
 */
#include "lib/file_follower.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace lib {

namespace {

constexpr std::uint32_t k_watched_events =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT;
constexpr std::size_t k_read_size = 64 * 1024;

}  // namespace

Result<FileFollower> FileFollower::start(const std::string& path, From from) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return errno_error("open " + path, errno);
  }
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) {
    return errno_error("inotify " + path, errno);
  }
  // Set before the end is measured: an append after the measurement then raises an event. In the
  // other order, one falling in between would go unnoticed until the next change.
  if (::inotify_add_watch(inotify.get(), path.c_str(), k_watched_events) < 0) {
    return errno_error("watch " + path, errno);
  }
  const off_t end = ::lseek(file.get(), 0, from == From::end ? SEEK_END : SEEK_SET);
  if (end < 0) {
    return errno_error("seek " + path, errno);
  }
  return FileFollower(std::move(file), std::move(inotify), path, end);
}

Result<bool> FileFollower::drain_events() {
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool gone = false;
  for (;;) {
    const ssize_t n = ::read(m_inotify.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The descriptor is non-blocking, so EAGAIN means that the queue is empty.
      if (errno == EAGAIN) {
        break;
      }
      return errno_error("inotify " + m_path, errno);
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if ((event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
        gone = true;
      }
      // Records vary in size: `len` bytes of name may follow the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Removing a file we hold open only drops its link count (IN_ATTRIB).
  struct stat st {};
  if (::fstat(m_file.get(), &st) == 0 && st.st_nlink == 0) {
    gone = true;
  }
  return gone;
}

Result<std::size_t> FileFollower::read_chunk() {
  struct stat st {};
  // With 500 bytes already read and a size of 120, the offset returns to 0.
  if (::fstat(m_file.get(), &st) == 0 && st.st_size < m_offset) {
    m_offset = 0;  // truncated in place: start again from its beginning
  }
  std::array<char, k_read_size> buffer{};
  for (;;) {
    // pread leaves the descriptor's own position alone; `m_offset` is the only record of progress.
    const ssize_t n = ::pread(m_file.get(), buffer.data(), buffer.size(), m_offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("read " + m_path, errno);
    }
    m_pending.append(buffer.data(), static_cast<std::size_t>(n));
    m_offset += n;
    return static_cast<std::size_t>(n);
  }
}

bool FileFollower::deliver_lines(const std::function<bool(std::string_view)>& on_line) {
  bool keep_going = true;
  while (keep_going) {
    const std::size_t end = m_pending.find('\n', m_delivered);
    if (end == std::string::npos) {
      break;
    }
    const std::string_view line(m_pending.data() + m_delivered, end - m_delivered);
    // Advanced before the call, so a line counts as delivered even when `on_line` then asks to
    // stop.
    m_delivered = end + 1;
    keep_going = on_line(line);
  }
  // Erased once per call, not once per line, to avoid moving the buffer repeatedly. From
  // "ab\ncd\nef" two lines go out, 6 bytes are erased and "ef" waits for its line feed. The views
  // given to `on_line` are invalid from here on.
  m_pending.erase(0, m_delivered);
  m_delivered = 0;
  return keep_going;
}

Result<FileFollower::State> FileFollower::read_changes(
    const std::function<bool(std::string_view)>& on_line) {
  if (!m_gone) {
    auto gone = drain_events();
    TRY(gone);
    m_gone = *gone;
  }
  // In chunks, so a large burst is never held in memory at once.
  for (;;) {
    // The events are already taken at this point, so the descriptor need not become readable again
    // for the lines left over.
    if (!deliver_lines(on_line)) {
      return State::following;  // the caller stopped early; the rest waits for the next call
    }
    auto read = read_chunk();
    TRY(read);
    if (*read == 0) {
      break;
    }
  }
  if (!m_gone) {
    return State::following;
  }
  // No line feed can follow any more, so the incomplete rest counts as the last line.
  if (!m_pending.empty()) {
    const std::string last = std::move(m_pending);
    m_pending.clear();
    on_line(last);
  }
  return State::ended;
}

}  // namespace lib
