#pragma once

#include "lib/fd.hpp"

#include <string>
#include <string_view>

namespace lib::safe_path {

// Walking paths that hosting accounts control. The program runs as root over directories that
// other accounts can change at any moment, so a path is never handed to the kernel whole: it is
// opened one component at a time from "/" with directory descriptors and O_NOFOLLOW, and the
// caller then acts on the last component through the opened parent (renameat, openat with
// O_EXCL, fstatat without following links).
//
// A symbolic link met on the way is followed only when an account could not have planted it:
// the link belongs to root or to the effective user, and so does the directory that holds it,
// which nobody else may write to (a layout the administrator made, such as /home linked to
// another partition). Any other link refuses the walk with ELOOP.

// `path` cleaned lexically: repeated slashes and "." removed, ".." taken back against the
// preceding component, no trailing slash; "" becomes ".".
std::string clean(std::string_view path);

// `path` made absolute against the working directory, then cleaned; links are not resolved.
std::string absolute(std::string_view path);

// `path` made absolute against the working directory with "." components and repeated slashes
// dropped; ".." is kept, since taking it back against a component that is a link would name
// another file. Empty when the working directory cannot be found.
std::string anchored(std::string_view path);

// A path as a scan list gives it, ready for open_regular_file: an absolute one as it is, a
// relative one anchored.
std::string listed_path(const std::string& path);

// The last element of `path` after trailing slashes are dropped: "." for "", "/" for "/".
std::string base_name(std::string_view path);

// `dir` and `name` joined with a slash and cleaned.
std::string join(std::string_view dir, std::string_view name);

// A directory opened by a walk, or why the walk stopped.
struct Directory {
  Fd fd;              // an O_PATH descriptor of the directory
  int errnum = 0;     // when not opened: the errno of the failing step (ELOOP for a refused link)
  std::string error;  // when not opened: the failing step and its cause, naming the path
  bool refused = false;  // the walk met a link that an account could have planted

  explicit operator bool() const { return static_cast<bool>(fd); }
};

// The directory that holds the last component of a path, and that component's name.
struct Parent {
  Directory dir;
  std::string name;  // never contains a slash

  explicit operator bool() const { return static_cast<bool>(dir); }
};

// Opens the directory at the absolute path `path`, following only trusted links.
Directory open_directory(const std::string& path);

// Opens the directory holding the last component of the absolute path `path` (cleaned first).
// The last component itself is not looked at, so the caller decides whether it may be a link.
Parent open_parent(const std::string& path);

// The regular file at the absolute path `path`, opened for reading through its parent as
// open_parent opens it: the last component is never followed when it is a link, a FIFO or device
// is never waited on, and nothing but a regular file is returned. On failure the Fd is empty and
// errno tells why (ELOOP for a link, EINVAL for another kind of file).
Fd open_regular_file(const std::string& path);

// open_regular_file for many files, most of them in the directory of the one before: the last
// directory opened stays open, and the next file in it is opened through it without walking its
// path again. One object per thread.
class FileOpener {
 public:
  Fd open(const std::string& path);

 private:
  std::string m_dir;  // the directory of m_parent, as the cleaned path names it
  Directory m_parent;
};

// Whether a link owned by `link_uid`, inside a directory owned by `dir_uid` with mode `dir_mode`,
// is part of the administrator's layout and may be followed.
bool trusted_link(unsigned link_uid, unsigned dir_uid, unsigned dir_mode);

}  // namespace lib::safe_path
