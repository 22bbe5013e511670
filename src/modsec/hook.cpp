#include "modsec/modsec.hpp"

#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"
#include "quarfile/quarfile.hpp"
#include "scanner/scan_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <tuple>

namespace modsec {

namespace {

constexpr std::string_view k_insert =
    R"(INSERT INTO "http_upload" ("domain", "ip", "malware", "script_uri", "script_file", )"
    R"("quar_path") VALUES (?, ?, ?, ?, ?, ?))";
constexpr const char* k_hashbang_name = "hasbang found";

// The hook's log goes to its debug log file while the object lives, when the file opens.
class DebugLog {
 public:
  explicit DebugLog(const std::string& path)
      : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    if (m_fd) {
      lib::log::set_output_fd(m_fd.get());
    }
  }
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;
  ~DebugLog() {
    if (m_fd) {
      lib::log::set_output_fd(STDERR_FILENO);
    }
  }

 private:
  lib::Fd m_fd;
};

std::string reject_reply(const std::string& malware) {
  return "0 File contains malware. Upload rejected - " + malware + "\n\n";
}

// The malware name of the upload: the shebang refusal, else the single-file scan.
std::string malware_name(const config::Environment& env, const malware::Engine& engine,
                         const config::Config& config, const std::string& path) {
  if (config.HTTPUploadBlockHashBang && fileHasHashBang(path)) {
    LOG_DEBUG("hashbang found");
    return k_hashbang_name;
  }
  return scanner::ScanFile(scanner::ScanContext{env, engine}, path);
}

// What to do with an infected upload: the record's QuarPath and the reply.
std::string act_on(const config::Environment& env, const config::Config& config,
                   const Request& request, const std::string& path, modsecLogEntry& entry) {
  if (config.HTTPUploadScanAction == "delete") {
    entry.QuarPath = "deleted";  // ModSecurity drops the rejected upload itself
    return reject_reply(entry.Malware);
  }
  if (config.HTTPUploadScanAction == "quarantine") {
    entry.QuarPath = modsecQuarantine(env.quarantine_dir, path, request.unique_id);
    return reject_reply(entry.Malware);
  }
  return k_accept;
}

}  // namespace

Request Request::from_environment() {
  return Request{lib::environment_value("HTTP_HOST"), lib::environment_value("REMOTE_ADDR"),
                 lib::environment_value("SCRIPT_FILENAME"), lib::environment_value("SCRIPT_URI"),
                 lib::environment_value("UNIQUE_ID")};
}

void ScanFile(config::Environment& env, const malware::Engine& engine, const config::Config& config,
              const Request& request, const std::string& path, std::ostream& out) {
  // Everything the hook logs goes to its own file: standard output is ModSecurity's.
  const DebugLog debug_log(env.layout.upload_debug_log);
  env.quarantine_dir = env.layout.quarantine_http_dir;

  // An upload is never refused for want of a scan.
  if (!config.HTTPUploadScan) {
    LOG_DEBUG("http_upload_scan is disabled");
    out << k_accept << std::flush;
    return;
  }
  if (lib::FileNotExists(path)) {
    LOG_DEBUG("File not found for scanning");
    out << k_accept << std::flush;
    return;
  }

  // Decide, act on the verdict, record it, and answer last.
  modsecLogEntry entry;
  entry.Malware = malware_name(env, engine, config, path);
  if (entry.Malware.empty()) {
    LOG_DEBUG("No malware found");
    out << k_accept << std::flush;
    return;
  }
  entry.Time = lib::local_time_text(std::time(nullptr));
  entry.Domain = request.domain;
  entry.IP = request.ip;
  entry.ScriptFile = request.script_file;
  entry.ScriptURI = request.script_uri;
  const std::string reply = act_on(env, config, request, path, entry);
  LOG_DEBUG("{", entry.Time, " ", entry.Domain, " ", entry.IP, " ", entry.ScriptFile, " ",
            entry.Malware, " ", entry.QuarPath, " ", entry.ScriptURI, "}");
  logEntry(env.layout.upload_database, entry);
  out << reply << std::flush;
}

bool fileHasHashBang(const std::string& path) {
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  std::array<char, 3> head{};
  return ::read(fd.get(), head.data(), head.size()) == 3 &&
         std::string_view(head.data(), 3) == "#!/";
}

std::string modsecQuarantine(const std::string& quarantine_dir, const std::string& path,
                             const std::string& unique_id) {
  const std::string quar_path =
      quarfile::GenQuarPath(quarantine_dir, unique_id.empty() ? "unknown" : unique_id);
  // An archive copy: contents, mode, times and, where allowed, the owner. A failed copy still
  // rejects the upload; it shows in the debug log.
  std::ignore = lib::ShellExecArgs({"cp", "-ar", "--", path, quar_path});
  return quar_path;
}

void logEntry(const std::string& database, const modsecLogEntry& entry) {
  const auto account = config::lookup_account();
  LOG_DEBUG("Username: ", account ? account->name : std::string());
  auto db = lib::sqlite::Database::open(database, {.create = lib::sqlite::Create::no});
  if (!db) {
    LOG_DEBUG("SQLite Open", db.error());
    return;
  }
  auto insert = db->prepare(k_insert);
  if (!insert) {
    LOG_DEBUG("database.Prepare", insert.error());
    return;
  }
  lib::Status bound = insert->bind_all(
      {entry.Domain, entry.IP, entry.Malware, entry.ScriptURI, entry.ScriptFile, entry.QuarPath});
  if (lib::Status done = bound ? lib::sqlite::run_write(*db, *insert) : bound; !done) {
    LOG_DEBUG("statement.Exec", done.error());
  }
}

}  // namespace modsec
