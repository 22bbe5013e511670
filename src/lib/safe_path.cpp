#include "lib/safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace lib::safe_path {

namespace {

// As the kernel's own limit on links met in one lookup.
constexpr int k_max_links = 40;

// Directories a walk keeps open to step back through ".." in a followed link's target; the ones
// above are closed, so that a path of any depth can be walked.
constexpr std::size_t k_kept_directories = 64;

// Empty pieces are dropped, so "//a///b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      parts.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

std::string text_of(const std::vector<std::string>& parts, bool rooted) {
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Directory failed(int errnum, std::string error, bool refused = false) {
  Directory dir;
  dir.errnum = errnum;
  dir.error = std::move(error);
  dir.refused = refused;
  return dir;
}

Fd open_root() {
  return Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The walk from "/" down a path, keeping every directory opened so far, so that ".." (in a
// followed link's target) steps back along the directories actually walked.
class Walk {
 public:
  // m_walked names the directories above "/" in m_stack, so it stays one entry shorter. The link
  // count is not reset here; open_directory uses a new Walk for each path.
  Directory run(const std::string& path) {
    m_pending.clear();
    for (auto& part : split(path)) {
      m_pending.push_back(std::move(part));
    }
    m_stack.clear();
    m_stack.push_back(open_root());
    if (!m_stack.back()) {
      return failed(errno, "open /: " + std::string(std::strerror(errno)));
    }
    while (!m_pending.empty()) {
      std::string part = std::move(m_pending.front());
      m_pending.pop_front();
      if (part == ".") {
        continue;
      }
      if (part == "..") {
        // At "/" there is nothing to step back to, and ".." stays there as it does in the kernel.
        if (m_stack.size() > 1) {
          m_stack.pop_back();
          m_walked.pop_back();
        }
        // This slot was emptied by step when the walk went deeper than k_kept_directories, so
        // there is no descriptor left to continue from.
        if (!m_stack.back()) {
          return failed(ELOOP, "open " + text_of(m_walked, true) + ": " + std::strerror(ELOOP));
        }
        continue;
      }
      // An errnum of 0 means go on: step either entered a directory or queued a link's target.
      if (Directory stop = step(part); stop.errnum != 0) {
        return stop;
      }
    }
    Directory dir;
    dir.fd = std::move(m_stack.back());
    return dir;
  }

 private:
  // Opens `part` below the current directory, or follows it when it is a trusted link.
  Directory step(const std::string& part) {
    const int here = m_stack.back().get();
    Fd next(::openat(here, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      m_stack.push_back(std::move(next));
      m_walked.push_back(part);
      if (m_stack.size() > k_kept_directories) {
        // Closes the one directory that just fell out of the kept range. With 65 entries this is
        // index 0, the root; the slot itself stays, so depth and names still match.
        m_stack[m_stack.size() - k_kept_directories - 1] = Fd();
      }
      return {};
    }
    const int open_errno = errno;
    // Named only off the common path: every scanned file's walk passes here.
    const std::string shown = text_of(m_walked, true) + (m_walked.empty() ? "" : "/") + part;
    struct stat link {};
    // With these flags a link is reported as ENOTDIR or ELOOP, but a plain file gives ENOTDIR too,
    // so fstatat decides whether it really is a link.
    if ((open_errno != ELOOP && open_errno != ENOTDIR) ||
        ::fstatat(here, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      return failed(open_errno, "open " + shown + ": " + std::strerror(open_errno));
    }
    struct stat holder {};
    // Owner and mode are read from the open descriptor, so they belong to the very directory the
    // link was looked up in.
    if (::fstat(here, &holder) != 0) {
      return failed(errno, "stat " + text_of(m_walked, true) + ": " + std::strerror(errno));
    }
    if (!trusted_link(link.st_uid, holder.st_uid, holder.st_mode)) {
      return failed(ELOOP,
                    "open " + shown + ": symbolic link owned by uid " +
                        std::to_string(link.st_uid) + " in a directory owned by uid " +
                        std::to_string(holder.st_uid) + " not followed",
                    true);
    }
    // Bounds link loops, since each followed link can queue further links.
    if (++m_links > k_max_links) {
      return failed(ELOOP, "open " + shown + ": " + std::strerror(ELOOP));
    }
    std::array<char, 4096> target{};
    ssize_t n = ::readlinkat(here, part.c_str(), target.data(), target.size());
    // readlinkat cuts off silently, so a completely filled buffer may hold a truncated target and
    // counts as too long.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      const int e = n < 0 ? errno : ENAMETOOLONG;
      return failed(e, "readlink " + shown + ": " + std::strerror(e));
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    auto parts = split(text);
    // The target comes before what remains: with "x" pending, a link to "a/b" leaves "a", "b",
    // "x". Its components then pass the same checks as any others.
    m_pending.insert(m_pending.begin(), parts.begin(), parts.end());
    if (text.starts_with('/')) {
      // An absolute target restarts from "/". The root slot may have been closed on a deep walk,
      // so it is reopened if empty.
      m_stack.resize(1);
      m_walked.clear();
      if (!m_stack.back()) {
        m_stack.back() = open_root();
      }
    }
    return {};
  }

  std::deque<std::string> m_pending;
  std::vector<Fd> m_stack;
  std::vector<std::string> m_walked;
  int m_links = 0;
};

}  // namespace

std::string clean(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string> out;
  for (auto& part : split(path)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // A leading ".." of a relative path must stay, as nothing precedes it: "../a/../b" becomes
      // "../b", while "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(std::move(part));
  }
  return text_of(out, rooted);
}

std::string absolute(std::string_view path) {
  if (path.starts_with('/')) {
    return clean(path);
  }
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return clean(path);
  }
  return clean(std::string(cwd.data()) + "/" + std::string(path));
}

std::string listed_path(const std::string& path) {
  return path.starts_with('/') ? path : anchored(path);
}

std::string anchored(std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return {};
    }
    full = cwd.data();
  }
  std::string out;
  // An absolute path leaves full empty; the doubled slash this gives is dropped with the other
  // empty parts.
  const std::string whole = full + "/" + std::string(path);
  std::size_t at = 0;
  while (at < whole.size()) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) {
      end = whole.size();
    }
    const std::string_view part(whole.data() + at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string base_name(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // Stops at one character so that "//" still ends as "/"; "/a/b//" becomes "/a/b" and yields "b".
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return clean(name);
  }
  return clean(std::string(dir) + "/" + std::string(name));
}

namespace {

// The regular file `name` of the directory `dir`, as open_regular_file opens it.
Fd open_regular_in(const Directory& dir, const std::string& name) {
  if (!dir) {
    errno = dir.errnum;
    return Fd();
  }
  Fd fd(::openat(dir.fd.get(), name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Fd();
  }
  return fd;
}

}  // namespace

Fd open_regular_file(const std::string& path) {
  const Parent parent = open_parent(path);
  return open_regular_in(parent.dir, parent.name);
}

Fd FileOpener::open(const std::string& path) {
  const std::string full = absolute(path);
  const auto slash = full.rfind('/');
  const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  if (!m_parent.fd || dir != m_dir) {
    m_dir = dir;
    m_parent = open_directory(dir);
  }
  return open_regular_in(m_parent, slash + 1 < full.size() ? full.substr(slash + 1) : ".");
}

bool trusted_link(unsigned link_uid, unsigned dir_uid, unsigned dir_mode) {
  const unsigned self = ::geteuid();
  const auto trusted = [self](unsigned uid) { return uid == 0 || uid == self; };
  // Any group or world write bit rules the directory out: 0755 passes, 0775 does not, nor does a
  // sticky 1777.
  return trusted(link_uid) && trusted(dir_uid) && (dir_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Directory open_directory(const std::string& path) {
  return Walk().run(absolute(path));
}

Parent open_parent(const std::string& path) {
  const std::string full = absolute(path);
  const auto slash = full.rfind('/');
  Parent parent;
  // The path "/" has no last component: its parent is "/" and its name ".".
  parent.name = slash + 1 < full.size() ? full.substr(slash + 1) : std::string(1, '.');
  // For "/a/b" the slash is at 2, giving directory "/a" and name "b"; for "/b" it is at 0, where
  // the substring would be empty, so "/" is passed.
  parent.dir = open_directory(slash == 0 ? "/" : full.substr(0, slash));
  return parent;
}

}  // namespace lib::safe_path
