#include "service/server.hpp"

#include "service/clamd.hpp"
#include "service/protocol.hpp"
#include <sched.h>

#include "lib/accounts.hpp"
#include "lib/daemon.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "lib/unix_socket.hpp"
#include "malware/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace service {

namespace {

constexpr int k_backlog = 512;
// How long a refused client's request is waited for, so that it reads the refusal.
constexpr std::chrono::milliseconds k_busy_read_timeout{200};
// A worker waits on clamd for half of each request: more workers than cores keep them busy.
constexpr int k_workers_per_core = 4;

unsigned default_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cores * k_workers_per_core, 4, 64));
}

// What the engines were loaded from: every entry of the signature, pattern and YARA directories
// and the deployment files, with their inode, size and modification time.
std::string stamp_of(const config::Layout& layout) {
  std::string stamp;
  auto add = [&stamp](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      stamp += path + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n';
    }
  };
  for (const std::string* dir : {&layout.signature_dir, &layout.pattern_dir, &layout.yara_dir}) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir->c_str())) {
      while (const dirent* entry = ::readdir(d)) {
        names.emplace_back(entry->d_name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      add(*dir + "/" + name);
    }
  }
  add(layout.deployment_file);
  add(layout.secrets_file);
  return stamp;
}

// The second engine in use, replaced whole when its files change; a request keeps the engine it
// started with.
class EngineHolder {
 public:
  explicit EngineHolder(const config::Environment& env) : m_env(env) {
    m_stamp = stamp_of(env.layout);
    m_engine = load();
  }

  std::shared_ptr<const malware::Engine> current() const {
    std::lock_guard lock(m_mutex);
    return m_engine;
  }

  // Loads the engine again when its files changed and have stayed as they are since the last
  // look (an update installing a set is then over).
  void check() {
    const std::string stamp = stamp_of(m_env.layout);
    if (stamp == m_stamp) {
      m_pending.clear();
      return;
    }
    if (stamp != m_pending) {
      m_pending = stamp;
      return;
    }
    if (m_loading) {
      return;  // looked at again once the load under way is over
    }
    // Loaded beside the requests, which the engine before serves meanwhile.
    LOG_INFO("The second engine's files changed: loading them again");
    if (m_loader.joinable()) {
      m_loader.join();
    }
    m_loading = true;
    m_stamp = stamp;
    m_pending.clear();
    m_loader = std::thread([this] {
      std::shared_ptr<const malware::Engine> engine = load();
      {
        std::lock_guard lock(m_mutex);
        m_engine = std::move(engine);
      }
      LOG_INFO("The second engine is loaded again");
      m_loading = false;
    });
  }

  EngineHolder(const EngineHolder&) = delete;
  EngineHolder& operator=(const EngineHolder&) = delete;
  ~EngineHolder() {
    if (m_loader.joinable()) {
      m_loader.join();
    }
  }

 private:
  std::shared_ptr<const malware::Engine> load() const {
    std::shared_ptr<const malware::Engine> engine = malware::Engine::load(m_env);
    engine->prepare();  // the matcher and the rules now, not at the first request
    return engine;
  }

  const config::Environment& m_env;
  mutable std::mutex m_mutex;
  std::shared_ptr<const malware::Engine> m_engine;
  std::string m_stamp;
  std::string m_pending;
  std::atomic<bool> m_loading = false;
  std::thread m_loader;
};

// Connections accepted and not yet served, at most `capacity` of them.
class Queue {
 public:
  explicit Queue(std::size_t capacity) : m_capacity(capacity) {}

  // Takes `connection` when there is room; otherwise leaves it with the caller.
  bool push(lib::Fd& connection) {
    {
      std::lock_guard lock(m_mutex);
      if (m_items.size() >= m_capacity) {
        return false;
      }
      m_items.push_back(std::move(connection));
    }
    m_ready.notify_one();
    return true;
  }

  // The next connection; an empty one once the queue is closed.
  lib::Fd pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_closed || !m_items.empty(); });
    if (m_items.empty()) {
      return lib::Fd();
    }
    lib::Fd connection = std::move(m_items.front());
    m_items.pop_front();
    return connection;
  }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<lib::Fd> m_items;
  std::size_t m_capacity;
  bool m_closed = false;
};

struct Received {
  Request request;
  lib::Fd file;
};

// The request on `connection` and the descriptor that came with it, all of it within `timeout`.
lib::Result<Received> receive_request(int connection, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  lib::Fd file;
  std::size_t missing = 1;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return lib::Error("the request took too long to arrive");
    }
    auto request = decode_request(data, missing);
    if (request) {
      if (!file && !request->ping) {
        return lib::Error("no descriptor came with the request");
      }
      return Received{std::move(*request), std::move(file)};
    }
    if (missing == 0) {
      return request.error();
    }
    const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(missing, 64), 16384);
    if (lib::Status got = lib::receive_some(connection, data, want, file); !got) {
      return got.error();
    }
  }
}

// Why the passed descriptor `fd` cannot be scanned, or nothing: only a regular file open for
// reading is.
std::optional<std::string> refusal_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return "the descriptor cannot be examined";
  }
  if (!S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode)    ? "a directory, not a regular file"
           : S_ISFIFO(st.st_mode) ? "a FIFO, not a regular file"
           : S_ISSOCK(st.st_mode) ? "a socket, not a regular file"
                                  : "not a regular file";
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
    return "the descriptor is not open for reading";
  }
  return std::nullopt;
}

class Server {
 public:
  Server(const config::Environment& env, const ServerSettings& settings)
      : m_env(env), m_settings(settings), m_engine(env), m_queue(settings.queue) {}

  void start_workers() {
    const unsigned workers = m_settings.workers != 0 ? m_settings.workers : default_workers();
    for (unsigned i = 0; i < workers; ++i) {
      m_workers.emplace_back([this] { work(); });
    }
    LOG_INFO("Scan service: ", workers, " workers, at most ", m_settings.queue, " waiting");
  }

  void stop_workers() {
    m_queue.close();
    for (auto& worker : m_workers) {
      worker.join();
    }
  }

  // Takes the next connection; one the queue has no room for is told "busy" at once.
  void accept_one(int listening) {
    lib::Fd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      return;
    }
    lib::set_socket_timeouts(connection.get(), m_settings.read_timeout);
    if (!m_queue.push(connection)) {
      LOG_WARN("Scan service busy: a request refused");
      const int fd = connection.get();
      // The request is taken in first, and its descriptor closed: a socket closed with bytes
      // unread resets the connection, and the client would read no reply.
      lib::set_socket_timeouts(fd, k_busy_read_timeout);
      std::string request;
      lib::Fd passed;
      std::ignore = lib::receive_some(fd, request, 16384 + 64, passed);
      std::ignore = lib::send_all(fd, encode_reply({Kind::busy, {}}));
    }
  }

  void check_engine() { m_engine.check(); }

 private:
  void work() {
    clamd::Session clamav(m_env.layout.clamd_socket);
    for (;;) {
      lib::Fd connection = m_queue.pop();
      if (!connection) {
        return;
      }
      serve(connection.get(), clamav);
      malware::Engine::release_thread_memory();
    }
  }

  void serve(int connection, clamd::Session& clamav) {
    const auto peer = lib::peer_credentials(connection);
    const std::string who =
        peer ? "uid " + std::to_string(peer->uid) + " (pid " + std::to_string(peer->pid) + ")"
             : std::string("an unknown client");
    auto received = receive_request(connection, m_settings.read_timeout);
    if (!received) {
      LOG_WARN("Refused a request of ", who, ": ", received.error().message());
      reply(connection, {Kind::error, received.error().message()});
      return;
    }
    const Request& request = received->request;
    if (request.ping) {
      reply(connection, {Kind::pong, std::to_string(m_workers.size())});
      return;
    }
    if (auto refusal = refusal_of(received->file.get())) {
      LOG_WARN("Refused to scan ", lib::printable(request.path), " for ", who, ": ", *refusal);
      reply(connection, {Kind::error, *refusal});
      return;
    }
    const Reply verdict = examine(request, received->file.get(), clamav);
    LOG_DEBUG("Scanned ", lib::printable(request.path), " of account ",
              lib::printable(request.account), " for ", who, ": ", encode_reply(verdict));
    if (verdict.kind == Kind::clamav || verdict.kind == Kind::engine) {
      LOG_INFO("Found ", verdict.text, " in ", lib::printable(request.path), " for ", who);
    }
    reply(connection, verdict);
  }

  // ClamAV first, through the same descriptor; the second engine on what it did not report.
  Reply examine(const Request& request, int file, clamd::Session& session) const {
    auto clamav = session.scan(file, m_settings.request_timeout);
    if (!clamav) {
      LOG_WARN("No verdict for ", lib::printable(request.path), ": ", clamav.error().message());
      return {Kind::error, clamav.error().message()};
    }
    if (!clamav->name.empty()) {
      return {Kind::clamav, clamav->name};
    }
    const malware::FileVerdict verdict = m_engine.current()->ExamineOpen(request.path, file);
    if (!verdict.name.empty()) {
      return {Kind::engine, verdict.name};
    }
    if (!verdict.skipped.empty()) {
      return {Kind::skipped, std::string(verdict.unreadable ? "1 " : "0 ") + verdict.skipped};
    }
    return {Kind::clean, {}};
  }

  static void reply(int connection, const Reply& reply) {
    if (lib::Status sent = lib::send_all(connection, encode_reply(reply)); !sent) {
      LOG_DEBUG("Scan service: the reply was not delivered: ", sent.error().message());
    }
  }

  const config::Environment& m_env;
  ServerSettings m_settings;
  EngineHolder m_engine;
  Queue m_queue;
  std::vector<std::thread> m_workers;
};

// The socket, unless another service answers on it.
lib::Result<lib::Fd> open_socket(const config::Layout& layout) {
  if (auto existing = lib::connect_unix(layout.scan_service_socket, std::chrono::seconds(1));
      std::holds_alternative<lib::Fd>(existing)) {
    return lib::Error("another scan service answers on " + layout.scan_service_socket);
  }
  if (lib::Status made = lib::make_directories(layout.scan_service_dir, 0755); !made) {
    return made.error();
  }
  const auto group = lib::find_group(layout.secrets_group);
  if (!group) {
    LOG_WARN("Group ", layout.secrets_group, " not found: only root may use the scan service");
  }
  return lib::listen_unix(layout.scan_service_socket, 0660, group ? group->gid : 0, k_backlog);
}

}  // namespace

ServerSettings settings_for(const config::Environment& env) {
  ServerSettings settings;
  settings.request_timeout = std::chrono::seconds(env.deployment.scan_service_timeout);
  settings.workers =
      static_cast<unsigned>(std::min<std::int64_t>(env.deployment.scan_service_workers, 256));
  settings.queue = static_cast<std::size_t>(env.deployment.scan_service_queue);
  return settings;
}

lib::ExitStatus Serve(const config::Environment& env, const ServerSettings& settings) {
  auto signals = lib::SignalWatch::install(lib::k_stop_signals);
  if (!signals) {
    LOG_ERROR(signals.error());
    return lib::ExitStatus::failure;
  }
  // The engines are loaded before the socket exists: a client that connects gets a verdict.
  Server server(env, settings);
  auto listening = open_socket(env.layout);
  if (!listening) {
    LOG_ERROR("Scan service: ", listening.error());
    return lib::ExitStatus::failure;
  }
  if (lib::Status clamav = clamd::ping(env.layout.clamd_socket); !clamav) {
    LOG_WARN("ClamAV daemon not answering yet (", clamav.error().message(),
             "); requests fail until it does, and clients scan themselves");
  }
  server.start_workers();
  LOG_INFO("Scan service listening on ", env.layout.scan_service_socket);

  lib::LoopSteps steps;
  steps.fd = listening->get();
  steps.on_readable = [&] {
    server.accept_one(listening->get());
    return lib::Flow::keep_going;
  };
  steps.tick = settings.reload_check;
  steps.on_tick = [&] {
    server.check_engine();
    return lib::Flow::keep_going;
  };
  auto ended = lib::run_loop(*signals, steps);

  // No new connection; the requests already taken are answered.
  ::unlink(env.layout.scan_service_socket.c_str());
  listening->reset();
  server.stop_workers();
  if (!ended) {
    LOG_ERROR(ended.error());
    return lib::ExitStatus::failure;
  }
  LOG_INFO("Scan service stopped");
  return lib::ExitStatus::success;
}

}  // namespace service
