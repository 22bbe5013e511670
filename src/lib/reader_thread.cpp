#include "lib/reader_thread.hpp"

#include <poll.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lib {

Result<std::unique_ptr<ReaderThread>> ReaderThread::start(
    std::vector<int> fds, std::function<bool(std::size_t)> on_readable,
    std::function<void(const Error&)> on_failure) {
  std::unique_ptr<ReaderThread> reader(new ReaderThread());
  reader->m_stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reader->m_stop) {
    return errno_error("eventfd", errno);
  }
  reader->m_fds = std::move(fds);
  reader->m_on_readable = std::move(on_readable);
  reader->m_on_failure = std::move(on_failure);
  reader->m_thread = std::thread([r = reader.get()] { r->run(); });
  return reader;
}

ReaderThread::~ReaderThread() {
  const std::uint64_t one = 1;
  std::ignore = ::write(m_stop.get(), &one, sizeof one);
  m_thread.join();
}

void ReaderThread::run() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
  std::vector<pollfd> polled{{m_stop.get(), POLLIN, 0}};
  for (const int fd : m_fds) {
    polled.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (m_on_failure) {
        m_on_failure(errno_error("poll", errno));
      }
      return;
    }
    if (polled[0].revents != 0) {
      return;
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].fd >= 0 && polled[i].revents != 0 && !m_on_readable(i - 1)) {
        return;
      }
    }
  }
}

}  // namespace lib
