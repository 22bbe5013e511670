#include "sharing/verdict_cache.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace sharing {

namespace {

// Changed whenever the inputs or their framing change, so that older digests never match.
constexpr std::string_view k_format = "torvelund verdict inputs 1";

// The digest's input stream: each input is its tag, a NUL, its length as eight bytes (least
// significant first) and its bytes. The tags hold no NUL and the lengths are fixed-width, so the
// stream reads back into exactly one list of inputs.
class Inputs {
 public:
  void add(std::string_view tag, std::string_view bytes) {
    begin(tag, bytes.size());
    m_sha.update(bytes);
  }

  // The input that `tag` names is missing, which differs from its being empty.
  void add_missing(std::string_view tag) { add(std::string(tag) + ".missing", ""); }

  // The bytes of the open regular file `fd`, which must keep the size it had when opened.
  lib::Status add_file(std::string_view tag, int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return lib::errno_error("stat " + path, errno);
    }
    begin(tag, static_cast<std::uint64_t>(st.st_size));
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    TRY(lib::read_chunks(fd, path, [this, &left, &path](std::string_view piece) -> lib::Status {
      if (piece.size() > left) {
        return lib::Error(path + ": changed while it was read");
      }
      m_sha.update(piece);
      left -= piece.size();
      return lib::Status::ok();
    }));
    if (left != 0) {
      return lib::Error(path + ": changed while it was read");
    }
    return lib::Status::ok();
  }

  std::string digest() { return m_sha.hex_digest(); }

 private:
  void begin(std::string_view tag, std::uint64_t length) {
    m_sha.update(tag);
    m_sha.update(std::string_view("\0", 1));
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    m_sha.update(std::string_view(bytes.data(), bytes.size()));
  }

  lib::Sha256 m_sha;
};

// `path` opened with `flags`, or an empty descriptor when it is missing.
lib::Result<lib::Fd> open_if_present(const std::string& path, int flags) {
  lib::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd && errno != ENOENT) {
    return lib::errno_error("open " + path, errno);
  }
  return fd;
}

// The file at `path` under `tag`; a missing one counts as missing.
lib::Status add_file(Inputs& inputs, std::string_view tag, const std::string& path) {
  auto fd = open_if_present(path, O_RDONLY | O_NONBLOCK);
  TRY(fd);
  if (!*fd) {
    inputs.add_missing(tag);
    return lib::Status::ok();
  }
  return inputs.add_file(tag, fd->get(), path);
}

// Every regular file of the directory at `path` (links followed: the directories are root's),
// by its name and bytes in name order, under `tag`; a missing directory counts as missing.
lib::Status add_directory(Inputs& inputs, std::string_view tag, const std::string& path) {
  auto opened = open_if_present(path, O_RDONLY | O_DIRECTORY);
  TRY(opened);
  const lib::Fd& dir = *opened;
  if (!dir) {
    inputs.add_missing(tag);
    return lib::Status::ok();
  }
  auto names = lib::directory_names(dir.get(), path);
  TRY(names);
  inputs.add(tag, "");
  const std::string name_tag = std::string(tag) + ".name";
  const std::string bytes_tag = std::string(tag) + ".bytes";
  for (const std::string& name : *names) {
    const std::string file = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0 && errno != ENOENT) {
      return lib::errno_error("stat " + file, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      continue;  // a subdirectory, a dangling link: nothing the engines load
    }
    lib::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      return lib::errno_error("open " + file, errno);
    }
    inputs.add(name_tag, name);
    TRY(inputs.add_file(bytes_tag, fd.get(), file));
  }
  return lib::Status::ok();
}

// The SHA-256 of the running program's bytes, read once per process: /proc/self/exe is the file
// the process was started from even when an upgrade replaced it since.
lib::Result<std::string> program_digest() {
  static std::mutex mutex;
  static std::string digest;
  std::lock_guard lock(mutex);
  if (digest.empty()) {
    lib::Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self) {
      return lib::errno_error("open /proc/self/exe", errno);
    }
    Inputs program;
    TRY(program.add_file("program", self.get(), "/proc/self/exe"));
    digest = program.digest();
  }
  return digest;
}

}  // namespace

lib::Result<std::string> inputs_digest(const config::Environment& env) {
  const config::Layout& layout = env.layout;
  const config::Deployment& deployment = env.deployment;
  Inputs inputs;
  inputs.add("format", k_format);

  // The program and the ClamAV scanner it runs: a new build may judge the same bytes otherwise.
  auto program = program_digest();
  TRY(program);
  inputs.add("program_sha256", *program);
  if (!env.clamscan.empty()) {
    TRY(add_file(inputs, "clamscan", env.clamscan));
  }

  // The signatures, patterns, whitelists and ignore lists of the three engines.
  TRY(add_directory(inputs, "clamav", layout.signature_dir));
  TRY(add_directory(inputs, "patterns", layout.pattern_dir));
  TRY(add_directory(inputs, "yara", layout.yara_dir));
  TRY(add_file(inputs, "ignore_paths", layout.ignore_paths_file));
  TRY(add_file(inputs, "user_ignore_paths", layout.user_ignore_paths_file));

  // The settings that change what the engines report; the passphrase only by its digest.
  inputs.add("scan_max_file_size", std::to_string(deployment.scan_max_file_size));
  inputs.add("scan_php_analysis", deployment.scan_php_analysis ? "yes" : "no");
  inputs.add("scan_report_over_budget", deployment.scan_report_over_budget ? "yes" : "no");
  inputs.add("passphrase_sha256", lib::sha256_hex(deployment.db_passphrase.reveal()));

  std::string digest = inputs.digest();
  if (digest.empty()) {
    return lib::Error("the digest of the scan's inputs could not be computed");
  }
  return digest;
}

}  // namespace sharing
