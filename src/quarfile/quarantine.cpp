#include <stdio.h>

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/random.hpp"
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

// Whether `path` has the form of a file's path.
bool names_a_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

// How often a quarantine name is drawn again when the one drawn is taken.
constexpr int k_name_attempts = 100;

// The longest base name a quarantine name keeps: with "." and six digits, then ".restoreinfo",
// the record's name must still be a name the file system takes (255 bytes).
constexpr std::size_t k_max_kept_name = 255 - 7 - 12;

// `base` cut to k_max_kept_name bytes, never inside a UTF-8 sequence; the record keeps the
// whole name.
std::string name_within_limit(const std::string& base) {
  if (base.size() <= k_max_kept_name) {
    return base;
  }
  std::size_t cut = k_max_kept_name;
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return base.substr(0, cut);
}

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

// Creates the record file of a name from GenQuarPath in `quarantine`, exclusively, with `info`
// (whose QuarPath and QuarInfo it sets) as its content. The record exists before the file is
// moved, so that no quarantined file is ever without one.
lib::Status reserve_with_record(Info& info, const std::string& quarantine_dir,
                                const sp::Directory& quarantine) {
  for (int attempt = 1;; ++attempt) {
    info.QuarPath = GenQuarPath(quarantine_dir, info.Name);
    info.QuarInfo = info.QuarPath + ".restoreinfo";
    const std::string name = sp::base_name(info.QuarInfo);
    lib::Fd fd(::openat(quarantine.fd.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST && attempt < k_name_attempts) {
        continue;
      }
      return lib::errno_error("open " + info.QuarInfo, errno);
    }
    lib::Status written = lib::write_all(fd.get(), encode_record(info), info.QuarInfo);
    if (written && ::fsync(fd.get()) != 0) {
      written = lib::errno_error("fsync " + info.QuarInfo, errno);
    }
    if (!written) {
      ::unlinkat(quarantine.fd.get(), name.c_str(), 0);
    }
    return written;
  }
}

// Replaces the record of `info` in `quarantine` in one step.
lib::Status rewrite_record(const Info& info, const sp::Directory& quarantine) {
  const std::string name = sp::base_name(info.QuarInfo);
  const std::string temporary = name + ".tmp";
  lib::Fd fd(::openat(quarantine.fd.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return lib::errno_error("open " + info.QuarInfo + ".tmp", errno);
  }
  lib::Status written = lib::write_all(fd.get(), encode_record(info), info.QuarInfo);
  if (written && ::fsync(fd.get()) != 0) {
    written = lib::errno_error("fsync " + info.QuarInfo, errno);
  }
  if (written &&
      ::renameat(quarantine.fd.get(), temporary.c_str(), quarantine.fd.get(), name.c_str()) != 0) {
    written = lib::errno_error("rename " + info.QuarInfo, errno);
  }
  if (!written) {
    ::unlinkat(quarantine.fd.get(), temporary.c_str(), 0);
  }
  return written;
}

// Copies the regular file `source` (as `seen` described it) into `quarantine` as `name`, with
// its owner and times, then removes the source, but only while its name still holds the very
// file that was copied. For a quarantine on another file system, where no rename reaches.
lib::Status copy_across(const sp::Parent& source, const struct stat& seen,
                        const sp::Directory& quarantine, const std::string& name,
                        const Info& info) {
  const std::string what = "copy " + info.FilePath + " " + info.QuarPath;
  lib::Fd in(::openat(source.dir.fd.get(), source.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) {
    return lib::errno_error(what, errno);
  }
  if (!S_ISREG(st.st_mode) || !same_file(st, seen)) {
    return lib::Error(what + ": the file changed while it was quarantined");
  }
  lib::Fd out(::openat(quarantine.fd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (!out) {
    return lib::errno_error(what, errno);
  }
  auto fail = [&](lib::Status status) {
    ::unlinkat(quarantine.fd.get(), name.c_str(), 0);
    return status;
  };
  std::array<char, 65536> buffer{};
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(lib::errno_error(what, errno));
    }
    if (n == 0) {
      break;
    }
    if (lib::Status written = lib::write_all(
            out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), info.QuarPath);
        !written) {
      return fail(written);
    }
    offset += n;
  }
  // Owner first: changing it clears set-user-ID bits that the mode then restates.
  if (::geteuid() == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    return fail(lib::errno_error(what, errno));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(out.get(), 0400) != 0 || ::futimens(out.get(), times) != 0 ||
      ::fsync(out.get()) != 0) {
    return fail(lib::errno_error(what, errno));
  }
  struct stat now {};
  if (::fstatat(source.dir.fd.get(), source.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, st)) {
    return fail(lib::Error(what + ": the file changed while it was quarantined"));
  }
  if (::unlinkat(source.dir.fd.get(), source.name.c_str(), 0) != 0) {
    return fail(lib::errno_error("remove " + info.FilePath, errno));
  }
  return lib::Status::ok();
}

enum class Moved { renamed, copied };

// Moves `source` into the quarantine directory under the name reserved in info.QuarPath, never
// replacing a file there.
lib::Result<Moved> move_in(const Info& info, const sp::Parent& source, const struct stat& seen,
                           const sp::Directory& quarantine) {
  const std::string name = sp::base_name(info.QuarPath);
  int rc = ::renameat2(source.dir.fd.get(), source.name.c_str(), quarantine.fd.get(), name.c_str(),
                       RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: the name was free when GenQuarPath tested it.
    rc = ::renameat(source.dir.fd.get(), source.name.c_str(), quarantine.fd.get(), name.c_str());
  }
  if (rc == 0) {
    return Moved::renamed;
  }
  if (errno == EXDEV) {
    TRY(copy_across(source, seen, quarantine, name, info));
    return Moved::copied;
  }
  return lib::errno_error("rename " + info.FilePath + " " + info.QuarPath, errno);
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

}  // namespace

std::string GenQuarPath(const std::string& quarantine_dir, const std::string& file_name) {
  const std::string base = name_within_limit(sp::base_name(file_name));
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

  // The record first, under a name nothing holds, in a quarantine directory opened the same way;
  // then the move. A move that fails takes the record back and leaves the file where it was.
  const sp::Directory quarantine = sp::open_directory(quarantine_dir);
  lib::Result<Moved> moved = lib::Error(quarantine.error);
  for (int attempt = 1; quarantine; ++attempt) {
    if (lib::Status reserved = reserve_with_record(info, quarantine_dir, quarantine); !reserved) {
      moved = reserved.error();
      break;
    }
    moved = move_in(info, source, st, quarantine);
    if (moved) {
      break;
    }
    const int move_errno = errno;
    ::unlinkat(quarantine.fd.get(), sp::base_name(info.QuarInfo).c_str(), 0);
    if (move_errno != EEXIST || attempt == k_name_attempts) {
      break;  // a name taken since GenQuarPath looked is drawn again
    }
  }
  if (!moved) {
    LOG_ERROR(moved.error());
    info.QuarPath = moved.error().message();
    info.QuarInfo.clear();
    return moved.error();
  }

  // The record describes what was moved, even when the name was swapped after the look.
  const std::string name = sp::base_name(info.QuarPath);
  struct stat now {};
  if (::fstatat(quarantine.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (*moved == Moved::renamed && !same_file(now, st)) {
      describe(info, now);
      if (lib::Status rewritten = rewrite_record(info, quarantine); !rewritten) {
        LOG_ERROR(rewritten.error());
      }
    }
    make_read_only(quarantine.fd.get(), name, now);
  }
  return lib::Status::ok();
}

lib::Status RemoveFile(const std::string& file_path) {
  if (!file_path.starts_with('/') || !names_a_file(file_path)) {
    return lib::Error("Not an absolute file path, not removed: " + file_path);
  }
  const sp::Parent source = sp::open_parent(file_path);
  if (!source) {
    return lib::Error(source.dir.error);
  }
  struct stat st {};
  if (::fstatat(source.dir.fd.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::errno_error("lstat " + file_path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return lib::Error(file_path + ": is a directory, not removed");
  }
  LOG_DEBUG("Removing ", file_path);
  if (::unlinkat(source.dir.fd.get(), source.name.c_str(), 0) != 0) {
    return lib::errno_error("remove " + file_path, errno);
  }
  return lib::Status::ok();
}

}  // namespace quarfile
