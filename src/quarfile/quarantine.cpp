#include <stdio.h>

#include "lib/fd.hpp"
#include "lib/log.hpp"
#include "lib/random.hpp"
#include "lib/safe_path.hpp"
#include "quarfile/owner.hpp"
#include "quarfile/quarfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarfile {

namespace sp = lib::safe_path;

namespace {

// Whether `path` has the form of a file's path.
bool names_a_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

// How often a quarantine name is drawn again when the one drawn is taken.
constexpr int k_name_attempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void describe(Info& info, const struct stat& st) {
  info.Size = static_cast<std::int64_t>(st.st_size);
  const Owner owner = owner_of(st);
  info.Perm = owner.perm;
  info.UID = owner.uid;
  info.GID = owner.gid;
  info.User = owner.user;
  info.Group = owner.group;
}

// Moves `source` into the quarantine directory `quarantine` under a fresh name, never replacing
// a file there; sets info.QuarPath.
lib::Status move_in(Info& info, const sp::Parent& source, const std::string& quarantine_dir,
                    const sp::Directory& quarantine) {
  for (int attempt = 1;; ++attempt) {
    info.QuarPath = GenQuarPath(quarantine_dir, info.Name);
    const std::string name = sp::base_name(info.QuarPath);
    int rc = ::renameat2(source.dir.fd.get(), source.name.c_str(), quarantine.fd.get(),
                         name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the name was free when GenQuarPath tested it.
      rc = ::renameat(source.dir.fd.get(), source.name.c_str(), quarantine.fd.get(), name.c_str());
    }
    if (rc == 0) {
      return lib::Status::ok();
    }
    if (errno != EEXIST || attempt == k_name_attempts) {
      return lib::errno_error("rename " + info.FilePath + " " + info.QuarPath, errno);
    }
  }
}

// Mode 0400 for the file now in quarantine; a link has no mode of its own and is left alone.
void make_read_only(int quarantine, const std::string& name, const struct stat& moved) {
  int rc = 0;
  if (S_ISLNK(moved.st_mode)) {
    return;
  }
  if (S_ISREG(moved.st_mode)) {
    lib::Fd fd(::openat(quarantine, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    rc = (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, moved))
             ? ::fchmodat(quarantine, name.c_str(), 0400, 0)  // an unreadable file: not a link
             : ::fchmod(fd.get(), 0400);
  } else {
    rc = ::fchmodat(quarantine, name.c_str(), 0400, 0);
  }
  if (rc != 0) {
    LOG_ERROR(lib::errno_error("chmod " + name, errno));
  }
}

lib::Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return lib::errno_error("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return lib::Status::ok();
}

lib::Status write_record(const Info& info, int quarantine) {
  const std::string name = sp::base_name(info.QuarInfo);
  lib::Fd fd(::openat(quarantine, name.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd || ::fchmod(fd.get(), 0644) != 0) {
    return lib::errno_error("open " + info.QuarInfo, errno);
  }
  return write_all(fd.get(), encode_record(info), info.QuarInfo);
}

}  // namespace

std::string GenQuarPath(const std::string& quarantine_dir, const std::string& file_name) {
  const std::string base = sp::base_name(file_name);
  std::string candidate;
  // Bounded: a quarantine directory that cannot be looked into (not a directory, no search
  // permission) would otherwise make every candidate look taken for ever; the move then reports
  // the real cause.
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    candidate = sp::join(quarantine_dir, base + "." + lib::random_hex(3));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      break;
    }
  }
  return candidate;
}

lib::Status Quarantine(Info& info, const std::string& file_path, const std::string& malware,
                       const std::string& quarantine_dir) {
  LOG_DEBUG("Quarantine file ", file_path, "  malware: ", malware);

  // A path that ends in "/", "." or ".." names a directory, and an empty one the working
  // directory: neither is a file to take away.
  if (!names_a_file(file_path)) {
    LOG_ERROR("Not a file's path, left where it is: ", file_path);
    info.QuarPath = "File Not Found";
    return lib::Error("File Not Found");
  }

  // Look at the file through a parent opened without following planted links.
  const std::string absolute = sp::absolute(file_path);
  const sp::Parent source = sp::open_parent(absolute);
  if (source.dir.refused) {
    LOG_ERROR(source.dir.error);
    info.QuarPath = source.dir.error;
    return lib::Error(source.dir.error);
  }
  struct stat st {};
  if (!source ||
      ::fstatat(source.dir.fd.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG_DEBUG(source ? lib::errno_error("lstat " + absolute, errno).message() : source.dir.error);
    info.QuarPath = "File Not Found";
    return lib::Error("File Not Found");
  }
  if (S_ISDIR(st.st_mode)) {
    const std::string refusal = absolute + ": is a directory, not quarantined";
    LOG_ERROR(refusal);
    info.QuarPath = refusal;
    return lib::Error(refusal);
  }
  info.Malware = malware;
  info.Name = sp::base_name(absolute);
  info.FilePath = absolute;
  describe(info, st);

  // Move it, under a name nothing holds, into a quarantine directory opened the same way.
  const sp::Directory quarantine = sp::open_directory(quarantine_dir);
  lib::Status moved = quarantine ? move_in(info, source, quarantine_dir, quarantine)
                                 : lib::Status(lib::Error(quarantine.error));
  if (!moved) {
    LOG_ERROR(moved.error());
    info.QuarPath = moved.error().message();
    return moved;
  }
  info.QuarInfo = info.QuarPath + ".restoreinfo";

  // The record describes what was moved, even when the name was swapped after the look.
  const std::string name = sp::base_name(info.QuarPath);
  struct stat now {};
  if (::fstatat(quarantine.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!same_file(now, st)) {
      describe(info, now);
    }
    make_read_only(quarantine.fd.get(), name, now);
  }

  lib::Status written = write_record(info, quarantine.fd.get());
  if (!written) {
    LOG_DEBUG(written.error());
  }
  return written;
}

}  // namespace quarfile
