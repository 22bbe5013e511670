#include "lib/files.hpp"

#include "lib/fd.hpp"
#include "lib/log.hpp"
#include "lib/random.hpp"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lib {

namespace {

// The limit for `read_lines_limited` only; a line of exactly this many bytes is already too long.
constexpr std::size_t k_max_line = 64 * 1024;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += k_digits[bytes[i] >> 4U];
    out += k_digits[bytes[i] & 0xFU];
  }
  return out;
}

// The digest of `data` under `type` as lower-case hex digits; empty on failure.
std::string digest_hex(std::string_view data, const EVP_MD* type) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr) != 1) {
    return {};
  }
  return hex(digest.data(), length);
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

}  // namespace

// The number is a parameter so that codes returned directly, such as posix_spawnp's, can be
// reported as well as errno.
Error errno_error(const std::string& context, int errnum) {
  return Error(context + ": " + std::strerror(errnum));
}

std::string TempNam(const std::string& directory, const std::string& prefix) {
  std::string dir = directory;
  if (dir.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  }
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // O_EXCL makes creation and the check for an existing name one step, so two callers cannot get
    // the same file. The empty file stays in place under the returned name and becomes the
    // caller's to remove.
    std::string path = dir + "/" + prefix + random_digits(9);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
      return path;
    }
    last_errno = errno;
    // Only a name already taken is worth another try; an error such as a missing directory would
    // repeat each time.
    if (last_errno != EEXIST) {
      break;
    }
  }
  LOG_ERROR("Cannot create temporary file",
            errno_error("open " + dir + "/" + prefix + "*", last_errno));
  return {};
}

bool FileNotExists(const std::string& path) {
  struct stat st {};
  // Not the opposite of `path_exists`: when stat fails for another reason, such as denied
  // permission, both return false. A symbolic link whose target is missing counts as not existing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileSize GetFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {0, errno_error("stat " + path, errno)};
  }
  return {static_cast<std::int64_t>(st.st_size), Status::ok()};
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  // Read straight into a buffer of the file's size; a file that grows meanwhile is read on.
  struct stat st {};
  const std::size_t expected =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::string content;
  // The extra byte leaves room for the read that reports the end. A 100-byte file gets 101 bytes:
  // the first read fills 100, the second returns 0, and no growth is needed.
  content.resize(expected + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      // Also serves files that report size 0 but have content, as under /proc: the buffer goes
      // from 1 byte to 65538.
      content.resize(content.size() * 2 + 65536);
    }
    ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("read " + path, errno);
    }
    if (n == 0) {
      content.resize(size);
      return content;
    }
    size += static_cast<std::size_t>(n);
  }
}

Status write_file(const std::string& path, std::string_view data, unsigned mode) {
  // The mode matters only when the file is created, and the umask reduces it; an existing file
  // keeps its permissions. Old content is gone as soon as the open succeeds, so use
  // `write_file_atomic` where readers must not see a partial file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  return write_all(fd.get(), data, path);
}

Status read_chunks(int fd, const std::string& name,
                   const std::function<Status(std::string_view piece)>& take) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno_error("read " + name, errno);
    }
    if (n == 0) {
      return Status::ok();
    }
    TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

Status write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes sets no errno, so it is reported as EIO; treating it as progress would
    // loop without end.
    if (n <= 0) {
      return errno_error("write " + name, n < 0 ? errno : EIO);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  // A fresh name in the same directory, so that the rename stays on one file system.
  std::string temporary;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // For process 4321 and the path "a.conf", the first name tried is "a.conf.tmp-4321-0". A
    // leftover with that name only moves the attempt number on.
    temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) {
      break;
    }
  }
  if (!fd) {
    return errno_error("open " + temporary, errno);
  }
  Status status = write_all(fd.get(), data, path);
  // open's mode is reduced by the umask, so the exact mode is set again here.
  if (status && ::fchmod(fd.get(), mode) != 0) {
    status = errno_error("chmod " + temporary, errno);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (status && ::fsync(fd.get()) != 0) {
    status = errno_error("write " + path, errno);
  }
  // Replaces the target in one step, so a reader opening `path` finds either the old content or
  // the new. If `path` is a symbolic link, the link itself is replaced.
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = errno_error("rename " + temporary + " " + path, errno);
  }
  if (!status) {
    ::unlink(temporary.c_str());
  }
  return status;
}

Result<std::vector<std::string>> ReadLinesFromFile(const std::string& path) {
  auto content = read_file(path);
  if (!content) {
    return content.error();
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = content->find('\n', start);
    if (end == std::string::npos) {
      // The piece after the last line feed is always added, even when empty: "a\n" gives "a" and
      // "", and an empty file gives one empty line.
      lines.push_back(content->substr(start));
      return lines;
    }
    lines.push_back(content->substr(start, end - start));
    start = end + 1;
  }
}

Result<std::vector<std::string>> read_lines_limited(const std::string& path) {
  auto content = read_file(path);
  if (!content) {
    return content.error();
  }
  std::vector<std::string> lines;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Reading ends at the first line that is too long: that line and everything after it are left
    // out, and the lines before it are returned without an error.
    if (line.size() >= k_max_line) {
      break;
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    // Unlike `ReadLinesFromFile`, a final line feed adds no empty line: "a\r\nb\n" gives "a" and
    // "b".
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::int64_t> count_lines(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  std::int64_t count = 0;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("read " + path, errno);
    }
    if (n == 0) {
      return count;
    }
    for (ssize_t i = 0; i < n; ++i) {
      // Counts line feeds, so an unfinished last line is not included: "a\nb" gives 1.
      count += buffer[static_cast<std::size_t>(i)] == '\n' ? 1 : 0;
    }
  }
}

Status make_directories(const std::string& path, unsigned mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b". The last round
    // finds no slash and takes the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || ::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    return errno_error("mkdir " + partial, errno);
  }
  struct stat st {};
  // EEXIST above also covers an ordinary file with that name, so the result is checked here. An
  // empty path fails at this point too.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("mkdir " + path + ": not a directory");
  }
  return Status::ok();
}

std::string md5_hex(std::string_view data) {
  return digest_hex(data, EVP_md5());
}

Result<std::set<std::string>> directory_names(int dir, const std::string& path) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (stream == nullptr) {
    const int errnum = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return errno_error("open " + path, errnum);
  }
  std::set<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace(name);
    }
    errno = 0;
  }
  const int errnum = errno;
  ::closedir(stream);
  if (errnum != 0) {
    return errno_error("read " + path, errnum);
  }
  return names;
}

std::string sha256_hex(std::string_view data) {
  return digest_hex(data, EVP_sha256());
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
  // A failed setup leaves the context null; `update` then does nothing and `hex_digest` returns an
  // empty string, so callers learn of it at the end.
  if (m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(m_ctx);
}

void Sha256::update(std::string_view data) {
  if (m_ctx != nullptr) {
    EVP_DigestUpdate(m_ctx, data.data(), data.size());
  }
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Finishing closes the calculation: no more data may be added to this object afterwards.
  if (m_ctx == nullptr || EVP_DigestFinal_ex(m_ctx, digest.data(), &length) != 1) {
    return {};
  }
  return hex(digest.data(), length);
}

std::string Md5File(const std::string& path) {
  if (FileNotExists(path)) {
    return {};
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? md5_of_descriptor(fd.get()) : std::string();
}

namespace {

// The digest `type` of the whole content of the open file `fd`, read from its start.
std::string digest_of_descriptor(int fd, const EVP_MD* type) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) {
    return {};
  }
  std::array<char, 65536> buffer{};
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    if (n == 0) {
      break;
    }
    offset += n;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return {};
  }
  return hex(digest.data(), length);
}

}  // namespace

std::string md5_of_descriptor(int fd) {
  return digest_of_descriptor(fd, EVP_md5());
}

std::string sha256_of_descriptor(int fd) {
  return digest_of_descriptor(fd, EVP_sha256());
}

}  // namespace lib
