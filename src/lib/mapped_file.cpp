/*
 * Maps regular files read-only and unmaps them with the owning object. map_file opens and checks
 * the path, then passes descriptor and size to MappedFile::map. A move leaves its source with a
 * null pointer, which the destructor skips, so each mapping is released once.
 */
#include "lib/mapped_file.hpp"

#include "lib/fd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace lib {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping moves into a local whose destructor unmaps it when this block ends.
    MappedFile old(std::move(*this));
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (m_data != nullptr) {
    ::munmap(m_data, m_size);
  }
}

Result<MappedFile> MappedFile::map(int fd, std::size_t size, const std::string& path) {
  // mmap fails with EINVAL for length 0, so an empty file is answered before the call.
  if (size == 0) {
    return MappedFile();  // nothing to map: an empty view
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) {
    return errno_error("mmap " + path, errno);
  }
  return MappedFile(data, size);
}

Result<MappedFile> map_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errno_error("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errno_error("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("read " + path + ": not a regular file");
  }
  return MappedFile::map(fd.get(), static_cast<std::size_t>(st.st_size), path);
}

}  // namespace lib
