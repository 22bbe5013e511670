#pragma once

#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/layout.hpp"
#include "lib/accounts.hpp"
#include "malware/engine.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace modsec {

// The upload hook of ModSecurity: ModSecurity's file-inspection operator runs `modsec-scan` once
// for each file uploaded over HTTP, with the rights of the web server, and reads the first
// character of the one-line verdict on standard output ("1" accepts, "0" rejects). Infected
// uploads are recorded as rows of `http_upload` in the hook's database.

// What the web server tells about the request, from the environment (unset reads as empty).
struct Request {
  std::string domain;       // HTTP_HOST
  std::string ip;           // REMOTE_ADDR
  std::string script_file;  // SCRIPT_FILENAME
  std::string script_uri;   // SCRIPT_URI
  std::string unique_id;    // UNIQUE_ID

  static Request from_environment();
};

// One infected upload.
struct modsecLogEntry {
  std::string Time;  // local time of the verdict, YYYY-MM-DD hh:mm:ss
  std::string Domain;
  std::string IP;
  std::string ScriptFile;
  std::string Malware;
  std::string QuarPath;  // "deleted", the quarantined copy or empty
  std::string ScriptURI;
};

// The reply that accepts an upload.
inline constexpr const char* k_accept = "1 OK\n";

// Decides on the uploaded file at `path`, records it when infected and writes the verdict to
// `out` (last, after the record). The log goes to the hook's debug log from the start, and the
// quarantine directory of `env` becomes the HTTP one.
void ScanFile(config::Environment& env, const malware::Engine& engine, const config::Config& config,
              const Request& request, const std::string& path, std::ostream& out);

// Whether the file at `path` opens and its first read yields exactly the three bytes "#!/".
bool fileHasHashBang(const std::string& path);

// Copies the upload at `path` into `quarantine_dir` under a fresh name made from `unique_id`
// ("unknown" when empty) and returns that name, whether the copy worked or not.
std::string modsecQuarantine(const std::string& quarantine_dir, const std::string& path,
                             const std::string& unique_id);

// Inserts `entry` as a row of `http_upload` in `database`; failures are logged at debug level.
void logEntry(const std::string& database, const modsecLogEntry& entry);

// Creates the hook's directory and database with the table `http_upload` and prints the outcome
// to `out`. The directory, the database and the HTTP quarantine directory are given to
// `web_account` (when there is one): the hook runs with its rights and must write there.
void CreateDB(const config::Layout& layout, const std::optional<lib::UserEntry>& web_account,
              std::ostream& out);

}  // namespace modsec
