#include "lib/progress.hpp"

#include <gtest/gtest.h>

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
