#include "rblcheck/detail.hpp"
#include "rblcheck/rblcheck.hpp"

#include "lib/files.hpp"
#include "lib/http.hpp"
#include "lib/log.hpp"
#include "lib/sqlite.hpp"

#include <filesystem>
#include <iostream>
#include <tuple>

namespace rblcheck {

namespace {

constexpr std::string_view k_create_scan =
    "CREATE TABLE IF NOT EXISTS scan (id INTEGER PRIMARY KEY NOT NULL, uuid TEXT, ip TEXT, "
    "listed bool DEFAULT false, num_checked INTEGER DEFAULT 0, num_listed INTEGER DEFAULT 0, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr std::string_view k_create_scan_log =
    "CREATE TABLE IF NOT EXISTS scan_log (id INTEGER PRIMARY KEY NOT NULL, scan_id INTEGER, "
    "ip TEXT, listed bool DEFAULT false, dnsbl TEXT, txt TEXT, output TEXT, "
    "status bool DEFAULT true, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

void write_ip_list(const Settings& settings, const std::string& answer) {
  std::ignore =
      lib::make_directories(std::filesystem::path(settings.ip_list_file).parent_path().string(),
                            0755);  // Writing reports the failure that matters.
  if (lib::Status written = lib::write_file(settings.ip_list_file, answer, 0644); !written) {
    LOG_ERROR(written.error());
  }
}

}  // namespace

namespace detail {

lib::Result<std::optional<lib::EffectiveUser>> act_as_owner(const Settings& settings) {
  if (!settings.database_owner || ::geteuid() != 0) {
    return std::optional<lib::EffectiveUser>();
  }
  auto become =
      lib::EffectiveUser::become(settings.database_owner->uid, settings.database_owner->gid);
  if (!become) {
    return become.error();
  }
  return std::optional<lib::EffectiveUser>(std::move(*become));
}

lib::Result<History> open_history(const Settings& settings, lib::sqlite::Create create) {
  auto as_owner = act_as_owner(settings);
  if (!as_owner) {
    return as_owner.error();
  }
  auto db = lib::sqlite::Database::open(settings.database, {.create = create});
  if (!db) {
    return db.error();
  }
  return History{std::move(*as_owner), std::move(*db)};
}

void write_ip_list_from(const Settings& settings, const std::string& url) {
  if (url.empty()) {
    LOG_INFO("No IP list fetched: IP_ECHO_HTTP_URL is not set in the deployment settings");
    return;
  }
  auto answer = lib::GetURLContent(url);
  if (!answer) {
    LOG_ERROR("Unable to get IP", answer.error());
    return;
  }
  LOG_INFO("Only scanning public IPv4", *answer);
  write_ip_list(settings, *answer);
}

std::int64_t createScanID(const Settings& settings, const std::string& ip,
                          const std::string& uuid) {
  auto history = open_history(settings);
  if (!history) {
    LOG_ERROR(history.error());
    return 0;
  }
  lib::sqlite::Database* db = &history->db;
  if (lib::Status inserted = db->run("INSERT INTO scan (uuid, ip) VALUES (?, ?)", {uuid, ip});
      !inserted) {
    LOG_ERROR(inserted.error());
    return 0;
  }
  LOG_DEBUG("Inserted ScanID ", uuid, " for IP", ip, " to the database");
  return db->last_insert_rowid();
}

}  // namespace detail

void CreateDB(const Settings& settings) {
  {
    // The directory too is made with the owner's rights, each missing level as that account.
    auto as_owner = detail::act_as_owner(settings);
    if (!as_owner) {
      LOG_ERROR(as_owner.error());
      return;
    }
    if (lib::Status made = lib::make_directories(settings.rbl_dir, 0755); !made) {
      LOG_ERROR(made.error());
    }
  }
  LOG_DEBUG("Directory check: ", settings.rbl_dir);
  LOG_INFO("Creating/Opening File ", settings.database);
  {
    auto history = detail::open_history(settings);
    if (!history) {
      LOG_ERROR(history.error());
      return;
    }
    for (std::string_view create : {k_create_scan, k_create_scan_log}) {
      if (lib::Status created = history->db.execute(create); !created) {
        std::cout << created.error().message() << '\n';
        return;
      }
    }
  }
  LOG_INFO("DB Creation done.");
  if (lib::FileNotExists(settings.ip_list_file)) {
    if (settings.ip_echo_https_url.empty()) {
      LOG_INFO("No IP list fetched: IP_ECHO_HTTPS_URL is not set in the deployment settings");
      return;
    }
    auto answer = lib::GetURLContent(settings.ip_echo_https_url);
    if (!answer) {
      LOG_ERROR(answer.error());
    } else {
      write_ip_list(settings, *answer);
    }
  }
}

}  // namespace rblcheck
