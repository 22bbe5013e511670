#include "modsec/modsec.hpp"

#include "lib/console.hpp"
#include "lib/effective_user.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/ownership.hpp"
#include "lib/sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace modsec {

namespace {

constexpr std::string_view k_create = R"(CREATE TABLE IF NOT EXISTS "http_upload" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "domain" varchar(254),
    "ip" varchar(46),
    "malware" varchar(128),
    "script_uri" text,
    "script_file" text,
    "quar_path" text,
    "username" varchar(32),
    "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr unsigned k_directory_mode = 0755;
constexpr unsigned k_database_mode = 0644;

// Gives the hook's directory (with the files the hook writes there) and the HTTP quarantine
// directory to the web server's account, so that the hook, running with its rights, can write
// the database, its journal files and the log, and copy rejected uploads.
void hand_over(const config::Layout& layout, const lib::UserEntry& account) {
  const std::string base = layout.upload_database.substr(layout.upload_log_dir.size() + 1);
  const std::string log = layout.upload_debug_log.substr(layout.upload_log_dir.size() + 1);
  const std::string wal = base + "-wal";
  const std::string shm = base + "-shm";
  const std::string journal = base + "-journal";
  if (lib::Status given =
          lib::hand_over_directory(layout.upload_log_dir, account.uid, account.gid,
                                   k_directory_mode, {base, wal, shm, journal, log});
      !given) {
    LOG_ERROR(given.error());
  }
  if (lib::Status given = lib::hand_over_directory(layout.quarantine_http_dir, account.uid,
                                                   account.gid, k_directory_mode, {});
      !given) {
    LOG_ERROR(given.error());
  }
  LOG_INFO("Upload log and HTTP quarantine writable by the web server's account ", account.name);
}

// Creates the table, printing the outcome; true on success.
bool create_table(const config::Layout& layout, std::ostream& out) {
  auto db = lib::sqlite::Database::open(layout.upload_database);
  if (!db) {
    lib::print_line(out, {db.error().message()});
    return false;
  }
  if (lib::Status created = db->execute(k_create); !created) {
    lib::print_line(out, {created.error().message()});
    return false;
  }
  lib::print_line(out, {"File Upload log database", layout.upload_database});
  return true;
}

}  // namespace

void CreateDB(const config::Layout& layout, const std::optional<lib::UserEntry>& web_account,
              std::ostream& out) {
  if (lib::Status made = lib::make_directories(layout.upload_log_dir, k_directory_mode); !made) {
    lib::print_line(out, {made.error().message()});
  }
  if (!web_account) {
    LOG_WARN("No web server account found; the upload log stays root's");
    if (create_table(layout, out)) {
      std::ignore = ::chmod(layout.upload_database.c_str(), k_database_mode);  // as created
    }
    return;
  }

  // Root works inside the account's directory only with the account's rights.
  hand_over(layout, *web_account);
  const bool acting_as_root = ::geteuid() == 0;
  auto as_account = acting_as_root ? lib::EffectiveUser::become(web_account->uid, web_account->gid)
                                   : lib::Result<lib::EffectiveUser>(lib::Error("not root"));
  if (acting_as_root && !as_account) {
    lib::print_line(out, {as_account.error().message()});
    return;
  }
  if (create_table(layout, out)) {
    std::ignore = ::chmod(layout.upload_database.c_str(), k_database_mode);  // the owner's own
  }
}

}  // namespace modsec
