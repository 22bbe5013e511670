#include "lib/walk.hpp"

#include "lib/log.hpp"
#include "lib/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace lib {

namespace {

std::string join(const std::string& directory, const char* name) {
  return (!directory.empty() && directory.back() == '/') ? directory + name
                                                         : directory + "/" + name;
}

// One directory of the walk. While open, its entries come from its stream; a level that was
// closed to stay within the descriptor cap keeps its remaining names in memory and is opened
// again through ".." of its child, checked to be the same directory, when the walk returns to it.
struct Level {
  DIR* stream = nullptr;
  std::optional<std::vector<std::string>> pending;  // set once the level was closed
  std::size_t next_pending = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

class Walker {
 public:
  Walker(const std::function<bool(const struct stat&)>& select,
         const std::function<void(const std::string&)>& visit, std::size_t max_open,
         const DirectorySkip& skip)
      : m_select(select), m_visit(visit), m_skip(skip), m_max_open(max_open < 2 ? 2 : max_open) {}

  ~Walker() {
    for (auto& level : m_stack) {
      close(level);
    }
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run(const std::string& start) {
    struct stat st {};
    if (::lstat(start.c_str(), &st) != 0) {
      LOG_WARN("Cannot scan ", start, ": ", std::strerror(errno));
      return;
    }
    if (S_ISREG(st.st_mode)) {
      if (m_select(st)) {
        m_visit(start);
      }
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      return;
    }
    const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!push(fd, start)) {
      return;
    }
    // Depth first; every level is opened relative to its parent without following links, so a
    // directory swapped for a link while we walk is never entered.
    while (!m_stack.empty()) {
      std::optional<std::string> name = next_name(m_stack.back());
      if (!name) {
        pop();
        continue;
      }
      visit_entry(*name);
    }
  }

 private:
  // Takes the directory open as `fd` (or the failed open's errno) as the new deepest level.
  bool push(int fd, std::string path) {
    DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
    struct stat st {};
    if (stream == nullptr || ::fstat(::dirfd(stream), &st) != 0) {
      LOG_WARN("Cannot read directory ", path, ": ", std::strerror(errno));
      if (stream != nullptr) {
        ::closedir(stream);
      } else if (fd >= 0) {
        ::close(fd);
      }
      return false;
    }
    m_stack.push_back(Level{stream, std::nullopt, 0, st.st_dev, st.st_ino, std::move(path)});
    ++m_open;
    stay_within_cap();
    return true;
  }

  // Closes the shallowest open level above the top one while too many are open.
  void stay_within_cap() {
    for (std::size_t i = 0; m_open > m_max_open && i + 1 < m_stack.size(); ++i) {
      Level& level = m_stack[i];
      if (level.stream == nullptr) {
        continue;
      }
      std::vector<std::string> rest;
      while (const dirent* entry = ::readdir(level.stream)) {
        rest.emplace_back(entry->d_name);
      }
      if (level.pending) {
        rest.insert(rest.begin(), level.pending->begin() + level.next_pending,
                    level.pending->end());
      }
      level.pending = std::move(rest);
      level.next_pending = 0;
      close(level);
    }
  }

  void close(Level& level) {
    if (level.stream != nullptr) {
      ::closedir(level.stream);
      level.stream = nullptr;
      --m_open;
    }
  }

  // Leaves the deepest level; its parent is opened again when it was closed.
  void pop() {
    Level& top = m_stack.back();
    if (m_stack.size() >= 2 && m_stack[m_stack.size() - 2].stream == nullptr) {
      Level& parent = m_stack[m_stack.size() - 2];
      if (top.stream != nullptr) {
        reopen(parent, ::dirfd(top.stream));
      } else {
        // The child was lost itself, so nothing leads back to its parent.
        LOG_WARN("Cannot read directory ", parent.path, ": moved while it was scanned");
        parent.pending.emplace();
      }
    }
    close(top);
    m_stack.pop_back();
  }

  void reopen(Level& parent, int child_fd) {
    const int fd = ::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      // The directory was moved while we were below it: the names left in it are not ours.
      LOG_WARN("Cannot read directory ", parent.path, ": moved while it was scanned");
      if (fd >= 0) {
        ::close(fd);
      }
      parent.pending.emplace();
      parent.next_pending = 0;
      return;
    }
    parent.stream = ::fdopendir(fd);
    if (parent.stream == nullptr) {
      ::close(fd);
      return;
    }
    ++m_open;
  }

  std::optional<std::string> next_name(Level& level) {
    for (;;) {
      std::string name;
      if (level.pending) {
        if (level.stream == nullptr || level.next_pending >= level.pending->size()) {
          return std::nullopt;
        }
        name = (*level.pending)[level.next_pending++];
      } else {
        const dirent* entry = ::readdir(level.stream);
        if (entry == nullptr) {
          return std::nullopt;
        }
        if (entry->d_type == DT_LNK) {
          continue;
        }
        name = entry->d_name;
      }
      if (name != "." && name != "..") {
        return name;
      }
    }
  }

  void visit_entry(const std::string& name) {
    Level& top = m_stack.back();
    const int parent = ::dirfd(top.stream);
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }
    std::string path = join(top.path, name.c_str());
    if (S_ISREG(st.st_mode)) {
      if (m_select(st)) {
        m_visit(path);
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (m_skip && m_skip(path, st)) {
        LOG_DEBUG("Not entering ", path);
        return;
      }
      push(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
           std::move(path));
    }
  }

  const std::function<bool(const struct stat&)>& m_select;
  const std::function<void(const std::string&)>& m_visit;
  const DirectorySkip& m_skip;
  std::size_t m_max_open;
  std::size_t m_open = 0;
  std::vector<Level> m_stack;
};

}  // namespace

void walk_files(const std::string& start, const std::function<bool(const struct stat&)>& select,
                const std::function<void(const std::string&)>& visit, std::size_t max_open,
                const DirectorySkip& skip) {
  Walker walker(select, visit, max_open, skip);
  walker.run(start);
}

void walk_regular_files(const std::string& start, std::int64_t max_size,
                        const std::function<void(const std::string&)>& visit,
                        const DirectorySkip& skip) {
  walk_files(
      start, [max_size](const struct stat& st) { return st.st_size <= max_size; }, visit,
      k_walk_open_directories, skip);
}

void walk_regular_files(const std::string& start, const FileSelector& select,
                        const std::function<void(const std::string&)>& visit,
                        const DirectorySkip& skip) {
  walk_files(start, select, visit, k_walk_open_directories, skip);
}

}  // namespace lib
