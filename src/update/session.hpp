#pragma once

#include "update/transaction.hpp"

#include "config/environment.hpp"
#include "lib/fd.hpp"
#include "lib/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace update {

// What a channel's set holds: it decides how a new set is checked, which names the set may
// hold and what is rebuilt once it is installed.
enum class Content { clamav_signatures, pattern_database, yara_rules };

// A signature channel: a directory of files that the mirror publishes as one set.
struct Channel {
  std::string name;  // "db", "db2", "yara": the remote directory and the updater's file names
  std::string set_dir;
  std::string version_file;
  std::string remote_prefix;
  const char* first_line;
  const char* missing_line;
  const char* corrupt_line;
  const char* up_to_date;
  // The administrator's own names: kept when present and not empty on the first update, when no
  // records tell whose they are.
  std::vector<std::string> admin_names;
  Content content;

  TransactionPaths paths(const config::Layout& layout) const {
    return {layout.update_dir, name, set_dir};
  }
};

Channel signature_channel(const config::Layout& layout);
Channel pattern_channel(const config::Layout& layout);
// The vendor's YARA rules, which `update db` installs after the signatures; only signed.
Channel rule_channel(const config::Layout& layout);

// Whether `name` is one of the vendor's YARA rule files, torvelund-NAME.yar: the only files
// the yara channel installs, so that an update never writes the administrator's custom-* rules.
bool is_vendor_rule_name(std::string_view name);

// Whether `channel` installs a file called `name` that a manifest or file list offers.
bool channel_takes(const Channel& channel, std::string_view name);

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

// Compiles the installed YARA rules into root's cache now, for the same reason; each rule file
// that does not compile is logged as an error (the others are loaded without it).
void rebuild_rule_cache(const config::Environment& env);

// Builds again what the engines compile from `channel`'s set, after an install whose files
// were `installs` (the staged names).
void rebuild_after_install(const config::Environment& env, const Channel& channel,
                           const std::vector<std::string>& installs);

}  // namespace update
