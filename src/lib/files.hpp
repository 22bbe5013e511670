#pragma once

#include "lib/result.hpp"

#include <cstdint>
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

// Writes `data` to `path`, created or truncated with `mode`.
Status write_file(const std::string& path, std::string_view data, unsigned mode);

// Replaces `path` in one step with a file holding `data` with `mode`: the data goes to a new
// temporary file in the same directory, which is flushed to disk and renamed over `path`, so a
// reader sees either the old content or the new, never a part. On failure `path` is unchanged.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode);

// Number of line feeds in `path`.
Result<std::int64_t> count_lines(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing directory is left unchanged.
Status make_directories(const std::string& path, unsigned mode);

// MD5 of the content of `path` as 32 lower-case hex digits, or an empty text.
std::string Md5File(const std::string& path);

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
