#include "pureftpd/pureftpd.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/safe_path.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"
#include "quarfile/quarfile.hpp"
#include "scanner/scan_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>

namespace pureftpd {

namespace {

constexpr std::string_view k_insert =
    R"(INSERT INTO "ftp_logs" ("upload_user", "upload_vuser", "upload_perms", "upload_group", )"
    R"("md5", "quar_path", "filename", "malware") VALUES (?, ?, ?, ?, ?, ?, ?, ?))";

// Removes the upload at `path` through its parent, opened without following planted links;
// a failure is not reported.
void remove_upload(const std::string& path) {
  const lib::safe_path::Parent parent = lib::safe_path::open_parent(lib::safe_path::absolute(path));
  if (!parent || ::unlinkat(parent.dir.fd.get(), parent.name.c_str(), 0) != 0) {
    LOG_DEBUG("remove ", path, ": not removed");
  }
}

// The MD5 of the regular file at `path`, opened once without following a link; empty when
// there is none.
std::string md5_of_upload(const std::string& path) {
  const lib::Fd fd = lib::safe_path::open_regular_file(lib::safe_path::absolute(path));
  return fd ? lib::md5_of_descriptor(fd.get()) : std::string();
}

}  // namespace

Upload Upload::from_environment() {
  return Upload{lib::environment_value("UPLOAD_USER"), lib::environment_value("UPLOAD_VUSER"),
                lib::environment_value("UPLOAD_PERMS"), lib::environment_value("UPLOAD_GROUP")};
}

void ScanFile(config::Environment& env, const malware::Engine& engine, const config::Config& config,
              const Upload& upload, const std::string& path) {
  env.quarantine_dir = env.layout.quarantine_ftp_dir;
  if (!config.FTPUploadScan) {
    return;
  }
  if (!lib::IsRoot()) {
    // Pure-FTPd runs its upload script as root unless told otherwise (UPLOADUID): without root,
    // the hook can neither act on the file nor record it.
    LOG_ERROR("pureftp-scan runs as uid ", ::geteuid(),
              ", not root: uploads are neither acted on nor recorded; leave pure-uploadscript's "
              "-u and UPLOADUID unset");
  }
  if (lib::FileNotExists(path)) {
    LOG_DEBUG("File not found for scanning");
    return;
  }
  const std::string malware = scanner::ScanFile(scanner::ScanContext{env, engine}, path);
  if (malware.empty()) {
    LOG_DEBUG("No malware found");
    return;
  }

  // The action first; the row then records what became of the file.
  const std::string& database = env.layout.ftp_database;
  if (config.FTPUploadScanAction == "delete") {
    remove_upload(path);
    logToDB(database, upload, path, malware, "deleted");
  } else if (config.FTPUploadScanAction == "quarantine") {
    quarfile::Info info;
    std::ignore = quarfile::Quarantine(info, path, malware, env.quarantine_dir);  // see QuarPath
    logToDB(database, upload, path, malware, info.QuarPath);
  } else {
    logToDB(database, upload, path, malware, "log");
  }
}

void logToDB(const std::string& database, const Upload& upload, const std::string& path,
             const std::string& malware, const std::string& quar_text) {
  auto db = lib::sqlite::Database::open(database, {.create = lib::sqlite::Create::no});
  if (!db) {
    LOG_DEBUG("SQLite Open", db.error());
    return;
  }
  const std::string md5 = md5_of_upload(path);
  auto insert = db->prepare(k_insert);
  if (!insert) {
    LOG_DEBUG("database.Prepare", insert.error());
    return;
  }
  lib::Status bound = insert->bind_all(
      {upload.user, upload.vuser, upload.perms, upload.group, md5, quar_text, path, malware});
  if (lib::Status done = bound ? lib::sqlite::run_write(*db, *insert) : bound; !done) {
    LOG_DEBUG("statement.Exec", done.error());
  }
}

}  // namespace pureftpd
