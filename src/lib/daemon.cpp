/*
 * Turns signals into readable bytes and runs a loop that waits on them, one input descriptor and a
 * clock. Installing a watch opens a non-blocking pipe, publishes its write end in a process-wide
 * variable and points the signals at a handler that writes there. The loop polls the read end
 * beside the input and asks the watch for a signal before each wait, so a step under way finishes
 * before the loop ends.
 */
#include "lib/daemon.hpp"

#include <poll.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

namespace lib {

namespace {

// [Start of variables touched by the signal handler]
volatile std::sig_atomic_t g_signal_pipe = -1;
// [End of variables touched by the signal handler]

extern "C" void note_signal(int signal_number) {
  // The interrupted code may be about to read errno, which the write below can change.
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  std::ignore = ::write(g_signal_pipe, &byte, 1);  // A full pipe already holds a signal.
  errno = saved_errno;
}

}  // namespace

Result<SignalWatch> SignalWatch::install(std::initializer_list<int> signals) {
  // The global doubles as the mark of a live watch: -1 means none.
  if (g_signal_pipe >= 0) {
    return Error("signal watch: one is already installed");
  }
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return errno_error("signal watch: pipe", errno);
  }
  Fd read_end(fds[0]);
  // Set before the first handler goes in, so a signal arriving at once already finds the pipe.
  g_signal_pipe = fds[1];
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::vector<Disposition> previous;
  for (int signal_number : signals) {
    Disposition saved{signal_number, {}};
    ::sigaction(signal_number, &action, &saved.action);
    previous.push_back(saved);
  }
  return SignalWatch(std::move(read_end), std::move(previous));
}

SignalWatch::SignalWatch(SignalWatch&& other) noexcept
    : m_read(std::move(other.m_read)),
      m_previous(std::move(other.m_previous)),
      m_first(other.m_first),
      m_owner(std::exchange(other.m_owner, false)) {}

// The old dispositions come back before the write end is closed, so the handler is not left
// pointing at a closed descriptor. A moved-from watch skips all this.
SignalWatch::~SignalWatch() {
  if (!m_owner) {
    return;
  }
  for (const Disposition& saved : m_previous) {
    ::sigaction(saved.signal_number, &saved.action, nullptr);
  }
  const int write_end = g_signal_pipe;
  g_signal_pipe = -1;
  ::close(write_end);
}

std::optional<int> SignalWatch::received() {
  // Once set, the value is kept, so another loop run on the same watch ends at once.
  if (!m_first) {
    unsigned char byte = 0;
    if (::read(m_read.get(), &byte, 1) == 1) {
      m_first = byte;
    }
  }
  return m_first;
}

Result<LoopEnd> run_loop(SignalWatch& signals, const LoopSteps& steps) {
  using Clock = std::chrono::steady_clock;
  const bool ticking = steps.tick.count() > 0;
  Clock::time_point next_tick = Clock::now() + steps.tick;
  for (;;) {
    if (auto signal_number = signals.received()) {
      return LoopEnd{signal_number};
    }
    int timeout = -1;  // without a tick: wait for input or a signal
    if (ticking) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    std::array<pollfd, 2> fds{{{signals.fd(), POLLIN, 0}, {steps.fd, POLLIN, 0}}};
    // With no input descriptor only the pipe is polled, and the second entry's revents stays 0.
    const nfds_t count = steps.fd >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("poll", errno);
    }
    if (fds[0].revents != 0) {
      continue;  // the signal is taken at the top of the loop
    }
    Flow flow = Flow::keep_going;
    // A hang-up or error sets revents too, so the step must also cope with end of input.
    if (fds[1].revents != 0 && steps.on_readable) {
      flow = steps.on_readable();
    }
    if (flow == Flow::keep_going && ticking && Clock::now() >= next_tick) {
      // Counted from now, not from the missed time: with a 1 s tick and a step that took 3 s, one
      // tick runs, not three.
      next_tick = Clock::now() + steps.tick;
      flow = steps.on_tick ? steps.on_tick() : Flow::keep_going;
    }
    if (flow == Flow::stop) {
      return LoopEnd{};
    }
  }
}

}  // namespace lib
