/*
 * Keeps a progress line current on the log's terminal. Worker threads only bump an atomic counter
 * through advance, while a background thread wakes at a fixed interval and draws the label, count,
 * rate and time left. The label, total, start time and stop flag are shared under m_mutex.
 */
#include "lib/progress.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lib {

namespace {

constexpr std::chrono::milliseconds k_redraw_interval{250};

// "1:02:03" or "2:03".
std::string clock_text(std::int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

ProgressLine::ProgressLine() : m_active(log::writes_to_terminal()) {
  if (m_active) {
    // Until start sets a label, draw returns early, so this thread shows nothing at first.
    m_redraw = std::thread([this] { redraw_until_stopped(); });
  }
}

ProgressLine::~ProgressLine() {
  if (!m_active) {
    return;
  }
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between its check
    // of m_stop and its sleep.
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  // The thread must be gone before the line is cleared, or a late redraw could bring it back.
  m_redraw.join();
  draw();  // the final count, however briefly
  log::clear_status_line();
}

void ProgressLine::start(std::string label, std::int64_t total) {
  if (!m_active) {
    return;
  }
  draw();  // the final count of the step before
  {
    std::lock_guard lock(m_mutex);
    m_label = std::move(label);
    m_total = total;
    m_started = std::chrono::steady_clock::now();
    m_done.store(0);
  }
  draw();
}

void ProgressLine::advance(std::int64_t items) {
  m_done.fetch_add(items, std::memory_order_relaxed);
}

std::string ProgressLine::format(std::string_view label, std::int64_t done, std::int64_t total,
                                 double seconds) {
  if (done <= 0 || seconds <= 0) {
    return fmt::format("{}: {} of {} files, -- files/s, -- left", label, done, total);
  }
  const double rate = static_cast<double>(done) / seconds;
  // Adding 0.5 rounds to whole seconds: 100 of 400 files after 10 s is 10 files/s, so 300 / 10
  // gives "0:30". A count beyond the total would go negative and is clamped to 0 below.
  const auto left = static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.5);
  return fmt::format("{}: {} of {} files, {:.0f} files/s, {} left", label, done, total, rate,
                     clock_text(std::max<std::int64_t>(left, 0)));
}

void ProgressLine::draw() {
  std::string text;
  {
    std::lock_guard lock(m_mutex);
    if (m_label.empty()) {
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - m_started;
    text = format(m_label, m_done.load(std::memory_order_relaxed), m_total, took.count());
  }
  log::set_status_line(text);
}

void ProgressLine::redraw_until_stopped() {
  std::unique_lock lock(m_mutex);
  while (!m_wake.wait_for(lock, k_redraw_interval, [this] { return m_stop; })) {
    // draw locks the same non-recursive mutex, so it must be released around the call.
    lock.unlock();
    draw();
    lock.lock();
  }
}

}  // namespace lib
