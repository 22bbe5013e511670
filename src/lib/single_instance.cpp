#include "lib/single_instance.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

namespace lib {

namespace {

constexpr unsigned k_pid_file_mode = 0644;

// The whole content behind `fd`, read from its start.
Result<std::string> read_from_start(int fd, const std::string& path) {
  std::string content;
  std::array<char, 4096> buffer{};
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error("read " + path, errno);
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
}

// Replaces the content behind `fd` with this process's ID.
void write_own_pid(int fd) {
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) {
    std::ignore = ::pwrite(fd, pid.data(), pid.size(), 0);  // An unwritten PID is not reported.
  }
}

// Notes in `claim` what reading the PID file gave; true when it names a live process other than
// this one.
bool names_another_instance(PidClaim& claim, Result<std::string> content) {
  if (!content) {
    claim.read_error = content.error();
    return false;
  }
  claim.content = std::move(*content);
  const std::string pid = trim(claim.content);
  return process_exists(pid) && pid != std::to_string(::getpid());
}

// The guard without a lock, for a PID file this process cannot open for writing.
PidClaim claim_without_lock(const std::string& path, PidClaim claim) {
  if (names_another_instance(claim, read_pid_file(path))) {
    return claim;
  }
  std::ignore = write_file(path, std::to_string(::getpid()), k_pid_file_mode);  // Best effort.
  claim.taken = true;
  return claim;
}

}  // namespace

PidClaim claim_pid_file(const std::string& path) {
  PidClaim claim;
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno == ENOENT) {
    claim.read_error = errno_error("open " + path, errno);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, k_pid_file_mode));
    if (fd) {
      ::fchmod(fd.get(), k_pid_file_mode);  // whatever the umask
    }
  }
  if (!fd) {
    return claim_without_lock(path, std::move(claim));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: it holds the lock. Its PID is what the file says now.
    claim.content = read_from_start(fd.get(), path).value_or("");
    return claim;
  }
  if (!claim.read_error && names_another_instance(claim, read_from_start(fd.get(), path))) {
    return claim;
  }
  write_own_pid(fd.get());
  claim.taken = true;
  claim.lock = std::move(fd);
  return claim;
}

void hold_until_exit(Fd lock) {
  std::ignore = lock.release();  // Deliberately never closed: the lock lasts as long as we run.
}

Result<std::string> read_pid_file(const std::string& path) {
  return read_file(path);
}

bool process_exists(std::string_view pid) {
  if (pid.empty()) {
    return false;
  }
  struct stat st {};
  return ::stat(("/proc/" + std::string(pid)).c_str(), &st) == 0;
}

bool pid_file_process_running(const std::string& path) {
  auto content = read_pid_file(path);
  return content && process_exists(trim(*content));
}

}  // namespace lib
