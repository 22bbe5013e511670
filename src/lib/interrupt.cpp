/*
 * Records the first SIGINT, SIGTERM or SIGHUP and passes SIGTERM on to the registered child
 * processes, through atomics that the handler and ordinary code share.
 */
#include "lib/interrupt.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace lib::interrupt {

namespace {

// [Start of variables shared with the signal handler: lock-free atomics only]
std::atomic<int> g_signal{0};
std::array<std::atomic<pid_t>, 64> g_children{};
// [End of variables shared with the signal handler]

void on_signal(int signal) {
  int expected = 0;
  // The exchange succeeds only while the value is 0, so a second signal never replaces the first.
  g_signal.compare_exchange_strong(expected, signal);
  for (auto& child : g_children) {
    const pid_t pid = child.load();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
    }
  }
}

}  // namespace

void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

bool requested() {
  return g_signal.load() != 0;
}

int signal_number() {
  return g_signal.load();
}

void add_child(pid_t pid) {
  for (auto& child : g_children) {
    pid_t empty = 0;
    if (child.compare_exchange_strong(empty, pid)) {
      break;
    }
  }
  // The check comes after the pid is stored: a signal arriving between the two finds the child in
  // the table, and one arriving earlier is seen here.
  if (requested()) {
    ::kill(pid, SIGTERM);
  }
}

void remove_child(pid_t pid) {
  for (auto& child : g_children) {
    pid_t expected = pid;
    if (child.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

}  // namespace lib::interrupt
