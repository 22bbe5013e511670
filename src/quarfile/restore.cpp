#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/safe_path.hpp"
#include "quarfile/owner.hpp"
#include "quarfile/quarfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quarfile {

namespace sp = lib::safe_path;

namespace {

constexpr const char* k_restore_failed = "File restore failed";

// Where a restore writes: the new file's parent, opened without following planted links.
struct Target {
  const sp::Parent& parent;
  const std::string& path;

  int dir() const { return parent.dir.fd.get(); }
  const char* name() const { return parent.name.c_str(); }
};

// Reads the record file beside the quarantined file `quar_path`. The record says where root will
// write and whose file it becomes, so one that another account could have written is refused.
lib::Status read_record(const std::string& quar_path, Info& info) {
  const std::string path = quar_path + ".restoreinfo";
  const sp::Parent parent = sp::open_parent(path);
  struct stat st {};
  if (!parent) {
    return lib::Error(parent.dir.error);
  }
  if (::fstatat(parent.dir.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::errno_error("stat " + path, errno);
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return lib::Error("open " + path + ": record file owned by uid " + std::to_string(st.st_uid) +
                      " not trusted");
  }
  lib::Fd fd(::openat(parent.dir.fd.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  std::string text;
  TRY(lib::read_chunks(fd.get(), path, [&text](std::string_view piece) {
    text.append(piece);
    return lib::Status::ok();
  }));
  return decode_record(text, info);
}

lib::Status copy_contents(int from, int to, const std::string& path) {
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return lib::errno_error("read " + path, errno);
    }
    if (n == 0) {
      return lib::Status::ok();
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) {
        return lib::errno_error("write " + path, errno);
      }
      done += w > 0 ? w : 0;
    }
  }
}

// The recorded owner and mode, each skipped when not recorded and ignored when it fails. The
// owner comes first: a change of owner clears the set-user-ID and set-group-ID bits.
void apply_recorded(const Info& info, int fd) {
  if (!info.User.empty() && !info.Group.empty()) {
    const auto uid = uid_of(info.User);
    const auto gid = gid_of(info.Group);
    if (uid && gid) {
      std::ignore = ::fchown(fd, *uid, *gid);
    }
  }
  if (const auto mode = parse_perm(info.Perm)) {
    std::ignore = ::fchmod(fd, *mode);
  }
}

void apply_recorded_to_link(const Info& info, const Target& target) {
  if (!info.User.empty() && !info.Group.empty()) {
    const auto uid = uid_of(info.User);
    const auto gid = gid_of(info.Group);
    if (uid && gid) {
      std::ignore = ::fchownat(target.dir(), target.name(), *uid, *gid, AT_SYMLINK_NOFOLLOW);
    }
  }
}

// A regular file: contents into a file created exclusively, then owner, mode and times as an
// archive copy keeps them, then the recorded owner and mode.
lib::Status copy_file(const Info& info, const sp::Parent& source, const struct stat& st,
                      const Target& target) {
  lib::Fd from(::openat(source.dir.fd.get(), source.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!from || ::fstat(from.get(), &opened) != 0) {
    return lib::errno_error("open " + info.QuarPath, errno);
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return lib::Error("open " + info.QuarPath + ": file changed while opened");
  }
  lib::Fd to(::openat(target.dir(), target.name(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) {
    return lib::errno_error("open " + target.path, errno);
  }
  if (lib::Status copied = copy_contents(from.get(), to.get(), info.QuarPath); !copied) {
    ::unlinkat(target.dir(), target.name(), 0);  // no half-written file is left behind
    return copied;
  }
  std::ignore = ::fchown(to.get(), opened.st_uid, opened.st_gid);  // as root only
  std::ignore = ::fchmod(to.get(), opened.st_mode & 07777U);
  apply_recorded(info, to.get());
  const std::array<timespec, 2> times = {opened.st_atim, opened.st_mtim};
  std::ignore = ::futimens(to.get(), times.data());
  return lib::Status::ok();
}

// A symbolic link is restored as a link; it is never followed, and has no mode of its own.
lib::Status copy_link(const Info& info, const sp::Parent& source, const struct stat& st,
                      const Target& target) {
  std::array<char, 4096> text{};
  ssize_t n = ::readlinkat(source.dir.fd.get(), source.name.c_str(), text.data(), text.size() - 1);
  if (n < 0) {
    return lib::errno_error("readlink " + info.QuarPath, errno);
  }
  text.at(static_cast<std::size_t>(n)) = '\0';
  if (::symlinkat(text.data(), target.dir(), target.name()) != 0) {
    return lib::errno_error("symlink " + target.path, errno);
  }
  std::ignore = ::fchownat(target.dir(), target.name(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  apply_recorded_to_link(info, target);
  const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
  std::ignore = ::utimensat(target.dir(), target.name(), times.data(), AT_SYMLINK_NOFOLLOW);
  return lib::Status::ok();
}

lib::Status copy_back(const Info& info, const Target& target) {
  const sp::Parent source = sp::open_parent(info.QuarPath);
  struct stat st {};
  if (!source) {
    return lib::Error(source.dir.error);
  }
  if (::fstatat(source.dir.fd.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::errno_error("stat " + info.QuarPath, errno);
  }
  if (S_ISREG(st.st_mode)) {
    return copy_file(info, source, st, target);
  }
  if (S_ISLNK(st.st_mode)) {
    return copy_link(info, source, st, target);
  }
  return lib::Error("copy " + info.QuarPath + ": not a regular file or symbolic link");
}

}  // namespace

lib::Status RestoreQuarFile(Info& info, const std::string& quar_path) {
  if (lib::Status read = read_record(quar_path, info); !read) {
    LOG_DEBUG(read.error());
    return read;
  }

  // The target's parent, opened without following a link an account could have planted there.
  const sp::Parent parent = sp::open_parent(info.FilePath);
  if (parent.dir.refused) {
    LOG_ERROR(parent.dir.error);
    return lib::Error(parent.dir.error);
  }
  struct stat st {};
  if (parent &&
      ::fstatat(parent.dir.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return lib::Error(info.FilePath + " already exists\n");
  }
  if (!parent) {
    LOG_DEBUG(parent.dir.error);
    return lib::Error(k_restore_failed);
  }

  const Target target{parent, info.FilePath};
  if (lib::Status copied = copy_back(info, target); !copied) {
    LOG_DEBUG(copied.error());
  }
  if (::fstatat(parent.dir.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::Error(k_restore_failed);
  }
  return lib::Status::ok();
}

}  // namespace quarfile
