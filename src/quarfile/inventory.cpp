#include "quarfile/inventory.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/printable.hpp"
#include "lib/safe_path.hpp"
#include "lib/system.hpp"
#include "lib/table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>

namespace quarfile {

namespace sp = lib::safe_path;

namespace {

constexpr std::string_view k_record_suffix = ".restoreinfo";

// The largest record read: paths of a few kilobytes, every byte escaped, fit many times over.
constexpr std::size_t k_max_record_size = 1024 * 1024;

constexpr std::int64_t k_seconds_per_day = 86400;

// The listing's columns, titled in the history table's colours.
const std::vector<std::string> k_titles = {"Original Path", "Owner", "Quarantined", "Malware",
                                           "Quarantine Path"};
constexpr const char* k_title_colour = "1;42;97";

// An entry as listed, with what its two names held then.
struct Found {
  Entry entry;
  struct stat file {};
  struct stat record {};
};

struct Listing {
  std::vector<Found> found;
  std::vector<std::string> left_out;
  std::size_t records = 0;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_record_name(std::string_view name) {
  return name.size() > k_record_suffix.size() && name.ends_with(k_record_suffix);
}

// The status of `name` in `dir` as a regular file, never following a link.
lib::Result<struct stat> regular_file(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::errno_error("lstat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return lib::Error(path + ": not a regular file, left out");
  }
  return st;
}

// The text of the record `name` in `dir`, which must still be the file `seen` describes.
lib::Result<std::string> read_record_text(int dir, const std::string& name, const struct stat& seen,
                                          const std::string& path) {
  if (seen.st_uid != 0 && seen.st_uid != ::geteuid()) {
    return lib::Error(path + ": record file owned by uid " + std::to_string(seen.st_uid) +
                      " not trusted, left out");
  }
  if (seen.st_size > static_cast<off_t>(k_max_record_size)) {
    return lib::Error(path + ": too large for a record, left out");
  }
  lib::Fd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) {
    return lib::errno_error("open " + path, errno);
  }
  if (!same_file(opened, seen)) {
    return lib::Error(path + ": changed while it was read, left out");
  }
  std::string text;
  std::array<char, 65536> buffer{};
  while (text.size() <= k_max_record_size) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return lib::errno_error("read " + path, errno);
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return lib::Error(path + ": too large for a record, left out");
}

// The entry whose record is `record_name` in `dir`, or why it is left out.
lib::Result<Found> find_entry(const sp::Directory& dir, const std::string& dir_path,
                              const std::set<std::string>& names, const std::string& record_name) {
  const std::string name = record_name.substr(0, record_name.size() - k_record_suffix.size());
  const std::string file_path = sp::join(dir_path, name);
  const std::string record_path = file_path + std::string(k_record_suffix);
  Found found;
  auto record = regular_file(dir.fd.get(), record_name, record_path);
  if (!record) {
    return record.error();
  }
  found.record = *record;
  if (!names.contains(name)) {
    return lib::Error(record_path + ": record without its quarantined file, left out");
  }
  auto file = regular_file(dir.fd.get(), name, file_path);
  if (!file) {
    return file.error();
  }
  found.file = *file;
  auto text = read_record_text(dir.fd.get(), record_name, found.record, record_path);
  if (!text) {
    return text.error();
  }
  if (lib::Status decoded = decode_record(*text, found.entry.info); !decoded) {
    return lib::Error(record_path + ": " + decoded.error().message() + ", left out");
  }
  found.entry.directory = dir_path;
  found.entry.name = name;
  found.entry.quarantined = static_cast<std::int64_t>(found.record.st_mtim.tv_sec);
  return found;
}

// Every entry of the opened directory `dir`, oldest first, and what was left out.
lib::Result<Listing> list_entries(const sp::Directory& dir, const std::string& dir_path) {
  auto names = lib::directory_names(dir.fd.get(), dir_path);
  if (!names) {
    return names.error();
  }
  Listing listing;
  for (const std::string& name : *names) {
    if (is_record_name(name)) {
      ++listing.records;
      auto found = find_entry(dir, dir_path, *names, name);
      if (found) {
        listing.found.push_back(std::move(*found));
      } else {
        listing.left_out.push_back(found.error().message());
      }
    } else if (!names->contains(name + std::string(k_record_suffix))) {
      const std::string path = sp::join(dir_path, name);
      auto file = regular_file(dir.fd.get(), name, path);
      listing.left_out.push_back(file ? path + ": quarantined file without its record, left out"
                                      : file.error().message());
    }
  }
  std::sort(listing.found.begin(), listing.found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.entry.quarantined, a.entry.name) <
           std::tie(b.entry.quarantined, b.entry.name);
  });
  return listing;
}

// Removes `name` from `dir` while it still holds the file `listed`.
lib::Status remove_listed(int dir, const std::string& name, const struct stat& listed,
                          const std::string& path) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::errno_error("remove " + path, errno);
  }
  if (!same_file(now, listed) || !S_ISREG(now.st_mode)) {
    return lib::Error("remove " + path + ": changed since it was listed, left in place");
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    return lib::errno_error("remove " + path, errno);
  }
  return lib::Status::ok();
}

}  // namespace

std::string Entry::path() const {
  return sp::join(directory, name);
}

lib::Result<Inventory> ListQuarantine(const std::string& dir) {
  const sp::Directory opened = sp::open_directory(dir);
  if (!opened) {
    return lib::Error(opened.error);
  }
  auto listing = list_entries(opened, dir);
  if (!listing) {
    return listing.error();
  }
  Inventory inventory{{}, std::move(listing->left_out), listing->records};
  for (Found& found : listing->found) {
    inventory.entries.push_back(std::move(found.entry));
  }
  return inventory;
}

lib::Result<Purge> PurgeQuarantine(const std::string& dir, std::int64_t cutoff) {
  const sp::Directory opened = sp::open_directory(dir);
  if (!opened) {
    return lib::Error(opened.error);
  }
  auto listing = list_entries(opened, dir);
  if (!listing) {
    return listing.error();
  }
  Purge purge;
  purge.kept.left_out = std::move(listing->left_out);
  purge.kept.records = listing->records;
  for (Found& found : listing->found) {
    if (found.entry.quarantined >= cutoff) {
      purge.kept.entries.push_back(std::move(found.entry));
      continue;
    }
    // The file first: a record without its file is only left out, while a quarantined file is
    // never to be without its record.
    const std::string path = found.entry.path();
    lib::Status removed = remove_listed(opened.fd.get(), found.entry.name, found.file, path);
    if (removed) {
      removed = remove_listed(opened.fd.get(), found.entry.name + std::string(k_record_suffix),
                              found.record, path + std::string(k_record_suffix));
    }
    if (removed) {
      purge.removed.push_back(std::move(found.entry));
    } else {
      purge.failures.push_back(removed.error());
      purge.kept.entries.push_back(std::move(found.entry));
    }
  }
  return purge;
}

std::int64_t purge_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  if (__builtin_mul_overflow(days, k_seconds_per_day, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    return days > 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return cutoff;
}

std::string listing_table(const std::vector<Entry>& entries) {
  lib::Table table(k_titles, lib::Table::Alignment::left);
  table.colour_header(std::vector<std::string>(k_titles.size(), k_title_colour));
  for (const Entry& entry : entries) {
    const Info& info = entry.info;
    table.add_row({lib::printable(info.FilePath),
                   lib::printable(info.User.empty() ? std::to_string(info.UID) : info.User),
                   lib::local_time_text(entry.quarantined), lib::printable(info.Malware),
                   lib::printable(entry.path())});
  }
  return table.render();
}

}  // namespace quarfile
