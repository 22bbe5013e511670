#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace lib {

// A read-only mapping of a whole file, its pages loaded at once; unmapped with the object. Reads
// a large file without copying it and without a page fault per page.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the `size` bytes of the open file `fd`; `path` names it in errors.
  static Result<MappedFile> map(int fd, std::size_t size, const std::string& path);

  std::string_view view() const { return {static_cast<const char*>(m_data), m_size}; }

 private:
  MappedFile(void* data, std::size_t size) : m_data(data), m_size(size) {}

  void* m_data = nullptr;
  std::size_t m_size = 0;
};

// The whole content of `path`, mapped.
Result<MappedFile> map_file(const std::string& path);

}  // namespace lib
