#include "monitor/monitor.hpp"

#include "cp/panel.hpp"
#include "monitor/event_log.hpp"
#include "monitor/exclusion.hpp"
#include "monitor/watcher.hpp"
#include <limits.h>

#include "lib/daemon.hpp"
#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/line_reader.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "lib/single_instance.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"
#include "lib/walk.hpp"
#include "quarfile/quarfile.hpp"
#include "scanner/batch.hpp"
#include "scanner/detection_list.hpp"
#include "scanner/product_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace monitor {

namespace {

constexpr std::string_view k_create_table =
    R"(CREATE TABLE IF NOT EXISTS "monitoring_log" ()"
    R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "file_path" VARCHAR NOT NULL, )"
    R"("malware" VARCHAR NOT NULL, "action" VARCHAR NOT NULL, "quar_path" VARCHAR NOT NULL, )"
    R"("created_at" DATETIME DEFAULT CURRENT_TIMESTAMP, )"
    R"("updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP))";

constexpr std::string_view k_insert =
    "INSERT INTO monitoring_log(file_path, malware, quar_path, action) VALUES (?, ?, ?, ?)";

// The monitor's files name every account's files and detections: root's alone.
constexpr unsigned k_list_mode = 0600;

// The most of the watcher's output one cycle takes; the rest waits for the next cycles.
constexpr std::size_t k_max_batch_bytes = 32 * 1024 * 1024;

// Once this much of the watcher's output has been scanned, the output is emptied at the next
// moment when all of it has been taken.
constexpr std::int64_t k_empty_log_after = 4 * 1024 * 1024;

// Rows stored in one transaction: a burst of detections does not pay one disk flush per row,
// and a reader of the table still sees the rows of a long cycle come in.
constexpr std::size_t k_rows_per_transaction = 1000;

// A watcher that keeps ending is started again after a delay that doubles up to this.
constexpr std::chrono::seconds k_max_restart_delay{300};

// Whether ClamAV can read `path` from a line of its list: no line end in it, and short enough
// for the kernel to take whole.
bool fits_on_a_line(const std::string& path) {
  return path.find_first_of("\n\r") == std::string::npos && path.size() < PATH_MAX;
}

// The recorded paths with every directory among them replaced by the files under it. The
// watcher records a directory made or moved in, and watches it from then on only: what was
// written into it before the watch was placed, and all that a directory moved in holds, raised
// no event of its own. Links are not followed, the start included.
std::vector<std::string> with_directories_walked(std::vector<std::string> paths,
                                                 const Exclusion& exclude,
                                                 const lib::DirectorySkip& skip) {
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // The watcher leaves out only what the expression may hide; the rest is decided here.
      if (!exclude.excludes(path)) {
        files.push_back(std::move(path));
      }
      continue;
    }
    lib::walk_regular_files(
        path, lib::k_listing_max_size,
        [&](const std::string& file) {
          if (!exclude.excludes(file)) {
            files.push_back(file);
          }
        },
        skip);
  }
  return files;
}

// The paths of one cycle's batch that the list file cannot carry, scanned all the same.
struct Batch {
  std::size_t listed = 0;
  std::vector<std::string> unlisted;
};

// Writes `paths` into the batch file, one a line, each path once (a file written to several
// times in one period is scanned once, and so acted on once); names that no line can carry are
// kept apart.
lib::Result<Batch> write_batch(const std::vector<std::string>& paths,
                               const std::string& batch_file) {
  Batch batch;
  std::string list;
  std::unordered_set<std::string_view> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) {
      continue;
    }
    if (fits_on_a_line(path)) {
      list += path;
      list += '\n';
      ++batch.listed;
    } else {
      batch.unlisted.push_back(path);
    }
  }
  TRY(lib::write_file(batch_file, list, k_list_mode));
  return batch;
}

// The rows of one cycle, stored through one connection as they come.
class RowWriter {
 public:
  explicit RowWriter(const std::string& database) {
    auto db = lib::sqlite::Database::open(database);
    if (!db) {
      LOG_ERROR(db.error());
      return;
    }
    m_db.emplace(std::move(*db));
    auto insert = m_db->prepare(k_insert);
    if (!insert) {
      LOG_ERROR(insert.error());
      return;
    }
    m_insert.emplace(std::move(*insert));
  }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  ~RowWriter() { finish_transaction(); }

  void store(const LogRow& row) {
    if (!m_insert) {
      return;
    }
    if (!m_transaction) {
      auto transaction = lib::sqlite::Transaction::begin(*m_db);
      if (transaction) {
        m_transaction.emplace(std::move(*transaction));
      }
    }
    lib::Status stored = m_insert->reset();
    if (stored) {
      stored = m_insert->bind_all({row.file_path, row.malware, row.quar_path, row.action});
    }
    if (stored) {
      stored = m_insert->run();
    }
    if (!stored) {
      LOG_ERROR(stored.error());
    }
    if (++m_in_transaction == k_rows_per_transaction) {
      finish_transaction();
    }
  }

 private:
  void finish_transaction() {
    if (m_transaction) {
      if (lib::Status committed = m_transaction->commit(); !committed) {
        LOG_ERROR(committed.error());
      }
      m_transaction.reset();
    }
    m_in_transaction = 0;
  }

  std::optional<lib::sqlite::Database> m_db;
  std::optional<lib::sqlite::Statement> m_insert;
  std::optional<lib::sqlite::Transaction> m_transaction;
  std::size_t m_in_transaction = 0;
};

// The daemon's state: the watcher and the part of its output taken so far.
class Daemon {
 public:
  Daemon(const scanner::ScanContext& ctx, const config::ConfigStore& config)
      : m_ctx(ctx),
        m_config(config),
        m_layout(ctx.env.layout),
        m_exclude(ctx.env.inotify_exclude, ctx.env.inotify_exclude_built_in
                                               ? ExpressionOwner::built_in
                                               : ExpressionOwner::administrator),
        m_files{m_layout.inotify_log, m_layout.monitor_work_list, m_exclude.watcher_expression(),
                m_layout.inotify_pid_file},
        m_log(m_layout.inotify_log, m_layout.inotify_position) {}

  // startInotify: the directory lists, then the watcher. At start-up a list that cannot be made
  // ends the process; later the daemon tries again.
  void start_watcher(bool at_startup) {
    // The watcher appends to its output file and keeps its mode: made root's alone first.
    if (lib::Fd out(::open(m_layout.inotify_log.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        out) {
      ::fchmod(out.get(), 0600);
    }
    if (lib::Status listed = clearMonitorList(m_layout); !listed) {
      if (at_startup) {
        LOG_FATAL(listed.error());
      }
      LOG_ERROR(listed.error());
      schedule_restart();
      return;
    }
    m_log.seal();
    auto watcher = Watcher::start(m_files);
    if (!watcher) {
      LOG_ERROR(watcher.error());
      schedule_restart();
      return;
    }
    m_watcher.emplace(std::move(*watcher));
    m_rebind = true;
  }

  // The loop: the watcher's messages as they come, a cycle every period, until a signal.
  lib::ExitStatus run(lib::SignalWatch& signals) {
    for (;;) {
      lib::LoopSteps steps;
      steps.fd = m_watcher ? m_watcher->messages_fd() : -1;
      steps.on_readable = [this] { return take_messages(); };
      steps.tick = k_cycle_period;
      steps.on_tick = [this] {
        InotifyScan();
        return m_rebind ? lib::Flow::stop : lib::Flow::keep_going;
      };
      m_rebind = false;
      auto end = lib::run_loop(signals, steps);
      if (!end) {
        LOG_ERROR(end.error());
        return lib::ExitStatus::failure;
      }
      if (end->signal) {
        LOG_INFO("Signal ", *end->signal, " received: the monitor stops");
        return lib::ExitStatus::success;
      }
    }
  }

 private:
  lib::Flow take_messages() {
    const bool open = m_watcher->read_messages([this](WatcherNews news) {
      if (news == WatcherNews::watches_established) {
        m_restarts = 0;
      }
    });
    if (!open) {
      m_rebind = true;  // the watcher is ending: the next cycle sees to it
      return lib::Flow::stop;
    }
    return lib::Flow::keep_going;
  }

  // The first restart comes at the next cycle; each one after it waits twice as long as the
  // one before, up to k_max_restart_delay.
  void schedule_restart() {
    std::chrono::seconds delay{0};
    if (m_restarts > 0) {
      delay = std::min<std::chrono::seconds>(k_cycle_period * (1 << std::min(m_restarts - 1, 6)),
                                             k_max_restart_delay);
    }
    m_restart_at = std::chrono::steady_clock::now() + delay;
    ++m_restarts;
  }

  // A watcher that ended is logged and started again; never two at a time.
  void keep_watcher() {
    if (m_watcher) {
      if (auto end = m_watcher->ended()) {
        if (m_watcher->messages_fd() >= 0) {
          take_messages();
        }
        LOG_ERROR("inotifywait (pid ", m_watcher->pid(), ") ended: ", *end,
                  "; it is started again");
        m_watcher.reset();
        m_rebind = true;
        schedule_restart();
      }
    }
    if (!m_watcher && std::chrono::steady_clock::now() >= m_restart_at) {
      start_watcher(false);
    }
  }

  // One cycle: the paths recorded since the last one, scanned in one batch, each infected file
  // acted on and stored.
  void InotifyScan() {
    keep_watcher();
    auto paths = m_log.take(k_max_batch_bytes);
    if (!paths) {
      LOG_ERROR("Cannot open file", m_layout.inotify_log);
      LOG_DEBUG(paths.error());
      return;
    }
    if (paths->empty()) {
      LOG_DEBUG("No new file in last x mins");
      m_log.commit();
      empty_log_when_due();
      return;
    }
    auto batch =
        write_batch(with_directories_walked(std::move(*paths), m_exclude, m_own_dirs.skip()),
                    m_layout.inotify_batch);
    if (!batch) {
      LOG_ERROR(batch.error());
      return;  // the paths stay in the watcher's output for the next cycle
    }
    const std::string detections = lib::TempNam(m_ctx.env.tmp_dir, "torvelund-");
    if (detections.empty()) {
      return;  // TempNam logged why; the paths stay for the next cycle
    }
    LOG_DEBUG("Scanning ", batch->listed + batch->unlisted.size(),
              " files recorded by inotifywait");
    // An error is logged inside; the second engine's detections are acted on all the same.
    std::ignore = scanner::ScanAndSaveReportToFile(m_ctx, m_layout.inotify_batch, detections,
                                                   batch->unlisted);
    act_on_detections(detections);
    ::unlink(detections.c_str());
    m_log.commit();
    empty_log_when_due();
  }

  void act_on_detections(const std::string& detections) {
    auto text = lib::read_file(detections);
    if (!text) {
      LOG_DEBUG(text.error());
      return;
    }
    RowWriter rows(m_layout.monitor_database);
    scanner::InfectedListReader reader(*text);
    while (std::optional<lib::delimited::Record> record = reader.next()) {
      if (record->size() < 2) {
        continue;
      }
      // The path stays exactly as scanned: trimming it could name another file.
      const LogRow row = act_on((*record)[0], lib::trim((*record)[1]));
      rows.store(row);
      LOG_INFO(row.file_path, row.malware, row.quar_path, row.action);
    }
  }

  // Logs, deletes or quarantines one infected file, as the configuration says at this moment.
  LogRow act_on(const std::string& path, const std::string& malware) {
    LogRow row{path, malware, action_for(m_config.snapshot()->MonitoringAction), ""};
    if (row.action != "log" && m_own_dirs.contains(path)) {
      // A quarantined file stays where its account's restore-file finds it.
      LOG_INFO("Left in place: ", path, " is in a quarantine, report or temporary directory");
      row.action = "log";
    } else if (row.action == "delete") {
      if (lib::Status removed = quarfile::RemoveFile(path); !removed) {
        LOG_DEBUG(removed.error());
      }
    } else if (row.action == "quarantine") {
      quarfile::Info info;
      if (!path.starts_with('/')) {
        LOG_ERROR("Not an absolute path, not quarantined: ", path);
      } else if (quarfile::Quarantine(info, path, malware, m_ctx.env.quarantine_dir)) {
        row.quar_path = info.QuarPath;
      }
    }
    return row;
  }

  // Empties the watcher's output once enough of it was scanned and nothing in it waits,
  // holding the watcher still meanwhile so that no path can be written between the look and
  // the truncation.
  void empty_log_when_due() {
    if (m_log.position() < k_empty_log_after) {
      return;
    }
    const bool held = m_watcher && m_watcher->pause();
    if (m_watcher && !held) {
      return;  // it is ending; the next cycle starts another
    }
    if (lib::Status emptied = m_log.empty_if_taken(); !emptied) {
      LOG_ERROR(emptied.error());
    }
    if (held) {
      m_watcher->resume();
    }
  }

  const scanner::ScanContext& m_ctx;
  const scanner::ProductDirectories m_own_dirs{m_ctx.env};
  const config::ConfigStore& m_config;
  const config::Layout& m_layout;
  const Exclusion m_exclude;  // before m_files, which takes the watcher's part of it
  WatcherFiles m_files;
  EventLog m_log;
  std::optional<Watcher> m_watcher;
  bool m_rebind = false;  // the watcher changed: the loop watches its new messages
  int m_restarts = 0;     // watchers started in a row that ended before placing their watches
  std::chrono::steady_clock::time_point m_restart_at;
};

// Claims the daemon's PID file for this process; false when another daemon holds it.
bool claim_pid_file(const std::string& pid_file) {
  lib::PidClaim claim = lib::claim_pid_file(pid_file);
  if (!claim.taken) {
    LOG_ERROR("Another instance is already running with pid ", lib::trim(claim.content));
    return false;
  }
  lib::hold_until_exit(std::move(claim.lock));
  return true;
}

}  // namespace

// `path` and, for a database, its journal files made root's alone (0600): an earlier version made
// them readable by every account. The directory is root's, so the names are root's to follow.
void make_private(const std::string& path) {
  for (const std::string& file : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      LOG_ERROR(lib::errno_error("chmod " + file, errno));
    }
  }
}

void create_table(const std::string& database) {
  if (lib::Status created = lib::sqlite::create_database(database, k_create_table); !created) {
    LOG_ERROR(created.error());
  }
  make_private(database);
}

std::vector<std::string> watched_directories(const config::Layout& layout) {
  const cp::Panel panel = cp::scan_panel(cp::detect_panels(layout));
  std::vector<std::string> found;
  if (panel == cp::Panel::none) {
    const std::string home = layout.root + "/home";
    if (DIR* dir = ::opendir(home.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string web = home + "/" + name + "/public_html";
        struct stat st {};
        if (name.front() != '.' && ::lstat(web.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          found.push_back(web);
        }
      }
      ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    const std::string html = layout.root + "/var/www/html";
    struct stat st {};
    if (::lstat(html.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found.push_back(html);
    }
  } else {
    cp::WebDirectories web = cp::web_directories(panel, layout);
    if (!web.status) {
      LOG_WARN(web.status.error());
    }
    found = std::move(web.directories);
  }
  std::vector<std::string> listed;
  for (auto& directory : found) {
    if (directory.find_first_of("\n\r") != std::string::npos) {
      LOG_WARN("Not watched: a directory name holding a line end: ", lib::printable(directory));
    } else {
      listed.push_back(std::move(directory));
    }
  }
  return listed;
}

lib::Status clearMonitorList(const config::Layout& layout) {
  std::ignore = lib::ShellExec("/bin/bash " + layout.monitor_dir_script);  // Output ignored.
  auto reader = lib::LineReader::open(layout.monitor_list_file);
  TRY(reader);
  lib::Fd out(::open(layout.monitor_work_list.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, k_list_mode));
  if (!out) {
    return lib::errno_error("open " + layout.monitor_work_list, errno);
  }
  ::fchmod(out.get(), k_list_mode);  // whatever the umask
  std::string kept;
  std::string line;
  while (reader->next(line)) {
    const std::string path = lib::trim(line);
    if (!path.empty() && lib::path_exists(path)) {
      kept += path + "\n";
    }
  }
  return lib::write_all(out.get(), kept, layout.monitor_work_list);
}

std::string action_for(const std::string& monitoring_action) {
  if (monitoring_action == "delete" || monitoring_action == "quarantine") {
    return monitoring_action;
  }
  return "log";
}

lib::ExitStatus StartMonitoring(const scanner::ScanContext& ctx,
                                const config::ConfigStore& config) {
  const config::Layout& layout = ctx.env.layout;
  // A stop request from here on ends the daemon between two steps of its work.
  auto signals = lib::SignalWatch::install(lib::k_stop_signals);
  if (!signals) {
    LOG_ERROR(signals.error());
    return lib::ExitStatus::failure;
  }
  lib::LowerProcessPriority();
  if (!claim_pid_file(layout.monitor_pid_file)) {
    return lib::ExitStatus::failure;
  }

  // The watcher an earlier daemon left, then ours; its table; then the cycles.
  killOldInotifyPid(layout.inotify_pid_file);
  std::ignore = lib::make_directories(layout.log_dir, 0755);  // the watcher reports the failure
  Daemon daemon(ctx, config);
  daemon.start_watcher(true);
  create_table(layout.monitor_database);
  return daemon.run(*signals);
}

}  // namespace monitor
