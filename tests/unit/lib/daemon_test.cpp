#include "lib/daemon.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Daemon, SignalStopsTheLoopWhateverThreadReceivesIt) {
  auto signals = lib::SignalWatch::install({SIGUSR1, SIGTERM});
  ASSERT_TRUE(signals);
  EXPECT_FALSE(lib::SignalWatch::install({SIGUSR2}));  // one at a time
  int ticks = 0;
  lib::LoopSteps steps;
  steps.tick = 10ms;
  steps.on_tick = [&] {
    if (++ticks == 3) {
      // From another thread, as the configuration reload task would receive it.
      std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    }
    return lib::Flow::keep_going;
  };
  auto end = lib::run_loop(*signals, steps);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(signals->received(), SIGTERM);  // stays received
}

TEST(Daemon, StepStopsTheLoopAndInputWakesIt) {
  auto signals = lib::SignalWatch::install(lib::k_stop_signals);
  ASSERT_TRUE(signals);
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  lib::LoopSteps steps;
  steps.fd = fds[0];
  steps.on_readable = [&] {
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    return lib::Flow::stop;
  };
  auto end = lib::run_loop(*signals, steps);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->signal);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
