#include "monitor/fanotify.hpp"

#include <limits.h>

#include "lib/log.hpp"
#include "lib/reader_thread.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace monitor {

namespace {

// What the handle mode asks for: writes, closes after writing (a writer that keeps its file open
// is seen at its first write), files made (a hard link made into a web root holds its content
// already) and files or directories moved in.
constexpr std::uint64_t k_handle_events =
    FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR;
// What a mount mark and the descriptor mode can have reported.
constexpr std::uint64_t k_write_events = FAN_MODIFY | FAN_CLOSE_WRITE;

// One read of a group's queue.
constexpr std::size_t k_read_buffer = 256 * 1024;

// Directory handles resolved to paths, kept until a directory moves (its path and those below it
// change) or this many are held.
constexpr std::size_t k_directory_cache = 65536;

// Directories outside the watched ones whose writes the kernel is asked not to report, at most.
constexpr std::size_t k_ignored_directories = 16384;

struct FsId {
  std::array<char, sizeof(fsid_t)> bytes{};
  bool operator==(const FsId&) const = default;
};

FsId fsid_of(const fsid_t& id) {
  FsId f;
  std::memcpy(f.bytes.data(), &id, sizeof id);
  return f;
}

// A file handle as name_to_handle_at and the kernel's events give it, in storage aligned for it.
struct Handle {
  alignas(file_handle) std::array<unsigned char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  file_handle* get() { return reinterpret_cast<file_handle*>(storage.data()); }
};

// The path an open descriptor names, as the kernel shows it; none when the file is gone.
std::optional<std::string> path_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    return std::nullopt;
  }
  std::array<char, PATH_MAX> link{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= link.size() || link[0] != '/') {
    return std::nullopt;
  }
  return std::string(link.data(), static_cast<std::size_t>(n));
}

// The file-system UID of a running process (the identity its writes were made with).
std::optional<uid_t> fs_uid_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::array<char, 4096> buffer{};
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) {
    return std::nullopt;
  }
  const std::string_view status(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t line = status.find("\nUid:");
  if (line == std::string_view::npos) {
    return std::nullopt;
  }
  // "Uid:" real, effective, saved and file-system UIDs.
  const char* p = status.data() + line + 5;
  const char* end = status.data() + status.size();
  uid_t uid = 0;
  for (int field = 0; field < 4; ++field) {
    while (p < end && (*p == '\t' || *p == ' ')) {
      ++p;
    }
    const auto [next, error] = std::from_chars(p, end, uid);
    if (error != std::errc()) {
      return std::nullopt;
    }
    p = next;
  }
  return uid;
}

// Whether the process that `pidfd` refers to still runs: then the PID read before named it.
bool still_runs(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

lib::Fd make_group(unsigned flags, bool& pidfds) {
  constexpr unsigned k_file_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  for (const bool with_pidfd : {true, false}) {
    for (const unsigned file_flags : {k_file_flags | O_NOATIME, k_file_flags}) {
      const int fd = ::fanotify_init(flags | (with_pidfd ? FAN_REPORT_PIDFD : 0U), file_flags);
      if (fd >= 0) {
        pidfds = with_pidfd;
        return lib::Fd(fd);
      }
      if (errno != EINVAL) {
        return lib::Fd();
      }
    }
  }
  return lib::Fd();
}

}  // namespace

struct FanotifyWatcher::FileSystem {
  dev_t device = 0;
  FsId fsid;
  FanotifyMode mode = FanotifyMode::descriptors;
  std::string first;                            // the first watched directory on it
  std::vector<std::pair<int, lib::Fd>> mounts;  // mount ID and a directory of it, per mount
};

const char* describe(FanotifyMode mode) {
  switch (mode) {
    case FanotifyMode::handles:
      return "directory handles and names, on the whole file system";
    case FanotifyMode::handles_without_moves:
      return "directory handles and names, on the mount (files moved in are found by sweeps)";
    case FanotifyMode::descriptors:
      return "descriptors of written files (files moved in are found by sweeps)";
  }
  return "";
}

namespace {

// Whether a handle of the directory `dir` can be turned back into the directory: overlayfs
// without its NFS export option reports handles it cannot open.
bool handles_open(int dir, int& mount_id) {
  Handle handle;
  handle.get()->handle_bytes = MAX_HANDLE_SZ;
  if (::name_to_handle_at(dir, "", handle.get(), &mount_id, AT_EMPTY_PATH) != 0) {
    return false;
  }
  lib::Fd opened(::open_by_handle_at(dir, handle.get(), O_PATH | O_CLOEXEC));
  return static_cast<bool>(opened);
}

}  // namespace

lib::Result<std::unique_ptr<FanotifyWatcher>> FanotifyWatcher::start(const Roots& roots,
                                                                     const FanotifyOptions& options,
                                                                     WatcherSink sink) {
  std::unique_ptr<FanotifyWatcher> w(new FanotifyWatcher());
  w->m_roots = &roots;
  w->m_sink = std::move(sink);
  const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK |
                        (options.bounded_queue ? 0U : FAN_UNLIMITED_QUEUE);
  bool pidfds = false;
  w->m_descriptors = make_group(base, pidfds);
  if (!w->m_descriptors) {
    return lib::errno_error("fanotify_init", errno);
  }
  w->m_pidfds = pidfds;
  if (!options.descriptors_only) {
    bool handle_pidfds = false;
    w->m_handles = make_group(base | FAN_REPORT_DFID_NAME, handle_pidfds);
    if (w->m_handles && handle_pidfds != pidfds) {
      w->m_handles.reset();  // both groups alike, or handles none: kernels give both or neither
    }
  }

  for (const std::string& root : roots.directories()) {
    lib::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct statfs sfs {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || ::fstatfs(dir.get(), &sfs) != 0) {
      LOG_WARN("Not watched: ", lib::errno_error(root, errno));
      continue;
    }
    FileSystem* fs = nullptr;
    for (auto& known : w->m_file_systems) {
      if (known->device == st.st_dev) {
        fs = known.get();
      }
    }
    int mount_id = -1;
    const bool openable = w->m_handles && handles_open(dir.get(), mount_id);
    if (fs != nullptr) {
      // Another watched directory of a marked file system: a mount of its own resolves the
      // handles of what is written through it.
      const bool new_mount =
          std::none_of(fs->mounts.begin(), fs->mounts.end(),
                       [&](const auto& mount) { return mount.first == mount_id; });
      if (fs->mode != FanotifyMode::descriptors && openable && new_mount) {
        if (fs->mode == FanotifyMode::handles_without_moves &&
            ::fanotify_mark(w->m_handles.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, k_write_events,
                            dir.get(), nullptr) != 0) {
          LOG_WARN("Not watched: ", lib::errno_error("fanotify_mark " + root, errno));
          continue;
        }
        fs->mounts.emplace_back(mount_id, std::move(dir));
      }
      continue;
    }
    auto added = std::make_unique<FileSystem>();
    added->device = st.st_dev;
    added->fsid = fsid_of(sfs.f_fsid);
    added->first = root;
    bool marked = false;
    if (openable) {
      if (::fanotify_mark(w->m_handles.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, k_handle_events,
                          dir.get(), nullptr) == 0) {
        added->mode = FanotifyMode::handles;
        marked = true;
      } else if (errno == EXDEV &&
                 ::fanotify_mark(w->m_handles.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, k_write_events,
                                 dir.get(), nullptr) == 0) {
        added->mode = FanotifyMode::handles_without_moves;
        marked = true;
      }
    }
    if (!marked) {
      added->mode = FanotifyMode::descriptors;
      if (::fanotify_mark(w->m_descriptors.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                          k_write_events, dir.get(), nullptr) == 0 ||
          (errno == EXDEV && ::fanotify_mark(w->m_descriptors.get(), FAN_MARK_ADD | FAN_MARK_MOUNT,
                                             k_write_events, dir.get(), nullptr) == 0)) {
        marked = true;
      }
    }
    if (!marked) {
      const int error = errno;
      if (w->m_file_systems.empty() && (error == EPERM || error == ENOSYS)) {
        return lib::errno_error("fanotify_mark " + root, error);
      }
      LOG_WARN("Not watched: ", lib::errno_error("fanotify_mark " + root, error));
      continue;
    }
    LOG_INFO("fanotify watches the file system of ", root, " through ", describe(added->mode));
    if (added->mode != FanotifyMode::handles) {
      w->m_needs_sweeps = true;
    }
    if (added->mode != FanotifyMode::descriptors) {
      added->mounts.emplace_back(mount_id, std::move(dir));
    }
    w->m_file_systems.push_back(std::move(added));
  }
  if (w->m_file_systems.empty() && roots.size() > 0) {
    return lib::Error("fanotify: none of the watched directories could be marked");
  }

  TRY(w->start_reading());
  return w;
}

FanotifyWatcher::~FanotifyWatcher() = default;

namespace {

// The reading thread's state while it turns one read's events into paths.
class EventReader {
 public:
  EventReader(const Roots& roots, const WatcherSink& sink, bool pidfds, int handles,
              const std::vector<std::unique_ptr<FanotifyWatcher::FileSystem>>& file_systems)
      : m_roots(roots),
        m_sink(sink),
        m_pidfds(pidfds),
        m_handles(handles),
        m_file_systems(file_systems) {}

  void events(const char* buffer, std::size_t length) {
    m_writers.clear();  // a PID's UID is reused within one read only
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    auto left = static_cast<ssize_t>(length);
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      one(*event);
    }
  }

 private:
  void one(const fanotify_event_metadata& event) {
    lib::Fd file(event.fd >= 0 ? event.fd : -1);
    if (event.vers != FANOTIFY_METADATA_VERSION) {
      m_sink.lost("fanotify reported an event of an unknown version");
      return;
    }
    lib::Fd pidfd;
    const fanotify_event_info_fid* directory = nullptr;
    const char* base = reinterpret_cast<const char*>(&event);
    for (std::size_t at = event.metadata_len;
         at + sizeof(fanotify_event_info_header) <= event.event_len;) {
      const auto* header = reinterpret_cast<const fanotify_event_info_header*>(base + at);
      if (header->len == 0 || at + header->len > event.event_len) {
        break;
      }
      if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
        directory = reinterpret_cast<const fanotify_event_info_fid*>(header);
      } else if (header->info_type == FAN_EVENT_INFO_TYPE_PIDFD) {
        const int fd = reinterpret_cast<const fanotify_event_info_pidfd*>(header)->pidfd;
        if (fd >= 0) {
          pidfd.reset(fd);
        }
      }
      at += header->len;
    }
    if ((event.mask & FAN_Q_OVERFLOW) != 0) {
      m_sink.lost("the kernel's fanotify queue overflowed");
      return;
    }
    if (event.pid == m_self) {
      return;  // the monitor's own quarantines and deletions
    }
    std::optional<std::string> path;
    if ((event.mask & FAN_ONDIR) != 0) {
      if ((event.mask & FAN_MOVED_TO) == 0) {
        return;  // a directory made: its files raise their own events
      }
      m_directories.clear();  // the paths of all below it changed
      forget_ignored();
    }
    if (directory != nullptr) {
      path = named_path(*directory);
    } else if (file) {
      struct stat st {};
      if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        path = path_of(file.get());
      }
    }
    if (!path || !m_roots.index_of(*path)) {
      return;
    }
    m_sink.written(std::move(*path), writer(event.pid, pidfd));
  }

  std::optional<uid_t> writer(pid_t pid, const lib::Fd& pidfd) {
    if (m_pidfds && !pidfd) {
      return std::nullopt;  // the writer had ended when the event was read
    }
    if (auto known = m_writers.find(pid); known != m_writers.end()) {
      return known->second;
    }
    std::optional<uid_t> uid = fs_uid_of(pid);
    if (uid && pidfd && !still_runs(pidfd.get())) {
      uid.reset();  // it ended meanwhile: its PID may name another process now
    }
    m_writers.emplace(pid, uid);
    return uid;
  }

  // The directory's path joined with the file's name.
  std::optional<std::string> named_path(const fanotify_event_info_fid& info) {
    const auto* reported = reinterpret_cast<const file_handle*>(info.handle);
    if (reported->handle_bytes > MAX_HANDLE_SZ) {
      return std::nullopt;
    }
    const std::size_t handle_size = sizeof(file_handle) + reported->handle_bytes;
    const char* name = reinterpret_cast<const char*>(info.handle) + handle_size;
    std::string key(reinterpret_cast<const char*>(&info.fsid), sizeof info.fsid);
    key.append(reinterpret_cast<const char*>(info.handle), handle_size);
    auto cached = m_directories.find(key);
    if (cached == m_directories.end()) {
      std::optional<Resolved> resolved = directory_path(info, handle_size);
      if (!resolved) {
        return std::nullopt;
      }
      if (m_directories.size() >= k_directory_cache) {
        m_directories.clear();
      }
      const bool watched = m_roots.index_of(resolved->path).has_value();
      if (!watched) {
        ignore_writes_in(*resolved);
      }
      cached = m_directories.emplace(std::move(key), Directory{std::move(resolved->path), watched})
                   .first;
    }
    // A busy writer elsewhere on the file system costs a lookup per event, nothing more.
    if (!cached->second.watched || std::strcmp(name, ".") == 0) {
      return std::nullopt;
    }
    const std::string& dir = cached->second.path;
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
  }

  // A directory an event named: its path, and how to open it again.
  struct Resolved {
    std::string path;
    const FanotifyWatcher::FileSystem* fs = nullptr;
    int mount = -1;  // the directory of the mount it was opened through
    Handle handle;
  };

  std::optional<Resolved> directory_path(const fanotify_event_info_fid& info,
                                         std::size_t handle_size) {
    fsid_t id{};
    std::memcpy(&id, &info.fsid, sizeof id);
    const FsId fsid = fsid_of(id);
    Resolved resolved;
    std::memcpy(resolved.handle.storage.data(), info.handle, handle_size);
    std::optional<Resolved> first;
    for (const auto& fs : m_file_systems) {
      if (!(fs->fsid == fsid)) {
        continue;
      }
      for (const auto& [mount_id, dir] : fs->mounts) {
        lib::Fd opened(::open_by_handle_at(dir.get(), resolved.handle.get(), O_PATH | O_CLOEXEC));
        if (!opened) {
          continue;
        }
        std::optional<std::string> path = path_of(opened.get());
        if (!path) {
          continue;
        }
        resolved.path = std::move(*path);
        resolved.fs = fs.get();
        resolved.mount = dir.get();
        if (m_roots.index_of(resolved.path)) {
          return resolved;
        }
        if (!first) {
          first = resolved;
        }
      }
    }
    return first;
  }

  // Asks the kernel to stop reporting writes to the files of a directory that no watched
  // directory holds: a busy writer elsewhere on a marked file system (a database, the system's
  // logs) then costs nothing. Only where directories moved are reported (the whole file system
  // in the handle mode), since each such move takes every one of these marks away again: a
  // directory moved under a watched one must not keep its mark. Files made or moved into such a
  // directory are still reported, and so is a directory moved in, which the cycle walks. Linux
  // 6.0 and later; at most k_ignored_directories at a time.
  void ignore_writes_in(Resolved& directory) {
    if (m_ignore_refused || directory.fs == nullptr ||
        directory.fs->mode != FanotifyMode::handles || m_ignored >= k_ignored_directories) {
      return;
    }
    lib::Fd opened(::open_by_handle_at(directory.mount, directory.handle.get(),
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
      return;
    }
    if (::fanotify_mark(m_handles, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV,
                        k_write_events | FAN_EVENT_ON_CHILD, opened.get(), nullptr) != 0) {
      m_ignore_refused = errno == EINVAL;  // a kernel before 6.0
      return;
    }
    ++m_ignored;
  }

  // Takes every ignore mark away (a directory moved: it may be under a watched one now).
  void forget_ignored() {
    if (m_ignored > 0 && ::fanotify_mark(m_handles, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) == 0) {
      m_ignored = 0;
    }
  }

  const Roots& m_roots;
  const WatcherSink& m_sink;
  const bool m_pidfds;
  const int m_handles;  // the group reporting handles
  const std::vector<std::unique_ptr<FanotifyWatcher::FileSystem>>& m_file_systems;
  std::size_t m_ignored = 0;  // directories whose writes the kernel no longer reports
  bool m_ignore_refused = false;
  const pid_t m_self = ::getpid();
  struct Directory {
    std::string path;
    bool watched = false;  // under a watched directory
  };
  std::unordered_map<std::string, Directory> m_directories;
  std::unordered_map<pid_t, std::optional<uid_t>> m_writers;
};

}  // namespace

lib::Status FanotifyWatcher::start_reading() {
  auto reader =
      std::make_shared<EventReader>(*m_roots, m_sink, m_pidfds, m_handles.get(), m_file_systems);
  auto buffer = std::make_shared<std::vector<char>>(k_read_buffer);
  const std::vector<int> groups = {m_handles.get(), m_descriptors.get()};
  auto reading = lib::ReaderThread::start(
      groups,
      [this, groups, reader, buffer](std::size_t group) {
        // Everything queued, so that the kernel holds no more than a moment's events.
        for (;;) {
          const ssize_t n = ::read(groups[group], buffer->data(), buffer->size());
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n <= 0) {
            if (n < 0 && errno != EAGAIN) {
              LOG_ERROR(lib::errno_error("read of fanotify", errno));
              m_sink.lost("a read of fanotify's queue failed");
            }
            return true;
          }
          reader->events(buffer->data(), static_cast<std::size_t>(n));
        }
      },
      [this](const lib::Error& error) {
        LOG_ERROR("fanotify: ", error);
        m_sink.lost("the fanotify reader failed");
      });
  TRY(reading);
  m_reader = std::move(*reading);
  return lib::Status::ok();
}

}  // namespace monitor
