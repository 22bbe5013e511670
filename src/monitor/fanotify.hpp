#pragma once

#include "monitor/pending.hpp"

#include "lib/fd.hpp"
#include "lib/reader_thread.hpp"
#include "lib/result.hpp"

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

// How the watcher learns of the files written on one file system.
enum class FanotifyMode {
  // The directory's handle and the file's name (FAN_REPORT_DFID_NAME) on a mark of the whole
  // file system: writes, closes after writing, files made and files moved in, without opening
  // anything.
  handles,
  // The same on a mount mark (a btrfs subvolume before Linux 6.8 refuses file-system marks),
  // where the kernel reports no files made or moved in: a periodic sweep finds those.
  handles_without_moves,
  // A descriptor of the written file with each write and close after writing (overlayfs before
  // 6.6, tmpfs and older kernels report no handles): a periodic sweep finds files moved in.
  descriptors,
};

const char* describe(FanotifyMode mode);

struct FanotifyOptions {
  // Every file system in the descriptor mode, as where handles are refused.
  bool descriptors_only = false;
  // The kernel's default queue (16384 events) instead of an unlimited one, so that a burst
  // overflows it: for tests of the recovery from lost events.
  bool bounded_queue = false;
};

// What the reading thread hands on: a path written (with its writer's UID when the writer still
// runs), and the news that events were lost.
struct WatcherSink {
  std::function<void(std::string path, std::optional<uid_t> writer)> written;
  std::function<void(std::string why)> lost;
};

// The watcher on fanotify: one mark per file system that holds watched directories (a mount
// mark where that is refused), read continuously by a thread of its own at the normal priority,
// so that the kernel's queue never holds more than a moment's events. It hands on every file
// written, made or moved in under any watched directory; what the exclude expression leaves out
// is the sink's to judge. Needs root (CAP_SYS_ADMIN).
class FanotifyWatcher {
 public:
  // Marks the file systems of `roots` and starts reading. An error when fanotify cannot be used
  // at all (the kernel lacks it, or the process may not use it): the caller falls back.
  static lib::Result<std::unique_ptr<FanotifyWatcher>> start(const Roots& roots,
                                                             const FanotifyOptions& options,
                                                             WatcherSink sink);
  FanotifyWatcher(const FanotifyWatcher&) = delete;
  FanotifyWatcher& operator=(const FanotifyWatcher&) = delete;
  ~FanotifyWatcher();  // stops the thread and removes the marks

  // Whether some file system reports no files moved in, so that the daemon sweeps periodically.
  bool needs_sweeps() const { return m_needs_sweeps; }

  struct FileSystem;  // one marked file system (fanotify.cpp)

 private:
  FanotifyWatcher() = default;
  // Starts the thread that reads both groups' events as they come.
  lib::Status start_reading();

  const Roots* m_roots = nullptr;
  WatcherSink m_sink;
  lib::Fd m_handles;      // the group reporting handles and names
  lib::Fd m_descriptors;  // the group reporting descriptors
  std::vector<std::unique_ptr<FileSystem>> m_file_systems;
  bool m_pidfds = false;  // whether events carry a pidfd of their writer (Linux 5.15)
  bool m_needs_sweeps = false;
  std::unique_ptr<lib::ReaderThread> m_reader;  // last: it reads the members above
};

}  // namespace monitor
