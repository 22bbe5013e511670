#include "lib/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lib {

namespace {
constexpr std::size_t k_buffer_size = 64 * 1024;
}  // namespace

Result<LineReader> LineReader::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  return LineReader(std::move(fd), path);
}

LineReader::LineReader(Fd fd, std::string path)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_buffer(k_buffer_size) {}

// Reads more bytes into the buffer after m_end; false at the end of the file or on an error.
bool LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(m_fd.get(), m_buffer.data() + m_end, m_buffer.size() - m_end);
    if (n > 0) {
      m_end += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      m_status = errno_error("read " + m_path, errno);
    }
    m_eof = true;
    return false;
  }
}

bool LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin);
    const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end);
    const auto feed = std::find(begin, end, '\n');
    line.append(begin, feed);
    if (feed != end) {
      m_begin = static_cast<std::size_t>(feed - m_buffer.begin()) + 1;
      return true;
    }
    m_begin = m_end = 0;
    if (m_eof || !fill()) {
      return !line.empty();  // a last line without a line feed
    }
  }
}

}  // namespace lib
