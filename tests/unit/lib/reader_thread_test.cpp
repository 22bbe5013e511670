#include "lib/reader_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : ends) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  void close_write() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  std::array<int, 2> ends{-1, -1};
};

TEST(ReaderThread, reads_each_readable_descriptor_until_its_handler_is_done) {
  Pipe first;
  Pipe second;
  std::mutex mutex;
  std::string read_bytes;
  std::atomic<bool> ended = false;
  auto reader =
      lib::ReaderThread::start({first.ends[0], -1, second.ends[0]}, [&](std::size_t index) {
        char c = 0;
        const int fd = index == 0 ? first.ends[0] : second.ends[0];
        EXPECT_NE(index, 1U);  // a negative descriptor is never waited for
        if (::read(fd, &c, 1) != 1) {
          ended = true;
          return false;  // the end of the second pipe ends the thread
        }
        std::lock_guard lock(mutex);
        read_bytes += c;
        return true;
      });
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(::write(first.ends[1], "a", 1), 1);
  ASSERT_EQ(::write(second.ends[1], "b", 1), 1);
  second.close_write();
  for (int i = 0; i < 500 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  std::lock_guard lock(mutex);
  EXPECT_EQ(read_bytes.size(), 2U);
}

TEST(ReaderThread, a_thread_waiting_on_a_quiet_descriptor_stops_when_destroyed) {
  Pipe quiet;
  auto reader = lib::ReaderThread::start({quiet.ends[0]}, [](std::size_t) { return true; });
  ASSERT_TRUE(reader);
  reader->reset();  // returns: the thread was woken and joined
  SUCCEED();
}

}  // namespace
