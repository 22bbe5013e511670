/*
 * Redirects log output once per process and turns a failed FUZZ_CHECK into a line on stderr and an
 * abort.
 */
#include "fuzz_support.hpp"

#include "lib/log.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void quiet_log() {
  // Static initialisation runs the lambda once, so repeated inputs do not open further
  // descriptors.
  static const bool done = [] {
    lib::log::set_threshold(lib::log::Level::trace);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      lib::log::set_output_fd(fd);
    }
    return true;
  }();
  static_cast<void>(done);
}

void broken(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzz
