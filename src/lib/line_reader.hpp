#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <string>
#include <vector>

namespace lib {

// Reads a file line by line through a fixed buffer, so that a list of any length is read in
// constant memory. Lines are returned without their line feed; nothing else is stripped.
class LineReader {
 public:
  // Opens `path`.
  static Result<LineReader> open(const std::string& path);

  // The next line into `line`; false at the end of the file or on a read error (see status()).
  bool next(std::string& line);

  // The read error that ended the reading, if any.
  const Status& status() const { return m_status; }

 private:
  LineReader(Fd fd, std::string path);
  bool fill();

  Fd m_fd;
  std::string m_path;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  bool m_eof = false;
  Status m_status;
};

}  // namespace lib
