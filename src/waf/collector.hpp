#pragma once

#include "waf/extract.hpp"

#include "config/layout.hpp"
#include "lib/exit.hpp"
#include "lib/result.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace waf {

// The WAF log collector: follows the web server's error log from its end, picks out the hits of
// the product's ModSecurity rules and stores each as a row of `waf_logs` in the WAF database.
// It runs in the foreground until SIGINT, SIGTERM or SIGHUP (the PID file is then removed). A
// log that does not exist yet, or that went away (log rotation), is waited for: the collector
// looks for it again every few seconds and follows the new one from its start.

// What the collector works with, fixed at start-up.
struct Settings {
  std::string error_log;  // empty when none was found
  // Looks for the error log again (a rotated one, or one made after the start); may be empty.
  std::function<std::string()> find_error_log;
  std::vector<std::string> candidates;  // where the error log was looked for
  std::string pid_file;
  std::string database;
  std::string rule_tag;
};

// One row of `waf_logs`; `created_at` is already written as YYYY-MM-DD hh:mm:ss.
struct Row {
  std::string created_at;
  std::string modsec_id;
  std::string ip;
  std::string message;
  std::string hostname;
  std::string uri;
};

// The web server's error log of this server: on cPanel the EasyApache 4 log when its marker
// exists, else the Apache default (neither need exist); elsewhere the first existing candidate
// of `layout.error_log_candidates`, or the empty text.
std::string choose_error_log(const config::Layout& layout);

// The settings of a collector on this installation.
Settings settings_for(const config::Layout& layout, const std::string& error_log,
                      const std::string& rule_tag);

// Creates the table `waf_logs` in `database` when missing; failures are logged.
void CreateDB(const std::string& database);

// The row a matched line gives: the cleaned message and the converted date (the collector's
// local time now when the line's own date does not read as a time stamp).
Row make_row(const Extractor& extractor, const LogFields& fields);

// Stores `row` through a connection of its own (open, insert, close).
lib::Status insertData(const std::string& database, const Row& row);

// Stores `rows` through one connection in one transaction. When the database cannot be opened
// or the statement prepared, the error is returned and nothing is stored.
lib::Status insert_rows(const std::string& database, const std::vector<Row>& rows);

// Runs the collector until it is stopped; the status the process ends with.
lib::ExitStatus processLogs(const Settings& settings);

// Asks the running collector to stop (SIGTERM); the outcome is printed to `out`.
void Stop(const Settings& settings, std::ostream& out);

// Prints whether a collector runs.
void Status(const Settings& settings, std::ostream& out);

}  // namespace waf
