#pragma once

#include "config/config.hpp"
#include "config/deployment.hpp"
#include "config/layout.hpp"
#include "lib/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace config {

// The account that runs the process, from the system's account database.
struct Account {
  std::string name;
  std::string home;
};

// Looks up the account of the real user ID.
lib::Result<Account> lookup_account();

// Per-process values, set during start-up and read-only afterwards (the upload hooks re-point
// the quarantine directory in their single main flow).
struct Environment {
  Layout layout;
  Deployment deployment;
  std::optional<Account> account;  // empty when the lookup failed
  std::string reports_dir;
  std::string quarantine_dir;
  std::string tmp_dir;
  std::string rbl_dir;
  std::string rbl_db;
  std::string clamscan;
  std::string sigtool;
  // The names' dots are escaped and the file names anchored, so that socks.php, websocket/ or
  // error_log.php are not taken for a socket or a log.
  std::string inotify_exclude =
      R"((/cache/|\.sock$|/virtfs/|/error_log$|/session/|/log/|/error\.log$))";
  // Whether inotify_exclude is the built-in expression (false: the administrator's files').
  bool inotify_exclude_built_in = true;

  // "root" means the user name, not the user ID.
  bool is_root_account() const { return account && account->name == "root"; }
};

// The per-process values before any start-up step: the install-root values of `layout`.
Environment initial_environment(const Layout& layout);

// Start-up steps, in the order start() runs them.
void checkUser(Environment& env, const lib::Result<Account>& account);
void setLogrus(const Layout& layout, const std::vector<std::string>& args);
void setTmpDir(Environment& env);
// Finds clamscan and sigtool; the error is the message to print when clamscan is missing.
lib::Status loadBinPath(Environment& env);
void loadInotifyIgnorePaths(Environment& env);
void initialCleanup(const Layout& layout);
void setRblPaths(Environment& env);

struct Startup {
  Environment env;
  std::shared_ptr<ConfigStore> config;
};

// The whole start-up of the module: paths, account directories, logger, deployment settings,
// ClamAV tools, first configuration reading, reload task, watcher expression, clean-up, RBL
// paths. Fails only when clamscan is missing, with the message to print.
lib::Result<Startup> start(const Layout& layout, const std::vector<std::string>& args);

}  // namespace config
