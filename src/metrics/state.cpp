#include "metrics/state.hpp"

#include "metrics/restores.hpp"

#include "lib/effective_user.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/sqlite.hpp"
#include "quarfile/inventory.hpp"

#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>

namespace metrics {

namespace {

// How the upload hooks' rows say what became of an infected upload: "deleted", "log" (the FTP
// hook) or nothing (the HTTP hook, which only recorded it), else the quarantine path or error.
constexpr std::string_view k_upload_actions =
    "SELECT CASE WHEN quar_path = 'deleted' THEN 'delete' "
    "WHEN quar_path IS NULL OR quar_path = '' OR quar_path = 'log' THEN 'log' "
    "ELSE 'quarantine' END AS action, COUNT(*) FROM \"{}\" GROUP BY action";

constexpr std::string_view k_waf_hits =
    "SELECT COALESCE(modsec_id, ''), COUNT(*) FROM waf_logs GROUP BY 1 ORDER BY 1";

// Each address's last check.
constexpr std::string_view k_rbl_checks =
    "SELECT id, COALESCE(ip, ''), num_checked, num_listed, CAST(strftime('%s', created_at) AS "
    "INTEGER) "
    "FROM scan WHERE id IN (SELECT MAX(id) FROM scan GROUP BY ip) ORDER BY ip";

// The block lists that listed each address at its last check.
constexpr std::string_view k_rbl_listings =
    "SELECT s.ip, COALESCE(l.dnsbl, '') FROM scan_log l JOIN scan s ON l.scan_id = s.id "
    "WHERE s.id IN (SELECT MAX(id) FROM scan GROUP BY ip) AND l.listed = 1 ORDER BY 1, 2";

using Row = std::function<lib::Status(lib::sqlite::Statement&)>;

// Runs `sql` on the database at `path`, calling `row` for each row. A database that an account
// owns (the HTTP hook's is the web server's) is read with that account's rights, so that the
// journal files SQLite makes beside it stay the account's and its hook can go on writing.
lib::Status query(const std::string& path, std::string_view sql, const Row& row) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return lib::errno_error("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return lib::Error(path + ": not a regular file");
  }
  std::optional<lib::EffectiveUser> as_owner;
  if (st.st_uid != ::geteuid() && ::geteuid() == 0) {
    auto became = lib::EffectiveUser::become(st.st_uid, st.st_gid);
    if (!became) {
      return became.error();
    }
    as_owner.emplace(std::move(*became));
  }
  auto db = lib::sqlite::Database::open(
      path, {.journal = lib::sqlite::Journal::keep, .create = lib::sqlite::Create::no});
  if (!db) {
    return db.error();
  }
  auto statement = db->prepare(sql);
  if (!statement) {
    return statement.error();
  }
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return more.error();
    }
    if (!*more) {
      return lib::Status::ok();
    }
    TRY(row(*statement));
  }
}

struct Collector {
  std::vector<Family> families;
  Family sources{"torvelund_metrics_source_up",
                 "1 when the source of these series could be read, 0 when it could not.",
                 Type::gauge,
                 {}};

  Family& family(std::string name, std::string help, Type type) {
    families.push_back({std::move(name), std::move(help), type, {}});
    return families.back();
  }
  // A database that is not there (its writer never ran) is only a debug line: the timer would
  // otherwise warn every minute on a server without a WAF collector.
  void source(const std::string& name, const lib::Status& status, const std::string& path) {
    if (!status && lib::path_exists(path)) {
      LOG_WARN("Metrics: ", name, ": ", status.error());
    } else if (!status) {
      LOG_DEBUG("Metrics: ", name, ": ", status.error());
    }
    sources.samples.push_back({{{"source", name}}, status ? 1.0 : 0.0});
  }
};

void collect_uploads(Collector& c, const config::Layout& layout) {
  Family& verdicts = c.family(
      "torvelund_upload_verdicts_total",
      "Infected uploads the upload hooks rejected or recorded, by hook and by the action taken.",
      Type::counter);
  for (const auto& [hook, table, path] : {std::tuple{"http", "http_upload", layout.upload_database},
                                          std::tuple{"ftp", "ftp_logs", layout.ftp_database}}) {
    std::array<std::pair<const char*, double>, 3> counts = {
        {{"delete", 0}, {"quarantine", 0}, {"log", 0}}};
    const lib::Status read =
        query(path, fmt::format(fmt::runtime(k_upload_actions), table), [&](auto& row) {
          for (auto& [action, count] : counts) {
            if (row.column_text(0) == action) {
              count += static_cast<double>(row.column_int(1));
            }
          }
          return lib::Status::ok();
        });
    c.source(table, read, path);
    if (read) {
      for (const auto& [action, count] : counts) {
        verdicts.samples.push_back({{{"hook", hook}, {"action", action}}, count});
      }
    }
  }
}

void collect_waf(Collector& c, const config::Layout& layout) {
  Family& hits = c.family("torvelund_waf_hits_total",
                          "ModSecurity rule hits of the product's rules that the WAF log "
                          "collector stored, by rule ID.",
                          Type::counter);
  std::vector<Sample> samples;
  const lib::Status read = query(layout.waf_database, k_waf_hits, [&](auto& row) {
    samples.push_back({{{"rule", row.column_text(0)}}, static_cast<double>(row.column_int(1))});
    return lib::Status::ok();
  });
  c.source("waf_logs", read, layout.waf_database);
  if (read) {
    hits.samples = std::move(samples);
  }
}

void collect_rbl(Collector& c, const std::string& database) {
  Family& listings =
      c.family("torvelund_rbl_listings", "Block lists that listed the address at its last check.",
               Type::gauge);
  Family& checked = c.family("torvelund_rbl_lists_checked",
                             "Block lists asked about the address at its last check.", Type::gauge);
  Family& when =
      c.family("torvelund_rbl_last_check_timestamp_seconds",
               "When the address was last checked, seconds since the epoch.", Type::gauge);
  Family& listed =
      c.family("torvelund_rbl_listed",
               "1 for each block list that listed the address at its last check.", Type::gauge);
  lib::Status read = query(database, k_rbl_checks, [&](auto& row) {
    const Labels ip = {{"ip", row.column_text(1)}};
    checked.samples.push_back({ip, static_cast<double>(row.column_int(2))});
    listings.samples.push_back({ip, static_cast<double>(row.column_int(3))});
    when.samples.push_back({ip, static_cast<double>(row.column_int(4))});
    return lib::Status::ok();
  });
  if (read) {
    read = query(database, k_rbl_listings, [&](auto& row) {
      listed.samples.push_back({{{"ip", row.column_text(0)}, {"list", row.column_text(1)}}, 1.0});
      return lib::Status::ok();
    });
  }
  c.source("rbl", read, database);
  if (!read) {
    for (Family* family : {&listings, &checked, &when, &listed}) {
      family->samples.clear();
    }
  }
}

void collect_quarantine(Collector& c, const config::Environment& env) {
  c.family("torvelund_restored_files_total", "Files root restored from quarantine.", Type::counter)
      .samples.push_back({{}, static_cast<double>(count_restores(restore_log_path(env.layout)))});
  Family& files =
      c.family("torvelund_quarantine_files",
               "Files held in the quarantine directory, each beside its record.", Type::gauge);
  const config::Layout& layout = env.layout;
  for (const auto& [name, dir] : {std::pair{"scans", layout.quarantine_scans_dir},
                                  std::pair{"http", layout.quarantine_http_dir},
                                  std::pair{"ftp", layout.quarantine_ftp_dir}}) {
    if (!lib::path_exists(dir)) {
      continue;
    }
    auto inventory = quarfile::ListQuarantine(dir);
    c.source(std::string("quarantine_") + name,
             inventory ? lib::Status::ok() : lib::Status(inventory.error()), dir);
    if (inventory) {
      files.samples.push_back(
          {{{"directory", name}}, static_cast<double>(inventory->entries.size())});
    }
  }
}

// The number a version file holds (decimal digits around white space), or nothing.
std::optional<std::int64_t> read_version(const std::string& path) {
  auto text = lib::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  const std::string digits = lib::trim(*text);
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

void collect_signatures(Collector& c, const config::Layout& layout, std::time_t now) {
  Family& version =
      c.family("torvelund_signatures_version",
               "The version of the installed signature set of each engine.", Type::gauge);
  Family& updated = c.family("torvelund_signatures_updated_timestamp_seconds",
                             "When the signature set of each engine was installed (its version "
                             "file's modification time), seconds since the epoch.",
                             Type::gauge);
  Family& age = c.family("torvelund_signatures_age_seconds",
                         "How old the installed signature set of each engine is.", Type::gauge);
  for (const auto& [engine, path] : {std::pair{"clamav", layout.signature_version_file},
                                     std::pair{"pattern", layout.pattern_version_file},
                                     std::pair{"yara", layout.yara_version_file}}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      continue;  // no set installed: no series
    }
    const Labels labels = {{"engine", engine}};
    if (auto number = read_version(path)) {
      version.samples.push_back({labels, static_cast<double>(*number)});
    }
    updated.samples.push_back({labels, static_cast<double>(st.st_mtime)});
    age.samples.push_back(
        {labels, static_cast<double>(std::max<std::time_t>(0, now - st.st_mtime))});
  }
}

}  // namespace

std::vector<Family> CollectState(const config::Environment& env, std::time_t now) {
  Collector c;
  c.families.reserve(16);  // references to the families stay valid while they are filled
  collect_uploads(c, env.layout);
  collect_waf(c, env.layout);
  collect_rbl(c, env.rbl_db);
  collect_quarantine(c, env);
  collect_signatures(c, env.layout, now);
  c.families.push_back(std::move(c.sources));
  return c.families;
}

}  // namespace metrics
