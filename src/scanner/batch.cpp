#include "scanner/batch.hpp"

#include "service/client.hpp"
#include "sharing/verdict_cache.hpp"
#include <sched.h>

#include "lib/delimited.hpp"
#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/interrupt.hpp"
#include "lib/line_reader.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"
#include "scanner/clamav.hpp"
#include "scanner/ignore.hpp"
#include "scanner/scan_output.hpp"
#include "scanner/service_scan.hpp"
#include "scanner/shared_content.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace scanner {

namespace {

// ClamAV's cost per file (opening it, a temporary directory per file, matcher set-up) is about
// what reading 16 to 100 KiB of it costs, depending on the signature set and the file system, so
// a file weighs its size plus 32 KiB when the list is shared out by bytes.
constexpr std::int64_t k_file_cost = 32 * 1024;

// Paths handed to one second-engine thread at a time.
constexpr std::size_t k_batch_size = 64;

using PathSet = std::unordered_set<std::string>;

// Logs at debug level how long a step took, when the step ends.
class StepTimer {
 public:
  explicit StepTimer(std::string step) : m_step(std::move(step)) {}
  ~StepTimer() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - m_start;
    LOG_DEBUG(m_step, " took ", fmt::format("{:.3f}", took.count()), " s");
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  std::string m_step;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// The temporary files of one batch, removed when it returns.
class TemporaryFiles {
 public:
  explicit TemporaryFiles(std::string directory) : m_directory(std::move(directory)) {}
  ~TemporaryFiles() {
    for (const auto& path : m_paths) {
      ::unlink(path.c_str());
    }
  }
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  // A new empty file named after `prefix`, or an empty text (TempNam logs why).
  std::string create(const std::string& prefix) {
    std::string path = lib::TempNam(m_directory, prefix);
    if (!path.empty()) {
      m_paths.push_back(path);
    }
    return path;
  }

 private:
  std::string m_directory;
  std::vector<std::string> m_paths;
};

// One ClamAV process's share of the filtered list.
struct Shard {
  std::string list;    // the paths it scans, one per line
  std::string output;  // what it prints
  std::int64_t weight = 0;
  std::int64_t files = 0;
};

// The progress line of a recorded scan, when it has one.
void start_step(const ScanContext& ctx, std::string label, std::int64_t total) {
  if (ctx.progress != nullptr) {
    ctx.progress->start(std::move(label), total);
  }
}

void count_done(const ScanContext& ctx, std::int64_t files) {
  if (ctx.progress != nullptr) {
    ctx.progress->advance(files);
  }
}

std::int64_t files_in(const std::vector<Shard>& shards) {
  std::int64_t files = 0;
  for (const auto& shard : shards) {
    files += shard.files;
  }
  return files;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::int64_t weight_of(const std::string& path) {
  struct stat st {};
  const std::int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  return size + k_file_cost;
}

// The listed paths that `filter` does not ignore, read a run at a time in list order.
class FilteredList {
 public:
  FilteredList(const IgnoreFilter& filter, const std::string& list_path) : m_filter(filter) {
    auto reader = lib::LineReader::open(list_path);
    if (!reader) {
      LOG_ERROR(reader.error());
      return;
    }
    m_reader.emplace(std::move(*reader));
  }

  // The next paths, at most `most` of them, into `paths`; false when none is left.
  bool next(std::vector<std::string>& paths, std::size_t most) {
    paths.clear();
    std::string line;
    while (m_reader && paths.size() < most && m_reader->next(line)) {
      std::string path(clamav::listed_path(line));
      if (!path.empty() && !m_filter.ignores(path)) {
        paths.push_back(std::move(path));
      }
    }
    if (m_reader && paths.size() < most && !m_reader->status()) {
      LOG_ERROR(m_reader->status().error());
      m_reader.reset();
    }
    return !paths.empty();
  }

 private:
  const IgnoreFilter& m_filter;
  std::optional<lib::LineReader> m_reader;
};

// Writes paths into the shards' lists, emptied first, each path to the shard with the least
// weight so far, so that every ClamAV process has about as much to read.
class ShardWriter {
 public:
  explicit ShardWriter(std::vector<Shard>& shards) : m_shards(shards) {
    for (auto& shard : shards) {
      shard.weight = 0;
      shard.files = 0;
      m_lists.emplace_back(shard.list, std::ios::binary | std::ios::trunc);
    }
  }
  ~ShardWriter() {
    for (std::size_t i = 0; i < m_lists.size(); ++i) {
      if (!m_lists[i].flush()) {
        LOG_ERROR("write ", m_shards[i].list, ": the list for ClamAV is incomplete");
      }
    }
  }
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

  void add(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      auto lightest =
          std::min_element(m_shards.begin(), m_shards.end(),
                           [](const auto& a, const auto& b) { return a.weight < b.weight; });
      lightest->weight += weight_of(path);
      lightest->files += 1;
      m_lists[static_cast<std::size_t>(lightest - m_shards.begin())] << path << '\n';
    }
  }

 private:
  std::vector<Shard>& m_shards;
  std::vector<std::ofstream> m_lists;
};

// Rewrites the shards' lists to hold `paths`.
void share_out(const std::vector<std::string>& paths, std::vector<Shard>& shards) {
  ShardWriter(shards).add(paths);
}

// One ClamAV process per shard, all at once, each printing into its shard's output file. ClamAV
// prints only detections, so progress counts a shard's files when its process ends, and
// `finished[i]` tells whether shard i's process got through its list (no signal stopped it). The
// error says why ClamAV scanned nothing: its signatures did not load.
lib::Status run_clamav(const ScanContext& ctx, const std::vector<Shard>& shards,
                       std::vector<char>& finished) {
  finished.assign(shards.size(), 0);
  start_step(ctx, "ClamAV", files_in(shards));
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  auto scan = [&](const Shard& shard) {
    const StepTimer timer(
        fmt::format("ClamAV over {} files of {} weighed bytes", shard.files, shard.weight));
    lib::Fd output(::open(shard.output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!output) {
      LOG_ERROR(lib::errno_error("open " + shard.output, errno));
      return;
    }
    // The exit status says whether something was found, or something went wrong: a file gone
    // or unreadable (which standard error names, and the scan goes on), or signatures that did
    // not load.
    const lib::ExecResult run =
        lib::run(lib::Command{clamav::batch_args(ctx.env.clamscan, ctx.env.layout.signature_dir,
                                                 shard.list, ctx.env.deployment.scan_max_file_size),
                              std::nullopt, lib::Stream::file, output.get(), lib::Stream::capture});
    if (auto failed = clamav::load_failure(run)) {
      std::lock_guard lock(failure_mutex);
      failure = std::move(failed);
    }
    // A run stopped by a signal did not get through its files.
    if (!lib::interrupt::requested()) {
      count_done(ctx, shard.files);
      finished[static_cast<std::size_t>(&shard - shards.data())] = 1;
    }
  };
  std::vector<std::thread> threads;
  for (const auto& shard : shards) {
    if (shard.files > 0) {
      threads.emplace_back(scan, std::cref(shard));
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  if (failure) {
    return lib::Error("ClamAV could not load its signatures and scanned nothing: " + *failure);
  }
  return lib::Status::ok();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  auto reader = lib::LineReader::open(path);
  if (!reader) {
    LOG_DEBUG(reader.error());
    return lines;
  }
  std::string line;
  while (reader->next(line)) {
    lines.push_back(line);
  }
  return lines;
}

// A ClamAV detection as the lists hold it: the path bare as submitted, ": " and the name. A
// path that no line can carry is quoted instead; it reads back the same way.
std::string clamav_record(const std::string& path, const std::string& name) {
  if (path.find_first_of("\n\r") == std::string::npos) {
    return path + ": " + name + "\n";
  }
  return lib::delimited::format_record({path, " " + name}, ':');
}

// One detection of a batch, by either engine.
struct Detection {
  std::string path;
  std::string name;
  bool clamav = false;

  // The record of the infected-file list, with its line feed.
  std::string record() const {
    return clamav ? clamav_record(path, name) : lib::delimited::format_record({path, name}, ':');
  }
};

// The detections of one batch, from every engine and thread.
class Detections {
 public:
  void add(std::string path, std::string name, bool clamav) {
    std::lock_guard lock(m_mutex);
    m_detections.push_back({std::move(path), std::move(name), clamav});
  }

  // The detection of `path` (the first, for a path listed twice), once every engine is done.
  std::optional<Detection> of(const std::string& path) {
    std::lock_guard lock(m_mutex);
    if (m_indexed != m_detections.size()) {
      for (; m_indexed < m_detections.size(); ++m_indexed) {
        m_index.try_emplace(m_detections[m_indexed].path, m_indexed);
      }
    }
    auto found = m_index.find(path);
    return found == m_index.end() ? std::nullopt : std::optional(m_detections[found->second]);
  }

  // Writes the records to `path` (created or truncated) in byte order, so the list does not
  // depend on how the work was shared out. Records are compared without their final line feed,
  // as a line sort compares lines; a quoted record may hold line feeds of its own.
  void write_sorted(const std::string& path) {
    std::vector<std::string> records;
    records.reserve(m_detections.size());
    for (const Detection& detection : m_detections) {
      records.push_back(detection.record());
    }
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
      return std::string_view(a).substr(0, a.size() - 1) <
             std::string_view(b).substr(0, b.size() - 1);
    });
    std::string text;
    for (const auto& record : records) {
      text += record;
    }
    if (lib::Status status = lib::write_file_atomic(path, text, 0600); !status) {
      LOG_ERROR(status.error());
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<Detection> m_detections;
  std::unordered_map<std::string, std::size_t> m_index;
  std::size_t m_indexed = 0;
};

// Takes ClamAV's detections, each result line matched to the path submitted in its shard, and
// returns the reported paths.
PathSet collect_clamav_results(const std::vector<Shard>& shards, Detections& detections) {
  PathSet reported;
  for (const auto& shard : shards) {
    if (shard.files == 0) {
      continue;
    }
    clamav::ResultMatcher matcher(read_lines(shard.output));
    if (auto reader = lib::LineReader::open(shard.list)) {
      std::string line;
      while (reader->next(line)) {
        matcher.offer(line);
      }
    }
    std::vector<std::string> unmatched;
    for (const auto& result : matcher.results(unmatched)) {
      detections.add(result.path, clamav::batch_detection_name(result.name), true);
      reported.insert(result.path);
    }
    for (const auto& line : unmatched) {
      LOG_ERROR("ClamAV result matches no scanned path, ignored: ", line);
    }
  }
  return reported;
}

// What the second engine made of `path`: a detection, a skipped file, or nothing.
void record_verdict(const std::string& path, malware::FileVerdict verdict, Detections& detections,
                    SkippedFiles& skipped) {
  if (!verdict.name.empty()) {
    detections.add(path, std::move(verdict.name), false);
  } else if (!verdict.skipped.empty()) {
    skipped.add(path, std::move(verdict.skipped), verdict.unreadable);
  }
}

// Files whose names hold a line feed or a carriage return, or whose paths are longer than the
// kernel takes, cannot stand in a line list: each is scanned on its own, by ClamAV from its
// directory, then by the second engine when ClamAV reports nothing.
void scan_unlisted(const ScanContext& ctx, const IgnoreFilter& filter,
                   const std::vector<std::string>& paths, Detections& detections,
                   SkippedFiles& skipped, std::atomic<std::int64_t>& examined) {
  for (const auto& path : paths) {
    if (lib::interrupt::requested()) {
      return;
    }
    count_done(ctx, 1);
    if (filter.ignores(path)) {
      continue;
    }
    ++examined;
    if (std::string name =
            clamav::scan_walked_file(ctx.env.clamscan, ctx.env.layout.signature_dir, path);
        !name.empty()) {
      detections.add(path, clamav::batch_detection_name(name), true);
      continue;
    }
    LOG_DEBUG("Scanning ", path);
    record_verdict(path, ctx.engine.Examine(path), detections, skipped);
  }
}

// Hands out the paths of the shard lists in batches to the second engine's threads.
class PathFeed {
 public:
  explicit PathFeed(const std::vector<Shard>& shards) : m_shards(shards) {}

  // The next paths into `batch`, each with its shard's index; false when every list is done.
  bool next_batch(std::vector<std::pair<std::string, std::size_t>>& batch) {
    std::lock_guard lock(m_mutex);
    batch.clear();
    std::string line;
    while (batch.size() < k_batch_size) {
      if (m_reader && m_reader->next(line)) {
        batch.emplace_back(line, m_next - 1);
        continue;
      }
      m_reader.reset();
      if (m_next == m_shards.size()) {
        break;
      }
      const Shard& shard = m_shards[m_next++];
      if (shard.files == 0) {
        continue;
      }
      auto reader = lib::LineReader::open(shard.list);
      if (!reader) {
        LOG_DEBUG(reader.error());
        continue;
      }
      m_reader.emplace(std::move(*reader));
    }
    return !batch.empty();
  }

 private:
  std::mutex m_mutex;
  const std::vector<Shard>& m_shards;
  std::size_t m_next = 0;
  std::optional<lib::LineReader> m_reader;
};

// Requests in flight at once per shard: each waits on the service and clamd, which do the work.
constexpr unsigned k_requests_per_shard = 4;

// The resident service over the shards' lists, a few requests in flight per shard: each file it
// gives a verdict on is recorded, and each list is rewritten to hold only the files it gave none
// for (it does not answer, is busy or failed, or the file did not open), which the passes below
// scan here as before. Once it does not answer at all it is not asked again.
void scan_through_service(const ScanContext& ctx, TemporaryFiles& temporary,
                          std::vector<Shard>& shards, Detections& detections, SkippedFiles& skipped,
                          std::atomic<std::int64_t>& examined) {
  start_step(ctx, "Scan service", files_in(shards));
  std::atomic<bool> down = false;
  // One shard's list read and the files left of it written by its requesters together.
  struct Pass {
    std::mutex mutex;
    std::optional<lib::LineReader> reader;
    std::ofstream left;
    std::string left_list;
    std::int64_t files_left = 0;
  };
  std::vector<std::unique_ptr<Pass>> passes;
  for (const auto& shard : shards) {
    auto pass = std::make_unique<Pass>();
    if (shard.files > 0) {
      pass->left_list = temporary.create("torvelund-file-list-");
      auto reader = lib::LineReader::open(shard.list);
      pass->left.open(pass->left_list, std::ios::binary | std::ios::trunc);
      if (!pass->left_list.empty() && reader && pass->left) {
        pass->reader.emplace(std::move(*reader));
      }
    }
    passes.push_back(std::move(pass));
  }
  auto work = [&](Pass& pass) {
    std::string line;
    for (;;) {
      {
        std::lock_guard lock(pass.mutex);
        if (lib::interrupt::requested() || !pass.reader->next(line)) {
          return;
        }
      }
      std::optional<ServiceVerdict> verdict;
      if (!down) {
        verdict = ask_service(ctx, line, &down);
      }
      if (!verdict) {
        std::lock_guard lock(pass.mutex);
        pass.left << line << '\n';
        ++pass.files_left;
        continue;
      }
      count_done(ctx, 1);
      ++examined;
      if (!verdict->clamav.empty()) {
        detections.add(line, clamav::batch_detection_name(verdict->clamav), true);
      } else {
        record_verdict(line, std::move(verdict->engine), detections, skipped);
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& pass : passes) {
    for (unsigned i = 0; pass->reader && i < k_requests_per_shard; ++i) {
      threads.emplace_back(work, std::ref(*pass));
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // A signal stops the scan here: what was not read is not scanned below either. A shard whose
  // lists could not be opened keeps its list whole, for the passes below.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    Pass& pass = *passes[i];
    if (!pass.reader) {
      continue;
    }
    if (!pass.left.flush()) {
      LOG_ERROR("write ", pass.left_list, ": the rest of the list is not scanned");
    }
    shards[i].list = pass.left_list;
    shards[i].files = pass.files_left;
  }
}

// The path the second engine scans for a listed path: the path itself when a file is there,
// else the path without surrounding white space.
std::string second_pass_path(const std::string& listed) {
  if (!lib::FileNotExists(listed)) {
    return listed;
  }
  return lib::trim(listed);
}

// The second engine over every listed path, on `workers` threads that start at once and so run
// beside ClamAV, using what its processes leave of the cores (loading signatures, waiting on the
// file system, the shard that ends first). What it makes of a path that ClamAV reports is
// dropped when both are done: ClamAV's detections are final. Its progress shows once ClamAV's
// step is over, counting from the files already done.
class SecondPass {
 public:
  SecondPass(const ScanContext& ctx, const std::vector<Shard>& shards, unsigned workers)
      : m_ctx(ctx), m_feed(shards), m_done_in(shards.size(), 0) {
    for (unsigned i = 0; i < workers; ++i) {
      m_threads.emplace_back([this] { work(); });
    }
  }
  ~SecondPass() { join(); }
  SecondPass(const SecondPass&) = delete;
  SecondPass& operator=(const SecondPass&) = delete;

  // Begins the step's progress, waits for the threads and records the verdicts on the paths
  // that ClamAV did not report. Only files of the shards that ClamAV `finished` count, as
  // scanned by both engines: a signal that stopped ClamAV leaves the others unscanned.
  void finish(const PathSet& reported, const std::vector<char>& finished, Detections& detections,
              SkippedFiles& skipped, std::atomic<std::int64_t>& examined, std::int64_t total) {
    {
      std::lock_guard lock(m_mutex);
      start_step(m_ctx, "Second engine", total);
      count_done(m_ctx, m_done);
      m_counting = true;
    }
    join();
    for (std::size_t i = 0; i < m_done_in.size(); ++i) {
      examined += finished[i] != 0 ? m_done_in[i] : 0;
    }
    for (auto& [listed, shard, path, verdict] : m_verdicts) {
      if (finished[shard] != 0 && reported.count(listed) == 0) {
        record_verdict(path, std::move(verdict), detections, skipped);
      }
    }
  }

 private:
  void work() {
    std::vector<std::pair<std::string, std::size_t>> batch;
    while (!lib::interrupt::requested() && m_feed.next_batch(batch)) {
      for (auto& [listed, shard] : batch) {
        std::string path = second_pass_path(listed);
        LOG_DEBUG("Scanning ", path);
        malware::FileVerdict verdict = m_ctx.engine.Examine(path);
        std::lock_guard lock(m_mutex);
        ++m_done;
        ++m_done_in[shard];
        if (m_counting) {
          count_done(m_ctx, 1);
        }
        if (!verdict.name.empty() || !verdict.skipped.empty()) {
          m_verdicts.emplace_back(std::move(listed), shard, std::move(path), std::move(verdict));
        }
      }
    }
  }

  void join() {
    for (auto& thread : m_threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  const ScanContext& m_ctx;
  PathFeed m_feed;
  std::mutex m_mutex;  // guards what follows
  std::int64_t m_done = 0;
  std::vector<std::int64_t> m_done_in;  // per shard
  bool m_counting = false;
  std::vector<std::tuple<std::string, std::size_t, std::string, malware::FileVerdict>> m_verdicts;
  std::vector<std::thread> m_threads;  // last: they use the members above
};

// The verdict cache of root's scans under the digest of everything a verdict depends on, or
// nothing (turned off, not root, or it cannot be used: the scan then goes on without it).
std::optional<sharing::VerdictCache> open_verdict_cache(const config::Environment& env) {
  if (!env.deployment.scan_verdict_cache || !lib::IsRoot()) {
    return std::nullopt;
  }
  auto digest = sharing::inputs_digest(env);
  if (!digest) {
    LOG_WARN("Scanning without the verdict cache: ", digest.error());
    return std::nullopt;
  }
  auto cache = sharing::VerdictCache::open(env.layout.verdict_cache_file, *digest,
                                           env.deployment.scan_verdict_cache_entries);
  if (!cache) {
    LOG_WARN("Scanning without the verdict cache: ", cache.error());
    return std::nullopt;
  }
  return std::move(*cache);
}

// Whether a batch of `files` listed files is scanned through the resident service: it is to be
// asked for a batch of that size, and answers.
bool through_service(const ScanContext& ctx, std::int64_t files) {
  if (!service_enabled_for_batch(ctx, files)) {
    if (service_enabled(ctx) && ctx.env.deployment.scan_service_batches) {
      LOG_DEBUG(files, " files listed, more than SCAN_SERVICE_BATCH_FILES (",
                ctx.env.deployment.scan_service_batch_files,
                "): the batch is scanned here, in shards");
    }
    return false;
  }
  auto answers = service::ping(ctx.env.layout.scan_service_socket, std::chrono::seconds(5));
  if (!answers) {
    LOG_DEBUG("Scan service not answering (", answers.error().message(),
              "); the batch is scanned here");
  }
  return answers.has_value();
}

// Both engines over the shards' lists: the resident service first, when `ask_service` (both
// engines loaded once, each file passed to them open), then ClamAV over what it gave no verdict
// on, one process per shard (each loads the small signature directory once), and the second
// engine beside it; ClamAV's detections are final. `extra` files are still to come (the names no
// list can carry), for the progress line. The error says ClamAV could not load its signatures.
lib::Status scan_shards(const ScanContext& ctx, TemporaryFiles& temporary,
                        std::vector<Shard>& shards, bool ask_service, unsigned workers,
                        std::int64_t extra, Detections& detections, SkippedFiles& skipped,
                        std::atomic<std::int64_t>& examined) {
  if (ask_service) {
    const StepTimer timer("The scan service's pass");
    scan_through_service(ctx, temporary, shards, detections, skipped, examined);
  }
  SecondPass second(ctx, shards, workers);
  std::vector<char> finished;
  const lib::Status clamav = run_clamav(ctx, shards, finished);
  if (!clamav) {
    LOG_ERROR(clamav.error(), "; only the second engine scans");
  }
  const PathSet reported = collect_clamav_results(shards, detections);
  second.finish(reported, finished, detections, skipped, examined, files_in(shards) + extra);
  return clamav;
}

// Paths read from the list at a time when nothing is shared.
constexpr std::size_t k_read_run = 65536;

// The runs of one batch that share verdicts among identical files: each run's files are hashed,
// the first of each content is scanned (through the resident service with the descriptor it was
// hashed through, when the service answers), the others take its verdict, and clean verdicts go
// to the verdict cache, which the next runs and batches consult.
class SharedRun {
 public:
  SharedRun(const ScanContext& ctx, TemporaryFiles& temporary, std::vector<Shard>& shards,
            unsigned workers, Detections& detections, SkippedFiles& skipped,
            std::atomic<std::int64_t>& examined)
      : m_ctx(ctx),
        m_temporary(temporary),
        m_shards(shards),
        m_workers(workers),
        m_detections(detections),
        m_skipped(skipped),
        m_examined(examined) {
    if (ctx.use_verdict_cache) {
      m_cache = open_verdict_cache(ctx.env);
    }
  }

  // Scans the run `paths`; the error says ClamAV could not load its signatures.
  lib::Status scan(std::vector<std::string> paths) {
    const bool ask_service = !m_down && through_service(m_ctx, std::ssize(paths));
    ContentSharing::ScanOpen through_descriptor;
    if (ask_service) {
      through_descriptor = [this](const std::string& path, int fd) { return scan_open(path, fd); };
    }
    std::optional<ContentSharing> content;
    {
      const StepTimer timer("Hashing the listed files");
      content.emplace(m_ctx, std::move(paths), m_cache ? &*m_cache : nullptr,
                      ask_service ? m_workers * k_requests_per_shard : m_workers,
                      through_descriptor);
    }
    m_from_cache += content->from_cache();
    share_out(content->to_scan(), m_shards);
    lib::Status clamav = scan_shards(m_ctx, m_temporary, m_shards, ask_service && !m_down,
                                     m_workers, 0, m_detections, m_skipped, m_examined);
    if (lib::interrupt::requested()) {
      return clamav;
    }

    // The files that share a scanned file's bytes take its verdict; those that cannot are
    // scanned on their own.
    const std::unordered_set<std::string> not_examined = m_skipped.paths();
    auto verdict_of = [&](const std::string& path) {
      if (auto found = m_detections.of(path)) {
        return SharedVerdict{SharedVerdict::Kind::detected, found->name, found->clamav};
      }
      // A failed ClamAV pass judged nothing clean.
      if (not_examined.count(path) > 0 || !clamav) {
        return SharedVerdict{};
      }
      return SharedVerdict{SharedVerdict::Kind::clean, {}, false};
    };
    auto take = [&](const std::string& copy, const SharedVerdict& verdict) {
      if (verdict.kind == SharedVerdict::Kind::detected) {
        m_detections.add(copy, verdict.name, verdict.clamav);
      }
    };
    ContentSharing::Outcome outcome = content->resolve(verdict_of, take);
    m_shared += outcome.shared;
    m_examined += outcome.shared + content->from_cache();
    if (!outcome.rescan.empty()) {
      LOG_DEBUG(outcome.rescan.size(),
                " files cannot take the verdict of an identical file (one of them changed, or it "
                "was not examined): each is scanned on its own");
      share_out(outcome.rescan, m_shards);
      if (lib::Status again = scan_shards(m_ctx, m_temporary, m_shards, ask_service && !m_down,
                                          m_workers, 0, m_detections, m_skipped, m_examined);
          !again && clamav) {
        clamav = again;
      }
    }
    if (m_cache && clamav && !lib::interrupt::requested()) {
      if (lib::Status kept = m_cache->record(outcome.judged, outcome.used, content->hashed());
          !kept) {
        LOG_WARN("The verdict cache keeps nothing of this scan: ", kept.error());
      }
    }
    return clamav;
  }

  std::int64_t from_cache() const { return m_from_cache; }
  std::int64_t shared() const { return m_shared; }

 private:
  // The service's verdict on the file open as `fd`, recorded; nothing when it gives none.
  std::optional<SharedVerdict> scan_open(const std::string& path, int fd) {
    std::optional<ServiceVerdict> verdict;
    if (!m_down) {
      verdict = ask_service_open(m_ctx, path, fd, &m_down);
    }
    if (!verdict) {
      return std::nullopt;
    }
    ++m_examined;
    if (!verdict->clamav.empty()) {
      std::string name = clamav::batch_detection_name(verdict->clamav);
      m_detections.add(path, name, true);
      return SharedVerdict{SharedVerdict::Kind::detected, std::move(name), true};
    }
    SharedVerdict shared{
        verdict->engine.name.empty() ? SharedVerdict::Kind::clean : SharedVerdict::Kind::detected,
        verdict->engine.name, false};
    if (!verdict->engine.skipped.empty()) {
      shared.kind = SharedVerdict::Kind::not_examined;
    }
    record_verdict(path, std::move(verdict->engine), m_detections, m_skipped);
    return shared;
  }

  const ScanContext& m_ctx;
  TemporaryFiles& m_temporary;
  std::vector<Shard>& m_shards;
  unsigned m_workers;
  Detections& m_detections;
  SkippedFiles& m_skipped;
  std::atomic<std::int64_t>& m_examined;
  std::optional<sharing::VerdictCache> m_cache;
  std::atomic<bool> m_down = false;
  std::int64_t m_from_cache = 0;
  std::int64_t m_shared = 0;
};

void create_if_missing(const std::string& path) {
  if (lib::FileNotExists(path)) {
    if (lib::Status status = lib::write_file(path, "", 0600); !status) {
      LOG_ERROR(status.error());
    }
  }
}

}  // namespace

lib::Status ScanAndSaveReportToFile(const ScanContext& ctx, const std::string& list_path,
                                    const std::string& output_path,
                                    const std::vector<std::string>& unlisted, BatchTally* tally) {
  if (lib::FileNotExists(list_path)) {
    LOG_ERROR("Cannot open file", list_path);
    return lib::Status::ok();
  }
  const unsigned workers = ctx.workers != 0 ? ctx.workers : usable_cores();
  TemporaryFiles temporary(ctx.env.tmp_dir);
  std::vector<Shard> shards(workers);
  for (auto& shard : shards) {
    shard.list = temporary.create("torvelund-file-list-");
    shard.output = temporary.create("torvelund-clamv-inflist-");
    if (shard.list.empty() || shard.output.empty()) {
      // Without its temporary files no step has input: the list ends empty.
      if (lib::Status status = lib::write_file(output_path, "", 0600); !status) {
        LOG_ERROR(status.error());
      }
      return lib::Status::ok();
    }
  }

  // A filter that cannot be built leaves every list empty: nothing is scanned.
  const config::Layout& layout = ctx.env.layout;
  LOG_DEBUG("Filtering ", list_path, " through ", layout.ignore_paths_file, " and ",
            layout.user_ignore_paths_file);
  auto filter = IgnoreFilter::load({layout.ignore_paths_file, layout.user_ignore_paths_file});
  std::optional<FilteredList> listed;
  if (!filter) {
    LOG_ERROR(filter.error());
  } else {
    listed.emplace(*filter, list_path);
  }

  Detections detections;
  SkippedFiles skipped;
  std::atomic<std::int64_t> examined = 0;
  lib::Status clamav;
  std::int64_t from_cache = 0;
  std::int64_t shared = 0;
  std::vector<std::string> run;
  if (!listed || !ctx.share_content) {
    // Every filtered path shared out by bytes, then both engines over them.
    {
      const StepTimer timer("Filtering and sharing out the list");
      ShardWriter writer(shards);
      while (listed && listed->next(run, k_read_run)) {
        writer.add(run);
      }
    }
    clamav = scan_shards(ctx, temporary, shards,
                         filter.has_value() && through_service(ctx, files_in(shards)), workers,
                         filter ? static_cast<std::int64_t>(unlisted.size()) : 0, detections,
                         skipped, examined);
  } else {
    SharedRun shared_run(ctx, temporary, shards, workers, detections, skipped, examined);
    // A run at a time, so that what is kept of each file stays bounded however long the list.
    while (!lib::interrupt::requested() &&
           listed->next(run, std::max<std::size_t>(1, ctx.sharing_run))) {
      if (lib::Status status = shared_run.scan(std::move(run)); !status && clamav) {
        clamav = status;
      }
    }
    from_cache = shared_run.from_cache();
    shared = shared_run.shared();
  }

  if (filter) {
    scan_unlisted(ctx, *filter, unlisted, detections, skipped, examined);
  }

  // Both engines' detections in line order.
  detections.write_sorted(output_path);
  if (tally != nullptr) {
    tally->examined = examined;
    tally->skipped = skipped.take();
    tally->from_cache = from_cache;
    tally->shared = shared;
  }
  return clamav;
}

ScanReport ScanFromFile(const ScanContext& ctx, const std::string& list_path,
                        const std::string& scan_id_file, std::ostream& out,
                        const std::vector<std::string>& unlisted,
                        const std::vector<std::string>& start_paths,
                        const std::string& listing_skipped) {
  if (lib::FileNotExists(list_path)) {
    LOG_FATAL("Cannot open file", list_path);
  }
  ScanReport report;
  for (const std::string& start : start_paths) {
    report.ScanPath += start + "\n";
  }
  report.StartScan(list_path, ctx.env.reports_dir);
  if (!unlisted.empty()) {
    report.FilesScanned += static_cast<std::int64_t>(unlisted.size());
    std::ignore = report.SaveReport();  // logged by SaveReport; the scan goes on
  }
  out << "Started scan\n"
      << "SCANID: " << report.ID << "\n"
      << std::flush;
  if (!scan_id_file.empty()) {
    std::ignore = lib::write_file(scan_id_file, report.ID, 0644);  // best effort
  }

  const config::Layout& layout = ctx.env.layout;
  create_if_missing(layout.ignore_paths_file);
  if (lib::FileNotExists(layout.user_ignore_paths_file)) {
    LOG_ERROR("UserIgnorePath Not found. Creating emtpy file", layout.user_ignore_paths_file);
    create_if_missing(layout.user_ignore_paths_file);
  }

  // A signal ends the scan early: ClamAV is stopped, the engines stop at their next file, the
  // temporary lists go, and the report keeps what was found with the status "interrupted".
  lib::interrupt::catch_signals();
  lib::Status clamav;
  BatchTally tally;
  {
    // Progress on the terminal, if standard error is one; erased before the listing.
    lib::ProgressLine progress;
    ScanContext shown = ctx;
    shown.progress = &progress;
    clamav = ScanAndSaveReportToFile(shown, list_path, report.ReportFile, unlisted, &tally);
  }
  const std::int64_t listed = report.FilesScanned;
  report.FilesFromCache = tally.from_cache;
  report.FilesShared = tally.shared;
  report.EndScan();
  if (tally.from_cache > 0 || tally.shared > 0) {
    LOG_INFO(tally.from_cache, " files were judged clean from the verdict cache and ", tally.shared,
             " took the verdict of an identical file scanned in this run");
  }
  report.RecordSkipped(
      listing_skipped.empty() ? std::string() : lib::read_file(listing_skipped).value_or(""),
      tally.skipped);
  if (report.FilesSkipped > 0) {
    LOG_WARN(report.FilesSkipped,
             " files were not scanned (larger than the size limit, unreadable or gone); "
             "their list: ",
             report.SkippedListFile);
  }
  if (!clamav) {
    report.Status = k_status_error;
    std::ignore = report.SaveReport();  // logged inside
  }
  if (lib::interrupt::requested()) {
    // The counts say what was scanned before the signal, not what was listed.
    report.Status = "interrupted";
    report.FilesScanned = std::min(tally.examined, listed);
    report.ScanPercent = listed > 0 ? report.FilesScanned * 100 / listed : 100;
    std::ignore = report.SaveReport();  // logged inside
    LOG_ERROR("Scan interrupted by signal ", lib::interrupt::signal_number(),
              ": the report keeps what was found before it");
  }
  // With --json the JSON Lines stand in for the listing and the summary table.
  if (ctx.output == nullptr || !ctx.output->json) {
    report.PrintInfectedFiles(out);
    report.PrintSummary(out);
  }
  if (lib::interrupt::requested()) {
    out << std::flush;
    PublishScan(ctx, report);
    lib::request_exit(lib::ExitStatus::failure);
  }
  return report;
}

void LogWhereTheReportIs(const ScanReport& report) {
  if (report.FilesInfected > 0 && !report.Quarantine) {
    LOG_INFO("Report: ", report.ReportSummaryFile,
             "; quarantine what was found with: torvelund quarantine ", report.ID);
  } else {
    LOG_INFO("Report: ", report.ReportSummaryFile);
  }
}

void ExitIfScanFailed(const ScanReport& report) {
  if (report.Status == k_status_error) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void FinishScanCommand(const ScanContext& ctx, const ScanReport& report, bool failed) {
  PublishScan(ctx, report);
  LogWhereTheReportIs(report);
  ExitIfScanFailed(report);
  if (failed) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void addInfectedFile(const std::string& path, const std::string& name,
                     const std::string& output_path) {
  lib::Fd fd(::open(output_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    LOG_ERROR(lib::errno_error("open " + output_path, errno));
    return;
  }
  const std::string record = lib::delimited::format_record({path, name}, ':');
  if (lib::Status written = lib::write_all(fd.get(), record, output_path); !written) {
    LOG_ERROR(written.error());
  }
}

}  // namespace scanner
