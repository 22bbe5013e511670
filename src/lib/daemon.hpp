#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace lib {

// The main loop of a long-running command (the WAF collector, the file monitor): it waits on one
// descriptor and a clock tick, and stops when one of a set of signals arrives.
//
// Signals are caught by a handler that only writes the signal's number into a pipe (the
// self-pipe), so they reach the loop as readable data whatever thread the kernel delivers them
// to: the configuration reload task runs beside every command and does not block signals. The
// loop then stops between two steps of the command's own work, where its state is whole.

// The signals that ask a daemon to stop.
inline constexpr std::initializer_list<int> k_stop_signals = {SIGINT, SIGTERM, SIGHUP};

// Catches `signals` for as long as it lives; the dispositions before it come back after it. One
// watch at a time per process.
class SignalWatch {
 public:
  static Result<SignalWatch> install(std::initializer_list<int> signals);

  SignalWatch(SignalWatch&& other) noexcept;
  SignalWatch& operator=(SignalWatch&&) = delete;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  // Readable when a signal has arrived.
  int fd() const { return m_read.get(); }

  // The first signal received, without waiting; it stays received.
  std::optional<int> received();

 private:
  struct Disposition {
    int signal_number;
    struct sigaction action;
  };
  SignalWatch(Fd read_end, std::vector<Disposition> previous)
      : m_read(std::move(read_end)), m_previous(std::move(previous)) {}
  Fd m_read;
  std::vector<Disposition> m_previous;  // restored when the watch ends
  std::optional<int> m_first;
  bool m_owner = true;
};

// What a step of the loop asks for.
enum class Flow { keep_going, stop };

// How a loop ended.
struct LoopEnd {
  std::optional<int> signal;  // the signal that stopped it; empty when a step asked to stop
};

struct LoopSteps {
  int fd = -1;                        // watched for input; -1 for none
  std::function<Flow()> on_readable;  // runs when `fd` is readable
  std::chrono::milliseconds tick{0};  // 0: no tick
  std::function<Flow()> on_tick;      // runs every `tick`, whatever else happens
};

// Runs `steps` until a signal of `signals` arrives or a step returns Flow::stop. A failing wait
// is returned as an error.
Result<LoopEnd> run_loop(SignalWatch& signals, const LoopSteps& steps);

}  // namespace lib
