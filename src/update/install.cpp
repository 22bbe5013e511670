/*
 * Replaces files in a directory by download, check and rename. InstallDirectory::install writes
 * the body through a PartialFile, syncs it, lets the caller's check inspect it, then sets its
 * final owner and mode before renaming it over the target. An early return at any step destroys
 * the PartialFile, which removes the temporary file. Creating, renaming and removing go through
 * the open directory descriptor; path strings serve messages and the check.
 */
#include "update/install.hpp"

#include "lib/http.hpp"
#include "lib/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace update {

namespace {

// A download in progress under a private name; removed unless it was renamed into place.
class PartialFile {
 public:
  // Borrows dir_fd without closing it, so the InstallDirectory must outlive this object.
  PartialFile(int dir_fd, std::string dir_path)
      : m_dir_fd(dir_fd), m_dir_path(std::move(dir_path)) {}
  ~PartialFile() {
    if (!m_name.empty()) {
      ::unlinkat(m_dir_fd, m_name.c_str(), 0);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  lib::Status create() {
    // Hidden and without a database extension: ClamAV never loads a leftover one.
    m_name = ".torvelund-update-" + lib::random_hex(8);
    // Readable too, so that a check can map what was written.
    m_fd.reset(::openat(m_dir_fd, m_name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd) {
      // errno is saved first because building the path string may change it, and path() must run
      // while m_name is still set.
      const int saved = errno;
      const std::string path = this->path();
      // No file was created, so the destructor must not remove whatever holds that name.
      m_name.clear();
      return lib::errno_error("open " + path, saved);
    }
    return lib::Status::ok();
  }

  lib::Status commit(const std::string& name) {
    if (::renameat(m_dir_fd, m_name.c_str(), m_dir_fd, name.c_str()) != 0) {
      return lib::errno_error("rename " + path() + " " + m_dir_path + "/" + name, errno);
    }
    // The file is now the installed one, and an empty name keeps the destructor away from it.
    // After a failed rename the name stays set, so the temporary file is removed.
    m_name.clear();
    return lib::Status::ok();
  }

  int fd() const { return m_fd.get(); }
  std::string path() const { return m_dir_path + "/" + m_name; }

 private:
  int m_dir_fd;
  std::string m_dir_path;
  std::string m_name;
  lib::Fd m_fd;
};

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// The owner, group and mode that `name` in the directory must have once installed.
lib::Result<Ownership> target_ownership(int dir_fd, const std::string& target,
                                        const std::string& name, const NewFileMode& fresh) {
  struct stat st {};
  // A symbolic link is examined itself, not its target, and so is refused as not regular.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return lib::Error(target + ": not a regular file");
    }
    // The mask drops the file type bits: st_mode 0100640 becomes 0640.
    return Ownership{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  }
  if (errno != ENOENT) {
    return lib::errno_error("stat " + target, errno);
  }
  return Ownership{::geteuid(), fresh.group.value_or(::getegid()), static_cast<mode_t>(fresh.mode)};
}

lib::Status apply_ownership(int fd, const std::string& path, const Ownership& wanted) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return lib::errno_error("stat " + path, errno);
  }
  if ((st.st_uid != wanted.uid || st.st_gid != wanted.gid) &&
      ::fchown(fd, wanted.uid, wanted.gid) != 0) {
    return lib::errno_error("chown " + path, errno);
  }
  // Comes after fchown, since changing the owner can clear the set-user-ID and set-group-ID bits.
  // Unlike the mode given to openat, this one is not reduced by the umask.
  if (::fchmod(fd, wanted.mode) != 0) {
    return lib::errno_error("chmod " + path, errno);
  }
  return lib::Status::ok();
}

}  // namespace

lib::Result<InstallDirectory> InstallDirectory::open(const std::string& path) {
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  return InstallDirectory(path, std::move(fd));
}

lib::Status InstallDirectory::install(const std::string& name, const std::string& url,
                                      const NewFileMode& fresh, const DownloadCheck& check) const {
  const std::string target = m_path + "/" + name;
  PartialFile partial(m_fd.get(), m_path);
  TRY(partial.create());
  TRY(lib::download_to_fd(url, partial.fd()));
  // Flushes the data before the rename, so that a crash does not leave the installed name on
  // contents that were never written out.
  if (::fsync(partial.fd()) != 0) {
    return lib::errno_error("fsync " + partial.path(), errno);
  }
  if (check) {
    TRY(check(partial.fd(), partial.path()));
  }
  auto ownership = target_ownership(m_fd.get(), target, name, fresh);
  if (!ownership) {
    return ownership.error();
  }
  TRY(apply_ownership(partial.fd(), partial.path(), *ownership));
  return partial.commit(name);
}

}  // namespace update
