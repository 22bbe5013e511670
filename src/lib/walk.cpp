#include "lib/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace lib {

namespace {

struct OpenDirectory {
  DIR* stream;
  std::string path;
};

std::string join(const std::string& directory, const char* name) {
  return (!directory.empty() && directory.back() == '/') ? directory + name
                                                         : directory + "/" + name;
}

}  // namespace

void walk_regular_files(const std::string& start, std::int64_t max_size,
                        const std::function<void(const std::string&)>& visit) {
  walk_regular_files(
      start, [max_size](const struct stat& st) { return st.st_size <= max_size; }, visit);
}

void walk_regular_files(const std::string& start, const FileSelector& select,
                        const std::function<void(const std::string&)>& visit) {
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0) {
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (select(st)) {
      visit(start);
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    return;
  }
  int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* root = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (root == nullptr) {
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  // Depth first, one open stream per level, so a directory that is swapped for a link while we
  // walk is never entered: every level is opened relative to its parent without following links.
  std::vector<OpenDirectory> stack{{root, start}};
  while (!stack.empty()) {
    OpenDirectory& top = stack.back();
    const dirent* entry = ::readdir(top.stream);
    if (entry == nullptr) {
      ::closedir(top.stream);
      stack.pop_back();
      continue;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    const int parent = ::dirfd(top.stream);
    if (entry->d_type == DT_LNK) {
      continue;
    }
    if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::string path = join(top.path, entry->d_name);
    if (S_ISREG(st.st_mode)) {
      if (select(st)) {
        visit(path);
      }
    } else if (S_ISDIR(st.st_mode)) {
      int child = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* stream = child >= 0 ? ::fdopendir(child) : nullptr;
      if (stream != nullptr) {
        stack.push_back({stream, std::move(path)});
      } else if (child >= 0) {
        ::close(child);
      }
    }
  }
}

}  // namespace lib
