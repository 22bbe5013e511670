#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace lib {

// A thread that reads descriptors as soon as they are readable, at the normal priority whatever
// the process's (a daemon that works at the lowest one must still drain a kernel queue or a
// pipe before it fills), until it is stopped or its handler says it is done.
class ReaderThread {
 public:
  // Calls `on_readable(i)` from the thread whenever `fds[i]` is readable or hung up (negative
  // descriptors are passed over); false from it ends the thread. A failure to wait for them ends
  // it too, after `on_failure`.
  static Result<std::unique_ptr<ReaderThread>> start(
      std::vector<int> fds, std::function<bool(std::size_t)> on_readable,
      std::function<void(const Error&)> on_failure = {});

  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread();  // stops the thread and waits for it

 private:
  ReaderThread() = default;
  void run();

  std::vector<int> m_fds;
  std::function<bool(std::size_t)> m_on_readable;
  std::function<void(const Error&)> m_on_failure;
  Fd m_stop;  // an eventfd written to stop the thread
  std::thread m_thread;
};

}  // namespace lib
