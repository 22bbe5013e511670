#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace lib {

// Creates a new empty file named `prefix` + nine random digits in `directory` (TMPDIR or /tmp
// when empty), exclusively with mode 0600, and returns its path; an empty text on failure.
std::string TempNam(const std::string& directory, const std::string& prefix);

// True only when looking `path` up reports that it does not exist.
bool FileNotExists(const std::string& path);

// True when looking `path` up succeeds, following a last link.
bool path_exists(const std::string& path);

// Size of `path` in bytes (0 on error) and the lookup error.
struct FileSize {
  std::int64_t size = 0;
  Status status;
};
FileSize GetFileSize(const std::string& path);

// The content of `path` split at every line feed; nothing is trimmed.
Result<std::vector<std::string>> ReadLinesFromFile(const std::string& path);

// The lines of `path` without their line ends, as a line reader sees them: reading stops without
// an error at the first line of 64 KiB or more, keeping the lines before it.
Result<std::vector<std::string>> read_lines_limited(const std::string& path);

// The whole content of `path`.
Result<std::string> read_file(const std::string& path);

// Reads the open descriptor `fd` from its offset to its end, handing each piece read to `take`;
// the first error of `take` or of reading (naming the file `name`) ends it.
Status read_chunks(int fd, const std::string& name,
                   const std::function<Status(std::string_view piece)>& take);

// Writes all of `data` to the open descriptor `fd`, carrying on after short writes; `name`
// names the file in the error.
Status write_all(int fd, std::string_view data, const std::string& name);

// Writes `data` to `path`, created or truncated with `mode`.
Status write_file(const std::string& path, std::string_view data, unsigned mode);

// Replaces `path` with a file holding `data` in one step: written under a temporary name in the
// same directory, flushed to disk, then renamed over `path`, so that a crash or a full disk
// leaves the old file or the new one, never half of either. The temporary file is removed on
// failure.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode);

// Number of line feeds in `path`.
Result<std::int64_t> count_lines(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing directory is left unchanged.
Status make_directories(const std::string& path, unsigned mode);

// The names of the entries of the open directory `dir` (an O_PATH descriptor too), without "."
// and ".."; `path` names the directory in the error.
Result<std::set<std::string>> directory_names(int dir, const std::string& path);

// MD5 of the content of `path` as 32 lower-case hex digits, or an empty text.
std::string Md5File(const std::string& path);

// MD5 of the whole content of the open file `fd` (read from its start, whatever its offset), or
// an empty text.
std::string md5_of_descriptor(int fd);

// SHA-256 of the same, as 64 lower-case hex digits, or an empty text.
std::string sha256_of_descriptor(int fd);

// MD5 of `data` as 32 lower-case hex digits.
std::string md5_hex(std::string_view data);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// SHA-256 of data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far as 64 lower-case hex digits; empty on failure.
  std::string hex_digest();

 private:
  evp_md_ctx_st* m_ctx;  // OpenSSL's EVP_MD_CTX
};

}  // namespace lib
