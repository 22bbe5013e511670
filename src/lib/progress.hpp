#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lib {

// One updating line at the bottom of the log's terminal for a long run: the step, the items done
// of the total, the items per second and the time left, redrawn a few times a second. When the
// log does not write to a terminal (a redirected or scheduled run) it draws nothing at all.
// Standard output is never touched.
class ProgressLine {
 public:
  ProgressLine();
  // Erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Begins the step `label` over `total` items: the count and the clock start again.
  void start(std::string label, std::int64_t total);

  // Counts `items` more as done; from any thread.
  void advance(std::int64_t items = 1);

  // The line for `done` of `total` items of step `label` after `seconds`, e.g.
  // "ClamAV: 1200 of 5000 files, 340 files/s, 0:11 left"; the rate and time left show as "--"
  // until an item is done.
  static std::string format(std::string_view label, std::int64_t done, std::int64_t total,
                            double seconds);

 private:
  void draw();
  void redraw_until_stopped();

  const bool m_active;
  std::atomic<std::int64_t> m_done{0};
  std::mutex m_mutex;  // guards what follows
  std::string m_label;
  std::int64_t m_total = 0;
  std::chrono::steady_clock::time_point m_started;
  bool m_stop = false;
  std::condition_variable m_wake;
  std::thread m_redraw;
};

}  // namespace lib
