#pragma once

#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace update {

// How a file new to the directory is created: its mode, and its group when not the process's.
struct NewFileMode {
  unsigned mode = 0644;
  std::optional<gid_t> group;
};

// Inspects a whole download, open as `fd` at `path`, before it replaces anything.
using DownloadCheck = std::function<lib::Status(int fd, const std::string& path)>;

// A directory that downloaded files are installed into, opened once: every file lands in the
// directory that was opened, whatever happens to its path meanwhile.
// A file is downloaded under a private temporary name in the directory and renamed over the
// installed one only when it is whole and accepted, so a failed download never leaves the name
// missing, half-written or rejected.
class InstallDirectory {
 public:
  static lib::Result<InstallDirectory> open(const std::string& path);

  // Downloads `url` and installs it as `name` (a plain name inside the directory), with the
  // owner, group and mode of the regular file it replaces, or `fresh` when there is none. On any
  // failure (download, `check`, ownership, rename) the temporary file is removed and `name` is
  // left as it was.
  lib::Status install(const std::string& name, const std::string& url, const NewFileMode& fresh,
                      const DownloadCheck& check = {}) const;

  const std::string& path() const { return m_path; }

 private:
  InstallDirectory(std::string path, lib::Fd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

  std::string m_path;
  lib::Fd m_fd;
};

}  // namespace update
