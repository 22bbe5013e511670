#pragma once

#include "update/transaction.hpp"

#include "config/environment.hpp"
#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <string>
#include <vector>

namespace update {

// A signature channel: a directory of files that the mirror publishes as one set.
struct Channel {
  std::string name;  // "db", "db2": the remote directory and the updater's file names
  std::string set_dir;
  std::string version_file;
  std::string remote_prefix;
  const char* first_line;
  const char* corrupt_line;
  const char* up_to_date;
  // The administrator's own names: kept when present and not empty on the first update, when no
  // records tell whose they are.
  std::vector<std::string> admin_names;
  bool holds_pattern_database;

  TransactionPaths paths(const config::Layout& layout) const {
    return {layout.update_dir, name, set_dir};
  }
};

Channel signature_channel(const config::Layout& layout);
Channel pattern_channel(const config::Layout& layout);

// One update at a time, by root: held for the life of the update. Beginning one claims the
// updater's PID file, lets SIGINT and SIGTERM end the transfer in progress (the update then
// stops and removes what it staged), and deals with what an earlier run left behind: a
// committed set is finished, an uncommitted one and an interface script removed.
class Session {
 public:
  static lib::Result<Session> begin(const config::Environment& env);

  // The path of the private copy an interface script runs from.
  const std::string& script_path() const { return m_script_path; }

 private:
  Session(lib::Fd lock, std::string script_path)
      : m_lock(std::move(lock)), m_script_path(std::move(script_path)) {}

  lib::Fd m_lock;
  std::string m_script_path;
};

// Compiles the pattern database into the on-disk matcher cache now, so that the next process
// that scans (an upload hook) finds it ready.
void rebuild_matcher_cache(const config::Environment& env);

}  // namespace update
