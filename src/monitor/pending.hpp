#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace monitor {

// The watched directories (one per account, as the directory list gives them), and which of
// them holds a path.
class Roots {
 public:
  explicit Roots(std::vector<std::string> directories);

  // The index of the deepest watched directory that holds `path` (the directory itself
  // included), judged by whole components; none when `path` is under no watched directory.
  std::optional<std::size_t> index_of(std::string_view path) const;

  const std::vector<std::string>& directories() const { return m_directories; }
  std::size_t size() const { return m_directories.size(); }

 private:
  std::vector<std::string> m_directories;                     // without a trailing slash, "/" aside
  std::unordered_map<std::string_view, std::size_t> m_index;  // views into m_directories
};

// A file waiting for its cycle, with the account that wrote it when the watcher knows it.
struct Pending {
  std::string path;
  std::optional<uid_t> writer;
};

// The paths written since they were last scanned. Each is kept once however often it is
// written, in a queue of the watched directory that holds it, so that a cycle can take the
// accounts in turns. The set is bounded: a path past the bound empties it, and the next take
// says that paths were lost, so that the cycle sweeps the watched directories for what changed
// instead. Filled by the watcher's reading thread, emptied by the cycles.
class PendingSet {
 public:
  PendingSet(const Roots& roots, std::size_t bound);
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;

  // A path the watcher reported under one of the roots; its writer replaces a known one.
  void add(std::string path, std::optional<uid_t> writer);

  // A path a sweep found: kept whatever the bound, since the sweep is what replaces the set.
  void add_found(std::string path);

  // Events were lost (the kernel's queue overflowed): the next take says so.
  void lost(std::string why);

  // Why events were lost since the last call, if they were.
  std::optional<std::string> take_lost();

  // At most `most` paths, one of each account's queue in turn, starting after the account the
  // last take ended with.
  std::vector<Pending> take(std::size_t most);

  // Whether nothing waits and nothing was lost since take_lost().
  bool settled() const;

  std::size_t size() const;

 private:
  void insert(std::string path, std::optional<uid_t> writer, bool bounded);

  const Roots& m_roots;
  const std::size_t m_bound;
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::optional<uid_t>> m_writers;  // every pending path
  std::vector<std::deque<const std::string*>> m_queues;  // per root; the keys of m_writers
  std::size_t m_next = 0;                                // the queue the next take starts at
  std::optional<std::string> m_lost;
};

}  // namespace monitor
