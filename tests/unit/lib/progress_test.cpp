#include "lib/progress.hpp"

#include "support/terminal.hpp"

#include "lib/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

TEST(ProgressLine, shows_done_of_total_the_rate_and_the_time_left) {
  const struct {
    std::int64_t done;
    std::int64_t total;
    double seconds;
    const char* line;
  } cases[] = {
      {0, 5000, 3.0, "ClamAV: 0 of 5000 files, -- files/s, -- left"},
      {1000, 5000, 2.0, "ClamAV: 1000 of 5000 files, 500 files/s, 0:08 left"},
      {10, 36010, 1.0, "ClamAV: 10 of 36010 files, 10 files/s, 1:00:00 left"},
      {5000, 5000, 4.0, "ClamAV: 5000 of 5000 files, 1250 files/s, 0:00 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lib::ProgressLine::format("ClamAV", c.done, c.total, c.seconds), c.line);
  }
}

// Workers count from several threads for longer than the redraw interval while the redraw thread
// draws and the workers log entries: the count is exact, every entry is written whole above the
// line and the line drawn again below it, and the line is erased at the end.
TEST(ProgressLine, counts_from_many_threads_while_redrawing_between_log_entries) {
  constexpr int k_workers = 4;
  constexpr int k_files = 150;
  test::Terminal terminal;
  ASSERT_GE(terminal.fd(), 0);
  lib::log::set_output_fd(terminal.fd());
  {
    lib::ProgressLine progress;
    progress.start("Files", k_workers * k_files);
    std::vector<std::thread> workers;
    for (int w = 0; w < k_workers; ++w) {
      workers.emplace_back([&progress, w] {
        for (int i = 0; i < k_files; ++i) {
          progress.advance();
          if (i % 50 == 0) {
            lib::log::write(lib::log::Level::info,
                            "worker " + std::to_string(w) + " at " + std::to_string(i));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
  }
  lib::log::set_output_fd(STDERR_FILENO);
  const std::string shown = terminal.shown();

  EXPECT_NE(shown.find("Files: 600 of 600 files"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
  for (int w = 0; w < k_workers; ++w) {
    for (int i = 0; i < k_files; i += 50) {
      const std::string entry = "worker " + std::to_string(w) + " at " + std::to_string(i);
      const std::size_t at = shown.find(entry);
      ASSERT_NE(at, std::string::npos) << entry;
      const std::size_t end = shown.find(" \n", at);
      ASSERT_NE(end, std::string::npos) << entry;
      // The line is erased before the entry and drawn again after it.
      const std::size_t erased = shown.rfind("\r\x1b[K\x1b[36mINFO", at);
      const std::size_t previous = shown.rfind('\n', at);
      ASSERT_NE(erased, std::string::npos) << entry;
      EXPECT_TRUE(previous == std::string::npos || erased > previous) << entry;
      EXPECT_EQ(shown.compare(end + 2, 6, "Files:"), 0) << entry;
    }
  }
}
