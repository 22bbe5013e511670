#include "monitor/event_log.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace monitor {

namespace {

constexpr unsigned k_position_mode = 0600;  // root's alone, as the output it points into

}  // namespace

EventLog::EventLog(std::string log_path, std::string position_path)
    : m_log_path(std::move(log_path)), m_position_path(std::move(position_path)) {
  // A missing or malformed position file leaves the offset at 0, so the log is read from its
  // start.
  if (auto text = lib::read_file(m_position_path)) {
    Position p;
    if (std::sscanf(text->c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64, &p.device, &p.inode,
                    &p.offset) == 3 &&
        p.offset >= 0) {
      m_position = p;
    }
  }
  m_taken = m_position;
}

lib::Result<std::vector<std::string>> EventLog::take(std::size_t max_bytes) {
  lib::Fd fd(::open(m_log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return lib::errno_error("open " + m_log_path, errno);
  }
  // Another file than the one taken so far, or the same one emptied: from its start.
  Position from = m_position;
  // With 500 bytes taken and the file now 120 long, it was emptied in between, so reading restarts
  // at 0.
  if (from.device != st.st_dev || from.inode != st.st_ino || from.offset > st.st_size) {
    if (from.offset != 0) {
      LOG_INFO(m_log_path, " is not the file read so far: read from its start");
    }
    from = Position{st.st_dev, st.st_ino, 0};
    m_position = from;
  }

  std::vector<std::string> paths;
  std::string pending;  // the start of a path whose NUL is not read yet
  std::int64_t offset = from.offset;
  // Counts only bytes up to the last NUL, while `offset` counts all bytes read: after "/a", NUL,
  // "/bc" they have advanced by 3 and 6, and the next take reads "/bc" again.
  std::int64_t taken = from.offset;
  std::array<char, 65536> buffer{};
  // Checked between reads, so the result can pass the limit; a path longer than `max_bytes` is
  // still read whole.
  while (static_cast<std::size_t>(taken - from.offset) < max_bytes) {
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      LOG_ERROR(lib::errno_error("read " + m_log_path, errno));
      break;
    }
    if (n == 0) {
      break;
    }
    offset += n;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nul = chunk.find('\0'); nul != std::string_view::npos;
         nul = chunk.find('\0', start)) {
      pending.append(chunk.substr(start, nul - start));
      taken += static_cast<std::int64_t>(pending.size() + 1);
      if (!pending.empty()) {
        paths.push_back(std::move(pending));
      }
      // A moved-from string has no specified content, so it is cleared before reuse.
      pending.clear();
      start = nul + 1;
    }
    pending.append(chunk.substr(start));
  }
  m_taken = Position{from.device, from.inode, taken};
  return paths;
}

void EventLog::commit() {
  if (m_taken.device == m_position.device && m_taken.inode == m_position.inode &&
      m_taken.offset == m_position.offset) {
    return;
  }
  // If saving fails, this process still goes on from here; a later one rereads from the older
  // saved position.
  m_position = m_taken;
  save_position();
}

void EventLog::save_position() const {
  const std::string text = std::to_string(m_position.device) + " " +
                           std::to_string(m_position.inode) + " " +
                           std::to_string(m_position.offset) + "\n";
  if (lib::Status written = lib::write_file_atomic(m_position_path, text, k_position_mode);
      !written) {
    LOG_ERROR(written.error());
  }
}

lib::Status EventLog::empty_if_taken() {
  lib::Fd fd(::open(m_log_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return lib::errno_error("open " + m_log_path, errno);
  }
  // An unfinished last path keeps the size above the committed offset, so the log is left alone.
  if (st.st_dev != m_position.device || st.st_ino != m_position.inode ||
      st.st_size != m_position.offset) {
    return lib::Status::ok();  // not all of it is taken yet
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return lib::errno_error("truncate " + m_log_path, errno);
  }
  // Truncating keeps the inode, so only the offset changes.
  m_position.offset = 0;
  m_taken = m_position;
  save_position();
  LOG_DEBUG("Emptied ", m_log_path, ": every path in it was scanned");
  return lib::Status::ok();
}

void EventLog::seal() {
  lib::Fd fd(::open(m_log_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) {
    return;
  }
  char last = 0;
  if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\0') {
    // The explicit length is needed: without it the view would end before the NUL and be empty.
    LOG_WARN(m_log_path, " ends in an unfinished path: it is ended there");
    // Unwritten, it costs one path joined to the next: nothing worse than before.
    std::ignore = lib::write_all(fd.get(), std::string_view("\0", 1), m_log_path);
  }
}

}  // namespace monitor
