#include "lib/ownership.hpp"

#include "lib/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lib {

namespace {

// Sets owner and mode through `fd` where they differ.
Status apply(int fd, const std::string& name, uid_t uid, gid_t gid, unsigned mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errno_error("stat " + name, errno);
  }
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
    return errno_error("chown " + name, errno);
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return errno_error("chmod " + name, errno);
  }
  return {};
}

// The regular file `name` in `dir`, opened without following a link or waiting on a FIFO; empty
// (errno set) for anything else and for a file with more than one name.
Fd open_single_file(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    errno = EINVAL;
    return Fd();
  }
  return fd;
}

}  // namespace

Status hand_over_directory(const std::string& path, uid_t uid, gid_t gid, unsigned mode,
                           std::initializer_list<std::string_view> names) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    return errno_error("open " + path, errno);
  }
  TRY(apply(dir.get(), path, uid, gid, mode));
  for (std::string_view name : names) {
    const std::string entry(name);
    Fd file = open_single_file(dir.get(), entry.c_str());
    if (!file) {
      continue;  // missing, or not a file that may be given away
    }
    struct stat st {};
    if (::fstat(file.get(), &st) == 0) {
      TRY(apply(file.get(), path + "/" + entry, uid, gid, st.st_mode & 07777));
    }
  }
  return {};
}

Status set_owner_and_mode(const std::string& path, uid_t uid, gid_t gid, unsigned mode) {
  Fd file = open_single_file(AT_FDCWD, path.c_str());
  if (!file) {
    return errno_error("open " + path, errno);
  }
  return apply(file.get(), path, uid, gid, mode);
}

}  // namespace lib
