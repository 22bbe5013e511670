#include "monitor/pending.hpp"

#include <algorithm>
#include <utility>

namespace monitor {

Roots::Roots(std::vector<std::string> directories) : m_directories(std::move(directories)) {
  for (auto& directory : m_directories) {
    while (directory.size() > 1 && directory.back() == '/') {
      directory.pop_back();
    }
  }
  // Views into the vector, which no longer changes; a directory listed twice keeps its first.
  for (std::size_t i = 0; i < m_directories.size(); ++i) {
    m_index.emplace(m_directories[i], i);
  }
}

std::optional<std::size_t> Roots::index_of(std::string_view path) const {
  // The path itself, then each of its parents, deepest first: one lookup per component.
  std::string_view candidate = path;
  while (!candidate.empty()) {
    if (auto found = m_index.find(candidate); found != m_index.end()) {
      return found->second;
    }
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string_view::npos) {
      break;
    }
    if (slash == 0) {
      candidate = candidate.size() > 1 ? candidate.substr(0, 1) : std::string_view{};
    } else {
      candidate = candidate.substr(0, slash);
    }
  }
  return std::nullopt;
}

PendingSet::PendingSet(const Roots& roots, std::size_t bound)
    : m_roots(roots), m_bound(bound), m_queues(std::max<std::size_t>(roots.size(), 1)) {}

void PendingSet::add(std::string path, std::optional<uid_t> writer) {
  insert(std::move(path), writer, true);
}

void PendingSet::add_found(std::string path) {
  insert(std::move(path), std::nullopt, false);
}

void PendingSet::insert(std::string path, std::optional<uid_t> writer, bool bounded) {
  const std::size_t queue = m_roots.index_of(path).value_or(0);
  std::lock_guard lock(m_mutex);
  if (auto known = m_writers.find(path); known != m_writers.end()) {
    if (writer) {
      known->second = writer;
    }
    return;
  }
  if (bounded && m_writers.size() >= m_bound) {
    // Dropped whole: the sweep that follows finds these paths again by their change times.
    m_writers.clear();
    for (auto& q : m_queues) {
      q.clear();
    }
    m_lost = "more than " + std::to_string(m_bound) + " files were waiting to be scanned";
    return;
  }
  const auto [entry, inserted] = m_writers.emplace(std::move(path), writer);
  m_queues[queue].push_back(&entry->first);
}

void PendingSet::lost(std::string why) {
  std::lock_guard lock(m_mutex);
  m_lost = std::move(why);
}

std::optional<std::string> PendingSet::take_lost() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_lost, std::nullopt);
}

bool PendingSet::settled() const {
  std::lock_guard lock(m_mutex);
  return m_writers.empty() && !m_lost;
}

std::vector<Pending> PendingSet::take(std::size_t most) {
  std::vector<Pending> taken;
  std::lock_guard lock(m_mutex);
  const std::size_t queues = m_queues.size();
  std::size_t empty_in_a_row = 0;
  while (taken.size() < most && empty_in_a_row < queues) {
    auto& queue = m_queues[m_next];
    m_next = (m_next + 1) % queues;
    if (queue.empty()) {
      ++empty_in_a_row;
      continue;
    }
    empty_in_a_row = 0;
    auto entry = m_writers.find(*queue.front());
    queue.pop_front();
    taken.push_back(Pending{entry->first, entry->second});
    m_writers.erase(entry);
  }
  return taken;
}

std::size_t PendingSet::size() const {
  std::lock_guard lock(m_mutex);
  return m_writers.size();
}

}  // namespace monitor
