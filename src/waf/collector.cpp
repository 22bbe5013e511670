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
#include <chrono>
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
// How often a missing error log is looked for.
constexpr std::chrono::milliseconds k_log_search_period{2000};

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

// How following one log ended.
enum class Followed { signal, log_gone, failed };

// Follows `log` (from its end, or from its start when it has just appeared) until a signal or
// until it goes away, storing the product's rule hits.
Followed follow(const Settings& settings, lib::SignalWatch& signals, const std::string& log,
                lib::FileFollower::From from) {
  auto follower = lib::FileFollower::start(log, from);
  if (!follower) {
    LOG_ERROR(follower.error());
    return Followed::failed;
  }
  // Each line: the product's rule hit or nothing; a stop request is honoured between lines.
  const Extractor extractor(settings.rule_tag);
  std::vector<Row> burst;
  auto on_line = [&](std::string_view line) {
    if (signals.received()) {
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
  bool failed = false;
  lib::LoopSteps steps;
  steps.fd = follower->fd();
  steps.on_readable = [&] {
    auto state = follower->read_changes(on_line);
    store_burst(settings.database, burst);
    if (!state) {
      LOG_ERROR(state.error());
      failed = true;
      return lib::Flow::stop;
    }
    return *state == lib::FileFollower::State::ended ? lib::Flow::stop : lib::Flow::keep_going;
  };
  // What a new log held before it was found raised no event of its own: read it now.
  if (from == lib::FileFollower::From::start && steps.on_readable() == lib::Flow::stop) {
    return signals.received() ? Followed::signal : failed ? Followed::failed : Followed::log_gone;
  }
  auto end = lib::run_loop(signals, steps);
  if (!end) {
    LOG_ERROR(end.error());
    return Followed::failed;
  }
  if (end->signal) {
    return Followed::signal;
  }
  return failed ? Followed::failed : Followed::log_gone;
}

// Waits `period` or until a signal; true when a signal came.
bool wait_or_stop(lib::SignalWatch& signals, std::chrono::milliseconds period) {
  lib::LoopSteps steps;
  steps.tick = period;
  steps.on_tick = [] { return lib::Flow::stop; };
  auto end = lib::run_loop(signals, steps);
  return !end || end->signal.has_value();
}

void parseLogs(const Settings& settings) {
  // Signals first: from here a stop request ends the collector cleanly, PID file removed.
  auto signals = lib::SignalWatch::install(lib::k_stop_signals);
  if (!signals) {
    LOG_ERROR(signals.error());
    return;
  }
  // The log in use is followed from its end; one that appears later is new, read whole.
  auto from = lib::FileFollower::From::end;
  std::string log = settings.error_log;
  bool announced = false;
  for (;;) {
    if (log.empty() || !lib::path_exists(log)) {
      if (!announced) {
        LOG_ERROR("Apache log file not found");
        LOG_INFO("Searched for logs in locations ", bracketed_list(settings.candidates));
        LOG_INFO("Waiting for it to appear ...");
        announced = true;
      }
      if (wait_or_stop(*signals, k_log_search_period)) {
        ctrlCHandler(settings.pid_file);
        return;
      }
      log = settings.find_error_log ? settings.find_error_log() : settings.error_log;
      from = lib::FileFollower::From::start;
      continue;
    }
    announced = false;
    LOG_INFO("Following ", log);
    switch (follow(settings, *signals, log, from)) {
      case Followed::signal:
        ctrlCHandler(settings.pid_file);
        return;
      case Followed::log_gone:
        LOG_INFO(log, " went away; waiting for the new one");
        break;
      case Followed::failed:
        if (wait_or_stop(*signals, k_log_search_period)) {
          ctrlCHandler(settings.pid_file);
          return;
        }
        break;
    }
    log = settings.find_error_log ? settings.find_error_log() : settings.error_log;
    from = lib::FileFollower::From::start;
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
  return Settings{error_log,
                  [layout] { return choose_error_log(layout); },
                  layout.error_log_candidates,
                  layout.waf_pid_file,
                  layout.waf_database,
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
  if (settings.rule_tag.empty()) {
    LOG_ERROR(
        "WAF_RULE_TAG is not set in the deployment settings: the collector would store "
        "nothing. Set it to the tag of the product's ModSecurity rules");
    return lib::ExitStatus::configuration;
  }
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
