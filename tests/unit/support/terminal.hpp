#pragma once

#include "lib/files.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace test {

// A pseudo-terminal for the log: what is written to fd() is what an administrator's terminal
// would show, collected by a thread that keeps reading so that no write ever blocks.
class Terminal {
 public:
  Terminal() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
      return;
    }
    m_near = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (m_near < 0 || ::tcgetattr(m_near, &mode) != 0) {
      return;
    }
    ::cfmakeraw(&mode);  // bytes as written, no line-feed translation
    ::tcsetattr(m_near, TCSANOW, &mode);
    m_reader = std::thread([this] {
      std::array<char, 4096> buffer{};
      while (!m_shown.ends_with(k_end)) {
        const ssize_t n = ::read(m_master, buffer.data(), buffer.size());
        if (n <= 0) {
          break;
        }
        m_shown.append(buffer.data(), static_cast<std::size_t>(n));
      }
    });
  }
  ~Terminal() { std::ignore = shown(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return m_near; }

  // Everything written to fd(), once the writers are done.
  std::string shown() {
    if (m_reader.joinable()) {
      std::ignore = lib::write_all(m_near, k_end, "terminal");
      m_reader.join();
      m_shown.resize(m_shown.size() - std::min(m_shown.size(), k_end.size()));
    }
    for (int* fd : {&m_near, &m_master}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    return m_shown;
  }

 private:
  static constexpr std::string_view k_end = "\x01end of test\x01";
  int m_master = -1;
  int m_near = -1;
  std::thread m_reader;
  std::string m_shown;
};

}  // namespace test
