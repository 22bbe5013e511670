#include "waf/collector.hpp"

#include "cp/panel.hpp"

#include "lib/console.hpp"
#include "lib/daemon.hpp"
#include "lib/exec.hpp"
#include "lib/file_follower.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/single_instance.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>

namespace waf {

namespace {

constexpr std::string_view k_create_table =
    R"(CREATE TABLE IF NOT EXISTS "waf_logs" ()"
    R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "modsec_id" varchar(32), )"
    R"("ip" varchar(46), "message" text, "hostname" varchar(254), "uri" text, )"
    R"("username" varchar(32) DEFAULT NULL, "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP, )"
    R"("updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP))";

constexpr std::string_view k_insert =
    "INSERT INTO waf_logs(created_at, modsec_id, ip, message, hostname, uri) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// Rows of one burst of lines are stored together, at most this many at a time.
constexpr std::size_t k_max_burst = 1000;

std::string bracketed_list(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (const auto& path : paths) {
    text += (text.size() > 1 ? " " : "") + path;
  }
  return text + "]";
}

// The PID a PID file's content names, when it is a process number at all.
std::optional<pid_t> parse_pid(const std::string& text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// The running collector's PID, or nothing when none runs (the file unreadable, empty, or
// naming a process that is gone).
std::optional<pid_t> running_pid(const std::string& content) {
  const std::string pid = lib::trim(content);
  if (!lib::process_exists(pid)) {
    return std::nullopt;
  }
  return parse_pid(pid);
}

// Claims the PID file for this process; false when another collector runs.
bool verifySingleInstance(const std::string& pid_file) {
  std::ignore = lib::make_directories(std::filesystem::path(pid_file).parent_path().string(),
                                      0755);  // The claim reports what matters.
  lib::PidClaim claim = lib::claim_pid_file(pid_file);
  if (!claim.taken) {
    LOG_ERROR("Another instance is alredy running with PID ", claim.content);
    return false;
  }
  lib::hold_until_exit(std::move(claim.lock));
  return true;
}

void log_row(const Row& row) {
  LOG_DEBUG(k_insert, " [", row.created_at, ", ", row.modsec_id, ", ", row.ip, ", ", row.message,
            ", ", row.hostname, ", ", row.uri, "]");
}

lib::Status insert_with(lib::sqlite::Statement& insert, const Row& row) {
  TRY(insert.reset());
  TRY(insert.bind_all({row.created_at, row.modsec_id, row.ip, row.message, row.hostname, row.uri}));
  return insert.run();
}

// Stores the rows of one burst and empties it; a database that cannot take them is logged
// once per row, as a row stored alone would be.
void store_burst(const std::string& database, std::vector<Row>& rows) {
  if (rows.empty()) {
    return;
  }
  for (const Row& row : rows) {
    log_row(row);
  }
  if (lib::Status status = insert_rows(database, rows); !status) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      LOG_ERROR(status.error());
      LOG_ERROR("Error inserting data to db ", status.error());
    }
  }
  rows.clear();
}

// The end of a collector stopped by a signal.
void ctrlCHandler(const std::string& pid_file) {
  LOG_ERROR(" - Received CTRL+C. Aborting ...");
  std::ignore = ::unlink(pid_file.c_str());  // A missing file is as good as a removed one.
}

void parseLogs(const Settings& settings) {
  // Signals first: from here a stop request ends the collector cleanly, PID file removed.
  auto signals = lib::SignalWatch::install(lib::k_stop_signals);
  if (!signals) {
    LOG_ERROR(signals.error());
    return;
  }
  if (settings.error_log.empty()) {
    LOG_ERROR("Apache log file not found");
    LOG_INFO("Searched for logs in locations ", bracketed_list(settings.candidates));
    LOG_INFO("Terminating ...");
    return;
  }
  if (settings.rule_tag.empty()) {
    LOG_ERROR("WAF_RULE_TAG is not set in the deployment settings: no line can be collected");
  }
  auto follower = lib::FileFollower::start(settings.error_log);
  if (!follower) {
    LOG_ERROR(follower.error());
    return;
  }

  // Each line: the product's rule hit or nothing; a stop request is honoured between lines.
  const Extractor extractor(settings.rule_tag);
  std::vector<Row> burst;
  auto on_line = [&](std::string_view line) {
    if (signals->received()) {
      return false;
    }
    auto fields = extractor.extract(line);
    if (!fields) {
      LOG_WARN(fields.error(), ": ", line);
    } else if (*fields) {
      LOG_DEBUG("LINE_MATCH :: ", line);
      burst.push_back(make_row(extractor, **fields));
      if (burst.size() >= k_max_burst) {
        store_burst(settings.database, burst);
      }
    }
    return true;
  };
  lib::LoopSteps steps;
  steps.fd = follower->fd();
  steps.on_readable = [&] {
    auto state = follower->read_changes(on_line);
    store_burst(settings.database, burst);
    if (!state) {
      LOG_ERROR(state.error());
      return lib::Flow::stop;
    }
    return *state == lib::FileFollower::State::ended ? lib::Flow::stop : lib::Flow::keep_going;
  };
  auto end = lib::run_loop(*signals, steps);
  if (!end) {
    LOG_ERROR(end.error());
  } else if (end->signal) {
    ctrlCHandler(settings.pid_file);
  }
}

}  // namespace

std::string choose_error_log(const config::Layout& layout) {
  if (cp::IsCpanel(layout)) {
    return lib::path_exists(layout.ea4_marker_file) ? layout.cpanel_ea4_error_log
                                                    : layout.cpanel_apache_error_log;
  }
  for (const auto& candidate : layout.error_log_candidates) {
    if (lib::path_exists(candidate)) {
      return candidate;
    }
  }
  return {};
}

Settings settings_for(const config::Layout& layout, const std::string& error_log,
                      const std::string& rule_tag) {
  return Settings{error_log, layout.error_log_candidates, layout.waf_pid_file, layout.waf_database,
                  rule_tag};
}

void CreateDB(const std::string& database) {
  if (lib::Status created = lib::sqlite::create_database(database, k_create_table); !created) {
    LOG_ERROR(created.error());
  }
}

Row make_row(const Extractor& extractor, const LogFields& fields) {
  Row row;
  row.created_at = convert_log_date(fields.date).value_or(lib::local_time_text(std::time(nullptr)));
  row.modsec_id = fields.rule_id;
  row.ip = fields.client;
  row.message = extractor.clean_message(fields.message);
  row.hostname = fields.hostname;
  row.uri = fields.uri;
  return row;
}

lib::Status insertData(const std::string& database, const Row& row) {
  auto db = lib::sqlite::Database::open(database);
  TRY(db);
  auto insert = db->prepare(k_insert);
  TRY(insert);
  std::ignore = insert_with(*insert, row);  // A failed execution is not reported.
  return {};
}

lib::Status insert_rows(const std::string& database, const std::vector<Row>& rows) {
  auto db = lib::sqlite::Database::open(database);
  TRY(db);
  auto insert = db->prepare(k_insert);
  TRY(insert);
  auto transaction = lib::sqlite::Transaction::begin(*db);
  TRY(transaction);
  for (const Row& row : rows) {
    std::ignore = insert_with(*insert, row);  // A failed execution is not reported.
  }
  return transaction->commit();
}

lib::ExitStatus processLogs(const Settings& settings) {
  // One collector per machine: the PID file names it.
  if (!verifySingleInstance(settings.pid_file)) {
    return lib::ExitStatus::failure;
  }
  // Its table, then the log, until a signal or the log's end.
  CreateDB(settings.database);
  parseLogs(settings);
  return lib::ExitStatus::success;
}

void Stop(const Settings& settings, std::ostream& out) {
  auto content = lib::read_pid_file(settings.pid_file);
  if (!content) {
    lib::print_line(out, {content.error().message()});
    return;
  }
  const auto pid = running_pid(*content);
  if (!pid) {
    lib::print_line(out, {"Not running"});
    return;
  }
  lib::print_line(out, {"Killing pid ", lib::trim(*content)});
  if (::kill(*pid, SIGTERM) != 0) {
    lib::print_line(out, {lib::errno_error("kill " + lib::trim(*content), errno).message()});
  }
}

void Status(const Settings& settings, std::ostream& out) {
  auto content = lib::read_pid_file(settings.pid_file);
  if (!content || !running_pid(*content)) {
    lib::print_line(out, {"Not running"});
    return;
  }
  lib::print_line(out, {"Running with pid ", lib::trim(*content)});
}

}  // namespace waf
