#include "lib/cache_file.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace lib {

namespace {

constexpr std::size_t k_max_header = 512;
constexpr off_t k_max_file = off_t{1} << 30;

// Whether `st` belongs to `owner` and nobody else may write it.
bool trusted(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status check_directory(const std::string& directory, uid_t owner) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return errno_error("stat " + directory, errno);
  }
  if (!S_ISDIR(st.st_mode) || !trusted(st, owner)) {
    return Error(directory + ": not a directory that only its owner writes");
  }
  return Status::ok();
}

Result<MappedFile> map_trusted_file(const std::string& path, uid_t owner) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errno_error("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode) || !trusted(st, owner) || st.st_size > k_max_file) {
    return Error(path + ": not a file that only its owner writes");
  }
  return MappedFile::map(fd.get(), static_cast<std::size_t>(st.st_size), path);
}

}  // namespace

Result<CacheFile> load_cache_file(const std::string& directory, const std::string& path,
                                  uid_t owner, std::string_view tag,
                                  const std::optional<std::string>& key) {
  TRY(check_directory(directory, owner));
  auto mapped = map_trusted_file(path, owner);
  if (!mapped) {
    return mapped.error();
  }
  CacheFile cache{std::move(*mapped), {}, {}};
  const std::string_view content = cache.file.view();
  const std::size_t end = content.substr(0, k_max_header).find('\n');
  const std::string expected_start = std::string(tag) + " ";
  if (end == std::string_view::npos || !content.starts_with(expected_start)) {
    return Error(path + ": not a " + std::string(tag) + " file");
  }
  // "<key> <sha256> <size>" after the tag.
  const std::string_view fields =
      content.substr(expected_start.size(), end - expected_start.size());
  const std::size_t first = fields.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return Error(path + ": damaged");
  }
  cache.key = fields.substr(0, first);
  if (key && cache.key != *key) {
    return Error(path + ": made from other input or by another library");
  }
  cache.payload = content.substr(end + 1);
  const std::string_view size_text = fields.substr(second + 1);
  std::size_t size = 0;
  const auto [ptr, ec] =
      std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || ptr != size_text.data() + size_text.size() ||
      size != cache.payload.size() ||
      fields.substr(first + 1, second - first - 1) != sha256_hex(cache.payload)) {
    return Error(path + ": damaged");
  }
  return cache;
}

Status store_cache_file(const std::string& directory, const std::string& path, std::string_view tag,
                        const std::string& key, std::string_view payload, gid_t readers) {
  if (FileNotExists(directory)) {
    TRY(make_directories(directory, 0755));
    if (::chmod(directory.c_str(), 0755) != 0) {
      return errno_error("chmod " + directory, errno);
    }
  }
  TRY(check_directory(directory, ::geteuid()));
  const std::string header = std::string(tag) + " " + key + " " + sha256_hex(payload) + " " +
                             std::to_string(payload.size()) + "\n";

  // Written under a private name and renamed: readers see the old file or the new one, whole.
  const std::string temporary = path + "." + random_hex(8);
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      return errno_error("open " + temporary, errno);
    }
    Status written = write_all(fd.get(), header, temporary);
    if (written) {
      written = write_all(fd.get(), payload, temporary);
    }
    // The group's read access is granted only once the file has that group.
    if (written && (::fchown(fd.get(), static_cast<uid_t>(-1), readers) != 0 ||
                    ::fchmod(fd.get(), 0640) != 0)) {
      written = errno_error("chown/chmod " + temporary, errno);
    }
    if (!written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return errno_error("rename " + temporary, saved);
  }
  return Status::ok();
}

}  // namespace lib
