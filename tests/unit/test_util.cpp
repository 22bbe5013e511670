/*
 * Sends log output to a temporary file while a capture lives, and reads it back on request.
 */
#include "test_util.hpp"

#include "lib/log.hpp"

#include <fcntl.h>

namespace testutil {

LogCapture::LogCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "torvelund-log-XXXXXX").string();
  m_fd = ::mkstemp(pattern.data());
  m_path = pattern;
  lib::log::set_output_fd(m_fd);
}

LogCapture::~LogCapture() {
  // The log has to leave this descriptor before it is closed.
  lib::log::set_output_fd(STDERR_FILENO);
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

std::string LogCapture::text() const {
  return read_file(m_path);
}

}  // namespace testutil
