#include "pureftpd/pureftpd.hpp"

#include "lib/accounts.hpp"
#include "lib/console.hpp"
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

constexpr const char* k_owner = "nobody";
constexpr unsigned k_database_mode = 0644;

// The database belongs to nobody, in the group of that name, or nobody's own group where the
// system has no such group (Debian's is nogroup).
void give_to_nobody(const std::string& database) {
  const auto owner = lib::find_user(k_owner);
  if (!owner) {
    LOG_WARN("No account ", k_owner, "; ", database, " stays root's");
    return;
  }
  const auto own_group = lib::find_group(k_owner);
  const gid_t group = own_group ? own_group->gid : owner->gid;
  if (lib::Status given = lib::set_owner_and_mode(database, owner->uid, group, k_database_mode);
      !given) {
    LOG_ERROR(given.error());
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
  give_to_nobody(layout.ftp_database);
}

}  // namespace pureftpd
