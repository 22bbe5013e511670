#include "monitor/monitor.hpp"

#include "cp/panel.hpp"
#include "metrics/exposition.hpp"
#include "metrics/monitor.hpp"
#include "monitor/exclusion.hpp"
#include "monitor/fanotify.hpp"
#include "monitor/pending.hpp"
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
#include <charconv>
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
    R"("updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP, "writer_uid" INTEGER))";

// The column that names the account whose process wrote the file, added last to a table an
// earlier version made.
constexpr std::string_view k_add_writer =
    R"(ALTER TABLE "monitoring_log" ADD COLUMN "writer_uid" INTEGER)";

constexpr std::string_view k_insert =
    "INSERT INTO monitoring_log(file_path, malware, quar_path, action, writer_uid) "
    "VALUES (?, ?, ?, ?, ?)";

// The monitor's files name every account's files and detections: root's alone.
constexpr unsigned k_list_mode = 0600;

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

// The waiting paths with every directory among them replaced by the files under it that the
// exclude expression keeps (the paths themselves were judged as they came). inotifywait reports a
// directory made or moved in and watches it from then on only, so what was written into it
// before, and all that a directory moved in holds, raised no event of its own; a sweep adds a
// directory moved in whole. Links are not followed, the start included.
std::vector<std::string> with_directories_walked(std::vector<std::string> paths,
                                                 const Exclusion& exclude,
                                                 const lib::DirectorySkip& skip) {
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(std::move(path));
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
      stored = m_insert->bind_all(
          {row.file_path, row.malware, row.quar_path, row.action,
           row.writer_uid ? lib::sqlite::Value(static_cast<std::int64_t>(*row.writer_uid))
                          : lib::sqlite::Value(nullptr)});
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

// How far before a settled cycle's start a sweep by change time looks: the reading thread may
// not have read the last events of the moment yet.
constexpr std::chrono::seconds k_sweep_margin{10};

// How often the state file is brought up to date while the daemon runs (and once as it stops).
constexpr std::chrono::seconds k_save_state_every{60};

// How often the metrics file is written when nothing in it but the cycle's time changed.
constexpr std::chrono::seconds k_metrics_every{60};

std::time_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::system_clock::to_time_t(t);
}

// The time a daemon before this one kept in its state file.
std::optional<std::chrono::system_clock::time_point> read_settled(const std::string& path) {
  auto text = lib::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  const std::string value = lib::trim(*text);
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
}

// The watched directories, as the work list names them.
std::vector<std::string> read_work_list(const std::string& path) {
  std::vector<std::string> directories;
  auto reader = lib::LineReader::open(path);
  if (!reader) {
    LOG_ERROR(reader.error());
    return directories;
  }
  std::string line;
  while (reader->next(line)) {
    if (!line.empty()) {
      directories.push_back(line);
    }
  }
  return directories;
}

// The daemon's state: its watcher, the files waiting for a cycle, and how far back every change
// is known to have been scanned.
class Daemon {
 public:
  Daemon(const scanner::ScanContext& ctx, const config::ConfigStore& config)
      : m_ctx(ctx),
        m_config(config),
        m_layout(ctx.env.layout),
        m_settings(ctx.env.deployment),
        m_exclude(ctx.env.inotify_exclude, ctx.env.inotify_exclude_built_in
                                               ? ExpressionOwner::built_in
                                               : ExpressionOwner::administrator),
        m_files{m_layout.monitor_work_list, m_exclude.watcher_expression(),
                m_layout.inotify_pid_file} {}

  // The directory lists, the watched directories, then the watcher: fanotify unless the
  // settings say otherwise or it cannot be used, inotifywait else. A list that cannot be made
  // ends the process.
  void start_watching() {
    // An earlier version's event log and its position: the watcher now writes to a pipe.
    for (const std::string& old : {m_layout.inotify_log, m_layout.inotify_position}) {
      ::unlink(old.c_str());
    }
    if (lib::Status listed = clearMonitorList(m_layout); !listed) {
      LOG_FATAL(listed.error());
    }
    m_roots = std::make_unique<Roots>(read_work_list(m_layout.monitor_work_list));
    m_pending = std::make_unique<PendingSet>(
        *m_roots, static_cast<std::size_t>(m_settings.monitor_max_pending));
    m_settled = std::chrono::system_clock::now() - k_sweep_margin;
    m_last_sweep = m_settled;
    // What was written while no daemon watched: found by the first cycle's sweep.
    if (auto before = read_settled(m_layout.monitor_state); before && *before < m_settled) {
      m_settled = *before;
      m_pending->lost("the monitor was not running");
    }
    if (m_settings.monitor_watcher != "inotify") {
      FanotifyOptions options;
      options.descriptors_only = m_settings.monitor_watcher == "fanotify-descriptors";
      options.bounded_queue = m_settings.monitor_test_bounded_queue;
      auto fanotify = FanotifyWatcher::start(*m_roots, options, sink());
      if (fanotify) {
        m_fanotify = std::move(*fanotify);
        m_sweeps = m_fanotify->needs_sweeps();
        LOG_INFO("The monitor watches ", m_roots->size(), " directories through fanotify");
        return;
      }
      LOG_WARN("fanotify cannot be used (", fanotify.error().message(),
               "): the monitor watches through inotifywait");
    }
    m_sweeps = true;
    LOG_INFO("The monitor watches ", m_roots->size(), " directories through inotifywait");
    start_inotify();
  }

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A daemon that stops ends its inotifywait and keeps how far it had scanned.
  ~Daemon() {
    if (m_watcher) {
      m_watcher->kill();
    }
    if (m_roots) {
      save_state();
    }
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
  // Where both watchers hand the files written: those the exclude expression leaves out are
  // dropped here, the rest wait in the bounded set.
  WatcherSink sink() {
    return WatcherSink{[this](std::string path, std::optional<uid_t> writer) {
                         if (!m_exclude.excludes(path)) {
                           m_pending->add(std::move(path), writer);
                         }
                       },
                       [this](std::string why) { m_pending->lost(std::move(why)); }};
  }

  void start_inotify() {
    auto watcher = Watcher::start(m_files, [written = sink().written](std::string path) {
      written(std::move(path), std::nullopt);
    });
    if (!watcher) {
      LOG_ERROR(watcher.error());
      schedule_restart();
      return;
    }
    m_watcher.emplace(std::move(*watcher));
    m_rebind = true;
  }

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

  // An inotifywait that ended is logged and started again; never two at a time. What was
  // written while none watched is found by a sweep.
  void keep_watcher() {
    if (m_fanotify) {
      return;
    }
    if (m_watcher) {
      if (auto end = m_watcher->ended()) {
        if (m_watcher->messages_fd() >= 0) {
          take_messages();
        }
        LOG_ERROR("inotifywait (pid ", m_watcher->pid(), ") ended: ", *end,
                  "; it is started again");
        m_watcher.reset();
        m_rebind = true;
        m_pending->lost("inotifywait ended");
        schedule_restart();
      }
    }
    if (!m_watcher && std::chrono::steady_clock::now() >= m_restart_at) {
      if (lib::Status listed = clearMonitorList(m_layout); !listed) {
        LOG_ERROR(listed.error());
        schedule_restart();
        return;
      }
      start_inotify();
    }
  }

  // Adds every regular file under the watched directories whose change time is `since` or
  // later (a write, a move in and a change of mode all set it), walked without following links.
  // A directory whose change time is as recent is added whole, for the cycle to walk: a
  // directory moved in keeps its files' change times, and only its own tells of the move.
  void sweep(std::chrono::system_clock::time_point since) {
    const std::time_t from = seconds_since_epoch(since);
    const std::int64_t max_size = m_settings.scan_max_file_size;
    const lib::DirectorySkip own = m_own_dirs.skip();
    std::size_t found = 0;
    for (const std::string& root : m_roots->directories()) {
      lib::walk_regular_files(
          root,
          [&](const struct stat& st) {
            return st.st_ctim.tv_sec >= from && st.st_size <= max_size;
          },
          [&](const std::string& file) {
            if (!m_exclude.excludes(file)) {
              m_pending->add_found(file);
              ++found;
            }
          },
          [&](const std::string& directory, const struct stat& st) {
            if (own && own(directory, st)) {
              return true;
            }
            if (st.st_ctim.tv_sec >= from) {
              m_pending->add_found(directory);
              ++found;
              return true;  // walked whole by the cycle
            }
            return false;
          });
    }
    LOG_DEBUG("The sweep found ", found, " files and directories changed since it began looking");
  }

  // Sweeps when events were lost, and periodically where the watcher may miss files moved in
  // or lose events without a sign.
  void sweep_when_due(std::chrono::system_clock::time_point now) {
    if (std::optional<std::string> lost = m_pending->take_lost()) {
      ++m_losses;
      LOG_WARN("Events may have been lost (", *lost,
               "): the watched directories are swept for files changed since the last complete "
               "cycle");
      sweep(m_settled);
      m_last_sweep = now - k_sweep_margin;
      return;
    }
    if (m_sweeps && now - m_last_sweep >= std::chrono::seconds(m_settings.monitor_sweep_interval)) {
      const auto since = m_last_sweep;
      m_last_sweep = now - k_sweep_margin;
      sweep(std::min(since, m_settled));
    }
  }

  // One cycle, then the monitor's series for the node exporter.
  void InotifyScan() {
    cycle();
    write_metrics();
  }

  // Written when a value changed, and otherwise once a minute (the last cycle's time alone
  // changing), so that an idle monitor does not flush a file to disk every cycle.
  void write_metrics() {
    const std::string& dir = m_settings.metrics_textfile_dir;
    if (!metrics::textfile_dir_usable(dir)) {
      return;
    }
    metrics::MonitorSample sample;
    sample.pending_paths = static_cast<std::int64_t>(m_pending->size());
    sample.lag_seconds = std::chrono::duration<double>(m_pending->oldest_wait()).count();
    sample.overflows_total = m_losses;
    sample.scanned_total = m_scanned;
    sample.infected_total = m_infected;
    sample.last_cycle_unix = seconds_since_epoch(std::chrono::system_clock::now());
    const auto now = std::chrono::steady_clock::now();
    const bool changed = !m_metrics_written ||
                         m_metrics_written->pending_paths != sample.pending_paths ||
                         m_metrics_written->lag_seconds != sample.lag_seconds ||
                         m_metrics_written->overflows_total != sample.overflows_total ||
                         m_metrics_written->scanned_total != sample.scanned_total ||
                         m_metrics_written->infected_total != sample.infected_total;
    if (!changed && now - m_metrics_written_at < k_metrics_every) {
      return;
    }
    if (lib::Status written = metrics::WriteMonitorMetrics(dir, sample); !written) {
      LOG_WARN(written.error());
      return;
    }
    m_metrics_written = sample;
    m_metrics_written_at = now;
  }

  // One cycle: the files waiting, at most the cycle's number taken in turns from the accounts,
  // scanned in one batch, each infected file acted on and stored.
  void cycle() {
    keep_watcher();
    const auto now = std::chrono::system_clock::now();
    sweep_when_due(now);
    std::vector<Pending> taken =
        m_pending->take(static_cast<std::size_t>(m_settings.monitor_files_per_cycle));
    if (taken.empty()) {
      LOG_DEBUG("No new file in last x mins");
      settle(now);
      return;
    }
    std::unordered_map<std::string, uid_t> writers;
    std::vector<std::string> paths;
    paths.reserve(taken.size());
    for (auto& file : taken) {
      if (file.writer) {
        writers.emplace(file.path, *file.writer);
      }
      paths.push_back(std::move(file.path));
    }
    auto batch =
        write_batch(with_directories_walked(std::move(paths), m_exclude, m_own_dirs.skip()),
                    m_layout.inotify_batch);
    if (!batch) {
      LOG_ERROR(batch.error());
      m_pending->lost("the batch could not be written");
      return;
    }
    const std::string detections = lib::TempNam(m_ctx.env.tmp_dir, "torvelund-");
    if (detections.empty()) {
      m_pending->lost("no temporary file for the batch's detections");
      return;  // TempNam logged why
    }
    LOG_DEBUG("Scanning ", batch->listed + batch->unlisted.size(), " files written, ",
              m_pending->size(), " waiting");
    // An error is logged inside; the second engine's detections are acted on all the same.
    std::ignore = scanner::ScanAndSaveReportToFile(m_ctx, m_layout.inotify_batch, detections,
                                                   batch->unlisted);
    m_scanned += static_cast<std::int64_t>(batch->listed + batch->unlisted.size());
    act_on_detections(detections, writers);
    ::unlink(detections.c_str());
    settle(now);
  }

  // A cycle that leaves nothing waiting and lost nothing has scanned every change before it.
  void settle(std::chrono::system_clock::time_point cycle_start) {
    if (m_pending->settled()) {
      m_settled = cycle_start - k_sweep_margin;
      if (m_settled - m_saved >= k_save_state_every) {
        save_state();
      }
    }
  }

  void save_state() {
    if (lib::Status saved = lib::write_file_atomic(
            m_layout.monitor_state, std::to_string(seconds_since_epoch(m_settled)), k_list_mode);
        !saved) {
      LOG_ERROR(saved.error());
      return;
    }
    m_saved = m_settled;
  }

  void act_on_detections(const std::string& detections,
                         const std::unordered_map<std::string, uid_t>& writers) {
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
      LogRow row = act_on((*record)[0], lib::trim((*record)[1]));
      if (auto writer = writers.find(row.file_path); writer != writers.end()) {
        row.writer_uid = writer->second;
      }
      rows.store(row);
      ++m_infected;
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

  const scanner::ScanContext& m_ctx;
  const scanner::ProductDirectories m_own_dirs{m_ctx.env};
  const config::ConfigStore& m_config;
  const config::Layout& m_layout;
  const config::Deployment& m_settings;
  const Exclusion m_exclude;  // before m_files, which takes the watcher's part of it
  WatcherFiles m_files;
  std::unique_ptr<Roots> m_roots;
  std::unique_ptr<PendingSet> m_pending;  // before the watchers, whose threads fill it
  std::unique_ptr<FanotifyWatcher> m_fanotify;
  std::optional<Watcher> m_watcher;
  bool m_sweeps = false;  // whether the watcher may miss files moved in or lose events unsaid
  std::chrono::system_clock::time_point m_settled;     // every change before it was scanned
  std::chrono::system_clock::time_point m_last_sweep;  // where the last sweep began looking
  std::chrono::system_clock::time_point m_saved;       // m_settled as the state file has it
  // For the metrics: times events were lost, files scanned and found infected since the start.
  std::int64_t m_losses = 0;
  std::int64_t m_scanned = 0;
  std::int64_t m_infected = 0;
  std::optional<metrics::MonitorSample> m_metrics_written;  // what the file holds
  std::chrono::steady_clock::time_point m_metrics_written_at;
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

namespace {

// Whether the table has its writer column. (Selecting the column would not tell: SQLite reads a
// double-quoted name that is no column as a text.)
bool has_writer_column(lib::sqlite::Database& db) {
  auto columns =
      db.prepare("SELECT 1 FROM pragma_table_info('monitoring_log') WHERE name = 'writer_uid'");
  if (!columns) {
    LOG_ERROR(columns.error());
    return true;  // nothing to add that could be told
  }
  auto row = columns->step();
  return !row || *row;
}

}  // namespace

void create_table(const std::string& database) {
  if (lib::Status created = lib::sqlite::create_database(database, k_create_table); !created) {
    LOG_ERROR(created.error());
  } else if (auto db = lib::sqlite::Database::open(database); !db) {
    LOG_ERROR(db.error());
  } else if (!has_writer_column(*db)) {
    if (lib::Status added = db->execute(k_add_writer); !added) {
      LOG_ERROR(added.error());
    }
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
  daemon.start_watching();
  create_table(layout.monitor_database);
  return daemon.run(*signals);
}

}  // namespace monitor
