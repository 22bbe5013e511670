#pragma once

#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/layout.hpp"
#include "malware/engine.hpp"

#include <ostream>
#include <string>

namespace pureftpd {

// The upload hook of Pure-FTPd: its upload-script runner starts `pureftp-scan` after each
// completed upload (as root), with the stored file's path. The hook scans the file, deletes,
// quarantines or only notes it as `ftp_upload_action` says, and records each infected upload as
// a row of `ftp_logs`. Nobody waits for an answer: nothing goes to standard output.

// What the upload-script runner tells about the upload (unset reads as empty).
struct Upload {
  std::string user;   // UPLOAD_USER
  std::string vuser;  // UPLOAD_VUSER
  std::string perms;  // UPLOAD_PERMS
  std::string group;  // UPLOAD_GROUP

  static Upload from_environment();
};

// Scans the uploaded file at `path` and acts on it; the quarantine directory of `env` becomes
// the FTP one.
void ScanFile(config::Environment& env, const malware::Engine& engine, const config::Config& config,
              const Upload& upload, const std::string& path);

// Inserts one row of `ftp_logs` into `database` for the upload at `path`: the upload's details,
// the MD5 of what is at `path` now (empty when nothing is), `quar_text` and `malware`. Failures
// are logged at debug level.
void logToDB(const std::string& database, const Upload& upload, const std::string& path,
             const std::string& malware, const std::string& quar_text);

// Creates the database with the table `ftp_logs` and prints the outcome to `out`.
void CreateDB(const config::Layout& layout, std::ostream& out);

}  // namespace pureftpd
