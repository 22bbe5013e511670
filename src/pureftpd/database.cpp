#include "pureftpd/pureftpd.hpp"

#include "lib/console.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/ownership.hpp"
#include "lib/sqlite.hpp"

namespace pureftpd {

namespace {

constexpr std::string_view k_create = R"(CREATE TABLE IF NOT EXISTS "ftp_logs" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "upload_user" text DEFAULT NULL,
    "upload_vuser" text DEFAULT NULL,
    "upload_perms" text DEFAULT NULL,
    "upload_group" text DEFAULT NULL,
    "md5" char(32) DEFAULT NULL,
    "quar_path" text DEFAULT NULL,
    "filename" text DEFAULT NULL,
    "malware" text DEFAULT NULL,
    "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr unsigned k_database_mode = 0644;

// The hook runs as root, so its database is root's: under cPanel and DirectAdmin, nobody is the
// web server's account, which must not write what root's hook reads and writes. A database that
// an earlier version gave to nobody is taken back, with its write-ahead files.
void keep_for_root(const std::string& database) {
  for (const std::string& path : {database, database + "-wal", database + "-shm"}) {
    if (path != database && lib::FileNotExists(path)) {
      continue;
    }
    if (lib::Status kept = lib::set_owner_and_mode(path, 0, 0, k_database_mode); !kept) {
      LOG_ERROR(kept.error());
    }
  }
}

}  // namespace

void CreateDB(const config::Layout& layout, std::ostream& out) {
  {
    auto db = lib::sqlite::Database::open(layout.ftp_database);
    if (!db) {
      lib::print_line(out, {db.error().message()});
      return;
    }
    if (lib::Status created = db->execute(k_create); !created) {
      lib::print_line(out, {created.error().message()});
      return;
    }
  }
  lib::print_line(out, {"File Upload log database", layout.ftp_database});
  keep_for_root(layout.ftp_database);
}

}  // namespace pureftpd
