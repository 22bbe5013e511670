#include "lib/system.hpp"

#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "lib/log.hpp"
#include "lib/random.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lib {

namespace {

// Zero takes the singular like one: "0 minute ", "1 minute ", "2 minutes ".
std::string plural(std::int64_t value, const char* unit) {
  return fmt::format("{} {}{}", value, unit, (value != 0 && value != 1) ? "s " : " ");
}

}  // namespace

std::string SecondsToHuman(std::int64_t s) {
  // Integer division of the non-negative remainders rounds down as the floating-point form does.
  const std::array<std::int64_t, 7> parts = {
      s / 217'728'000,
      (s % 217'728'000) / 18'144'000,
      (s % 18'144'000) / 604'800,
      (s % 604'800) / 86'400,
      (s % 86'400) / 3'600,
      (s % 3'600) / 60,
      s % 60,
  };
  static constexpr std::array<const char*, 7> k_units = {"year", "month",  "week",  "day",
                                                         "hour", "minute", "second"};
  std::size_t first = 0;
  // Stops at the last index, so a duration of 0 still gives "0 second ". Zero parts after the
  // first printed one stay: 7200 becomes "2 hours 0 minute 0 second ".
  while (first + 1 < parts.size() && parts[first] <= 0) {
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    out += plural(parts[i], k_units[i]);
  }
  return out;
}

std::string GenerateUUID() {
  auto bytes = random_bytes(16);
  if (!bytes) {
    std::fprintf(stderr, "%s %s\n", local_time_text(std::time(nullptr)).c_str(),
                 bytes.error().message().c_str());
    // The bytes are dereferenced below, so this call must not return.
    request_exit(ExitStatus::failure);
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    // Unsigned, so that the shift yields an index from 0 to 15 even for bytes above 0x7F: 0xAF
    // gives "af".
    auto c = static_cast<unsigned char>((*bytes)[i]);
    out += k_digits[c >> 4U];
    out += k_digits[c & 0xFU];
  }
  return out;
}

void open_standard_descriptors() {
  // The upward order matters: when `fd` is found closed, every lower number is already open. The
  // new descriptors are not close-on-exec, so child programs inherit them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // open() takes the lowest free number, which is `fd` itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      std::abort();  // Without /dev/null nothing the program prints could be kept out of files.
    }
  }
}

void LowerProcessPriority() {
  if (::setpriority(PRIO_PROCESS, 0, 19) != 0) {
    LOG_ERROR("Lowering priority of current process failed", errno_error("setpriority", errno));
  } else {
    LOG_INFO("Lowered the priority of current process to 19");
  }
  // Tried even when setpriority failed. The process ID is passed because ionice runs as a process
  // of its own.
  std::ignore = System("ionice -n7 -p " + std::to_string(::getpid()));  // Best effort.
}

Result<std::string> GetHostnameFQDN() {
  ExecResult result =
      run(Command{{"/bin/hostname", "-f"}, std::nullopt, Stream::capture, -1, Stream::discard});
  if (!result.status) {
    LOG_ERROR(result.status.error());
    return result.status.error();
  }
  // The last character is normally the line end hostname prints; pop_back() on an empty text would
  // be undefined.
  if (!result.output.empty()) {
    result.output.pop_back();
  }
  return result.output;
}

std::string system_hostname() {
  std::array<char, 256> name{};
  // One byte less than the array is offered, so the last one stays zero and ends the text even if
  // a long name is cut without a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

bool IsRoot() {
  return ::geteuid() == 0;
}

void ExitIfNotRoot() {
  if (!IsRoot()) {
    std::fputs("ERROR: You must be root to run the command\n", stdout);
    request_exit(ExitStatus::failure);
  }
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, hence the replacement.
  return value != nullptr ? value : "";
}

std::string local_time_text(std::int64_t unix_seconds) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return buffer.data();
}

}  // namespace lib
