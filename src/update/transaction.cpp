/*
 * Installs a prepared set of files into a directory in such a way that the next run can finish a
 * stopped one. Staging::create opens the set's directory and a fresh staging directory, the caller
 * fills the latter, and Staging::commit writes the journal. From there commit and recover share
 * carry_out, which renames, removes and then writes the records. recover has to run before create,
 * because create deletes the staging directory that a pending journal still needs.
 */
#include "update/transaction.hpp"

#include "update/version.hpp"

#include "lib/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace update {

namespace {

// The lines of `text`, each without its line feed; the last line must be ended too.
lib::Result<std::vector<std::string_view>> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Text that stops inside its last line is refused, so a cut-off name is not taken for a whole
  // one. Empty text passes and gives no lines.
  if (!text.empty() && text.back() != '\n') {
    return lib::Error("last line not ended");
  }
  while (!text.empty()) {
    // The check above guarantees a line feed here. Without it `end` would be npos, `end + 1` would
    // wrap to 0 and the loop would not end.
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "SHA256 NAME" into `records`.
lib::Status add_record(std::string_view line, Records& records) {
  const std::size_t space = line.find(' ');
  // A hash of 64 characters puts the space at index 64, and a size of 65 means that no name
  // follows it. Only the hash's length is checked, and the name may itself contain spaces.
  if (space != 64 || line.size() == 65) {
    return lib::Error("malformed record \"" + std::string(line) + "\"");
  }
  // A name that is listed twice keeps its last hash.
  records[std::string(line.substr(65))] = std::string(line.substr(0, 64));
  return lib::Status::ok();
}

std::string records_text(const Records& records) {
  std::string text;
  for (const auto& [name, sha256] : records) {
    text += sha256 + " " + name + "\n";
  }
  return text;
}

lib::Result<lib::Fd> open_directory(const std::string& path) {
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  return fd;
}

// Carries out `journal` from the staging directory into the set; every step may be repeated.
lib::Status carry_out(const TransactionPaths& paths, int set_fd, int staging_fd,
                      const Journal& journal) {
  // The first failure returns with the journal still in place, so recover starts again from the
  // first name.
  for (const std::string& name : journal.installs) {
    if (::renameat(staging_fd, name.c_str(), set_fd, name.c_str()) == 0) {
      continue;
    }
    // Saved because fstatat may overwrite errno, while the message has to say why the rename
    // failed.
    const int error = errno;
    struct stat st {};
    // Renamed by the run that was stopped.
    if (error == ENOENT && ::fstatat(set_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    return lib::errno_error(
        "rename " + paths.staging_dir + "/" + name + " " + paths.set_dir + "/" + name, error);
  }
  // A name already gone counts as removed, which lets a repeated run pass over it.
  for (const std::string& name : journal.removals) {
    if (::unlinkat(set_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return lib::errno_error("remove " + paths.set_dir + "/" + name, errno);
    }
  }
  // The renames and removals must reach the disk before the caller deletes the journal, the list
  // from which they would be repeated.
  if (::fsync(set_fd) != 0) {
    return lib::errno_error("fsync " + paths.set_dir, errno);
  }
  return lib::write_file_atomic(paths.records, records_text(journal.records), 0600);
}

}  // namespace

lib::Result<std::optional<Records>> read_records(const std::string& path) {
  // A missing file gives an empty optional, an empty file an optional that holds no records.
  if (lib::FileNotExists(path)) {
    return std::optional<Records>();
  }
  auto text = lib::read_file(path);
  if (!text) {
    return text.error();
  }
  auto lines = lines_of(*text);
  if (!lines) {
    return lib::Error(path + ": " + lines.error().message());
  }
  Records records;
  for (const std::string_view line : *lines) {
    if (lib::Status added = add_record(line, records); !added) {
      return lib::Error(path + ": " + added.error().message());
    }
  }
  return std::optional<Records>(std::move(records));
}

// Each entry takes one line and names are written as they are, so a name must not contain a line
// feed.
std::string journal_text(const Journal& journal) {
  std::string text = "version " + std::to_string(journal.version) + "\n";
  for (const std::string& name : journal.installs) {
    text += "install " + name + "\n";
  }
  for (const std::string& name : journal.removals) {
    text += "remove " + name + "\n";
  }
  for (const auto& [name, sha256] : journal.records) {
    text += "record " + sha256 + " " + name + "\n";
  }
  return text;
}

lib::Result<Journal> parse_journal(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines) {
    return lines.error();
  }
  Journal journal;
  bool versioned = false;
  for (const std::string_view line : *lines) {
    const std::size_t space = line.find(' ');
    // "install a b" splits at its first space into "install" and "a b". A line without a space
    // leaves `rest` empty, which each branch below refuses.
    const std::string_view word = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // A second version line fails this test and ends as a malformed line.
    if (word == "version" && !versioned) {
      auto version = parse_version(rest);
      if (!version) {
        return version.error();
      }
      journal.version = *version;
      versioned = true;
    } else if (word == "install" && !rest.empty()) {
      journal.installs.emplace_back(rest);
    } else if (word == "remove" && !rest.empty()) {
      journal.removals.emplace_back(rest);
    } else if (word == "record") {
      TRY(add_record(rest, journal.records));
    } else {
      return lib::Error("malformed journal line \"" + std::string(line) + "\"");
    }
  }
  // An empty journal has no malformed line and is caught here.
  if (!versioned) {
    return lib::Error("journal without its version");
  }
  return journal;
}

TransactionPaths::TransactionPaths(const std::string& update_dir, const std::string& channel,
                                   std::string set_directory)
    : set_dir(std::move(set_directory)),
      staging_dir(update_dir + "/" + channel + ".staging"),
      journal(update_dir + "/" + channel + ".journal"),
      records(update_dir + "/" + channel + ".records") {}

lib::Status remove_flat_directory(const std::string& path) {
  lib::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    return errno == ENOENT ? lib::Status::ok() : lib::errno_error("open " + path, errno);
  }
  // closedir closes the stream's descriptor too, so the stream gets a duplicate and `dir` stays
  // open for unlinkat.
  DIR* stream = ::fdopendir(::dup(dir.get()));
  if (stream == nullptr) {
    return lib::errno_error("read " + path, errno);
  }
  // Names are collected before the first removal, so that the directory does not change while it
  // is read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    // With flags 0 a subdirectory cannot be unlinked, so finding one ends the removal with an
    // error.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return lib::errno_error("remove " + path + "/" + name, errno);
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return lib::errno_error("remove " + path, errno);
  }
  return lib::Status::ok();
}

lib::Result<Staging> Staging::create(const TransactionPaths& paths) {
  auto set = open_directory(paths.set_dir);
  if (!set) {
    return set.error();
  }
  // mkdir fails on an existing directory, so a leftover one goes first, with its files.
  TRY(remove_flat_directory(paths.staging_dir));
  if (::mkdir(paths.staging_dir.c_str(), 0700) != 0) {
    return lib::errno_error("mkdir " + paths.staging_dir, errno);
  }
  auto staging = open_directory(paths.staging_dir);
  if (!staging) {
    return staging.error();
  }
  struct stat set_st {};
  struct stat staging_st {};
  // Hard links and renames work only within one file system, so this is settled before anything is
  // staged.
  if (::fstat(set->get(), &set_st) != 0 || ::fstat(staging->get(), &staging_st) != 0 ||
      set_st.st_dev != staging_st.st_dev) {
    ::rmdir(paths.staging_dir.c_str());
    return lib::Error(paths.staging_dir + " is not on the file system of " + paths.set_dir +
                      ", so its files cannot be renamed into it");
  }
  return Staging(paths, std::move(*set), std::move(*staging));
}

Staging::~Staging() {
  // Once m_done is set the directory stays, since recover may need its files.
  if (!m_done && m_staging) {
    std::ignore = remove_flat_directory(m_paths.staging_dir);
  }
}

lib::Result<lib::Fd> Staging::create_file(const std::string& name) const {
  // O_EXCL refuses a name already staged. After link_rest_of_set such a name can be a hard link to
  // an installed file, and writing through it would change the set before the commit.
  lib::Fd fd(::openat(m_staging.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return lib::errno_error("open " + path() + "/" + name, errno);
  }
  return fd;
}

lib::Status Staging::rename(const std::string& from, const std::string& to) const {
  if (::renameat(m_staging.get(), from.c_str(), m_staging.get(), to.c_str()) != 0) {
    return lib::errno_error("rename " + path() + "/" + from, errno);
  }
  return lib::Status::ok();
}

// A failure is not reported; the file then goes with the staging directory.
void Staging::remove(const std::string& name) const {
  ::unlinkat(m_staging.get(), name.c_str(), 0);
}

// The links share their data with the installed files, so they cost no copy but must not be
// written to. With a, b and c in the set, b staged and c in `except`, only a is linked.
lib::Status Staging::link_rest_of_set(const std::vector<std::string>& except) const {
  DIR* stream = ::fdopendir(::dup(m_set.get()));
  if (stream == nullptr) {
    return lib::errno_error("read " + m_paths.set_dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // The test for a leading dot also drops "." and "..".
    if (name.front() != '.' && std::find(except.begin(), except.end(), name) == except.end()) {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    struct stat st {};
    // An entry is skipped when it is gone, not a regular file, or already staged, so a new file
    // wins over the installed one of its name.
    if (::fstatat(m_set.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) ||
        ::fstatat(m_staging.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    if (::linkat(m_set.get(), name.c_str(), m_staging.get(), name.c_str(), 0) != 0) {
      return lib::errno_error("link " + m_paths.set_dir + "/" + name, errno);
    }
  }
  return lib::Status::ok();
}

lib::Status Staging::commit(const Journal& journal) {
  // File contents must be on disk before the journal names them, or a crash could leave installed
  // files without their bytes. A missing staged file also shows up here, while the set is still
  // untouched.
  for (const std::string& name : journal.installs) {
    lib::Fd fd(::openat(m_staging.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
      return lib::errno_error("fsync " + path() + "/" + name, errno);
    }
  }
  TRY(lib::write_file_atomic(m_paths.journal, journal_text(journal), 0600));
  m_done = true;  // From here on the journal is carried out, by this run or the next.
  TRY(carry_out(m_paths, m_set.get(), m_staging.get(), journal));
  // The journal goes before the staging directory. In the reverse order, a stop between the two
  // would leave a journal whose staging directory recover cannot open.
  if (::unlink(m_paths.journal.c_str()) != 0) {
    return lib::errno_error("remove " + m_paths.journal, errno);
  }
  // What remains here are mostly links; removing them leaves the set's own files in place.
  return remove_flat_directory(m_paths.staging_dir);
}

lib::Result<std::optional<Journal>> recover(const TransactionPaths& paths) {
  if (lib::FileNotExists(paths.journal)) {
    TRY(remove_flat_directory(paths.staging_dir));
    return std::optional<Journal>();
  }
  auto text = lib::read_file(paths.journal);
  if (!text) {
    return text.error();
  }
  // A journal that does not parse is reported before anything is changed, and both it and the
  // staging directory are kept.
  auto journal = parse_journal(*text);
  if (!journal) {
    return lib::Error(paths.journal + ": " + journal.error().message());
  }
  auto set = open_directory(paths.set_dir);
  if (!set) {
    return set.error();
  }
  auto staging = open_directory(paths.staging_dir);
  if (!staging) {
    return staging.error();
  }
  TRY(carry_out(paths, set->get(), staging->get(), *journal));
  if (::unlink(paths.journal.c_str()) != 0) {
    return lib::errno_error("remove " + paths.journal, errno);
  }
  TRY(remove_flat_directory(paths.staging_dir));
  return std::optional<Journal>(std::move(*journal));
}

}  // namespace update
