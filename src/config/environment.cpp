#include "config/environment.hpp"

#include "lib/accounts.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace config {

namespace {

// The order of the candidates is their priority. When none exists, `which` searches PATH, and
// loadBinPath takes an empty result as not found.
std::string first_existing(const std::vector<std::string>& candidates, const char* tool) {
  for (const auto& candidate : candidates) {
    if (lib::path_exists(candidate)) {
      return candidate;
    }
  }
  return lib::ShellExec(std::string("which ") + tool).output;
}

void append_alternatives(std::string& expression, const std::string& path) {
  auto lines = lib::read_lines_limited(path);
  if (!lines) {
    return;  // An unreadable ignore file is skipped silently.
  }
  for (const auto& line : *lines) {
    std::string alternative = lib::trim(line);
    // A blank line must not be added: an empty alternative, as in "(a||b)", matches every path and
    // would exclude everything.
    if (!alternative.empty()) {
      expression += "|" + alternative;
    }
  }
}

}  // namespace

lib::Result<Account> lookup_account() {
  const uid_t uid = ::getuid();
  auto entry = lib::lookup_user(uid);
  if (!entry) {
    return lib::Error("user: " + entry.error().message());
  }
  // The lookup can succeed and still find no entry for the ID, which is an error of its own here.
  if (!*entry) {
    return lib::Error("user: unknown userid " + std::to_string(uid));
  }
  return Account{(*entry)->name, (*entry)->home};
}

Environment initial_environment(const Layout& layout) {
  Environment env;
  env.layout = layout;
  env.reports_dir = layout.reports_fallback_dir;
  env.quarantine_dir = layout.quarantine_scans_dir;
  env.tmp_dir = layout.tmp_dir;
  return env;
}

namespace {

// Quarantined files keep their accounts as owners, and their records say where they came from:
// no other account may list or read them. Root's quarantine sits below a directory that the
// upload hooks' own quarantine directories share, which accounts may pass through but not list;
// one made by an earlier version with mode 0755 is closed.
// A directory of the account's own that no other account may list or read: made with mode 0700,
// and closed when an earlier version made it open.
void make_private_directory(const std::string& dir) {
  if (!lib::path_exists(dir)) {
    std::ignore = lib::make_directories(dir, 0700);  // Creation errors are ignored.
    return;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails S_ISDIR and is left alone, as is a
  // directory of another owner. The mask 077 picks the group and other bits: 0755 leaves 055 and
  // is closed, 0700 leaves 0 and needs no change.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    std::ignore = ::chmod(dir.c_str(), 0700);
  }
}

void make_quarantine_directory(const Environment& env) {
  const std::string& dir = env.quarantine_dir;
  if (env.is_root_account()) {
    // For /home/.quarantine/scans the parent is /home/.quarantine. It is made first, with its own
    // mode 0711, because make_private_directory asks for 0700. A parent that exists keeps its
    // mode.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    if (!lib::path_exists(parent)) {
      std::ignore = lib::make_directories(parent, 0711);
    }
  }
  make_private_directory(dir);
}

}  // namespace

void checkUser(Environment& env, const lib::Result<Account>& account) {
  // Without an account the install-root directories stay in env, none is created here, and
  // is_root_account() answers false from then on.
  if (!account) {
    LOG_ERROR(account.error());
    return;
  }
  env.account = *account;
  const std::string base = account->home + "/.torvelund";
  env.reports_dir = base + "/reports";
  // Root's reports move to its home too, but its quarantine and temporary directories stay where
  // initial_environment put them.
  if (account->name != "root") {
    env.quarantine_dir = base + "/.quarantine";
    env.tmp_dir = base + "/tmp";
  }
  // An account's reports list its infected files, and its temporary files the names it scans.
  make_private_directory(env.reports_dir);
  if (account->name != "root") {
    make_private_directory(env.tmp_dir);
  } else if (!lib::path_exists(env.tmp_dir)) {
    std::ignore = lib::make_directories(env.tmp_dir, 0755);  // Creation errors are ignored.
  }
  make_quarantine_directory(env);
}

void setLogrus(const Layout& layout, const std::vector<std::string>& args) {
  lib::log::set_output_fd(STDERR_FILENO);
  bool debug = lib::path_exists(layout.debug_marker_file);
  for (const auto& arg : args) {
    debug = debug || arg == "--debug";
  }
  lib::log::set_threshold(debug ? lib::log::Level::debug : lib::log::Level::info);
}

void setTmpDir(Environment& env) {
  if (env.is_root_account()) {
    return;
  }
  const char* home = std::getenv("HOME");
  // Without HOME the directory chosen by checkUser stays; otherwise HOME wins over the home in the
  // account database.
  if (home == nullptr || *home == '\0') {
    return;
  }
  env.tmp_dir = std::string(home) + "/.torvelund/tmp";
  if (!lib::path_exists(env.tmp_dir)) {
    std::ignore = lib::make_directories(env.tmp_dir, 0755);
  }
  // The second test finds out whether the creation worked, since its error was dropped. If not,
  // TMPDIR is used, and /tmp when that is unset or empty.
  if (!lib::path_exists(env.tmp_dir)) {
    const char* tmpdir = std::getenv("TMPDIR");
    env.tmp_dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  }
}

lib::Status loadBinPath(Environment& env) {
  env.clamscan = first_existing(env.layout.clamscan_candidates, "clamscan");
  env.sigtool = first_existing(env.layout.sigtool_candidates, "sigtool");
  if (env.clamscan.empty()) {
    return lib::Error("ERROR: clamscan binary not found. Make sure that clamAV is installed.");
  }
  return lib::Status::ok();
}

void loadInotifyIgnorePaths(Environment& env) {
  const Layout& l = env.layout;
  if (!lib::path_exists(l.monitor_ignore_file)) {
    LOG_DEBUG("ERROR:", l.monitor_ignore_file, " not found");
    return;
  }
  std::string expression = "(/opt/brannok/.*";
  append_alternatives(expression, l.monitor_ignore_file);
  append_alternatives(expression, l.user_monitor_ignore_file);
  env.inotify_exclude = expression + ")";
  env.inotify_exclude_built_in = false;
}

void initialCleanup(const Layout& l) {
  for (const auto* path :
       {&l.custom_whitelist_fp_file, &l.custom_whitelist_ign2_file, &l.whitelist_fp_file,
        &l.whitelist_ign2_file, &l.custom_blacklist_file}) {
    if (lib::FileNotExists(*path)) {
      continue;
    }
    lib::FileSize size = lib::GetFileSize(*path);
    if (!size.status) {
      LOG_ERROR(" cleanup error ", *path, size.status.error());
      continue;
    }
    // Files of 0 to 4 bytes are deleted and one of 5 bytes stays. A file whose size cannot be read
    // was passed over above, not deleted.
    if (size.size >= 5) {
      continue;
    }
    LOG_ERROR("CORRUPTED FILE", *path, ". Deleting it");
    if (::unlink(path->c_str()) != 0) {
      std::printf("%s\n", lib::errno_error("remove " + *path, errno).message().c_str());
    }
  }
}

void setRblPaths(Environment& env) {
  env.rbl_dir = lib::path_exists(env.layout.directadmin_dir) ? env.layout.rbl_dir_directadmin
                                                             : env.layout.rbl_dir_default;
  env.rbl_db = env.rbl_dir + "/rbl.db";
}

lib::Result<Startup> start(const Layout& layout, const std::vector<std::string>& args) {
  Startup s{initial_environment(layout), nullptr};
  auto account = lookup_account();
  checkUser(s.env, account);
  setLogrus(layout, args);
  s.env.deployment = load_deployment(layout.deployment_file, layout.secrets_file);
  lib::log::set_format(lib::log::format_named(s.env.deployment.log_format));
  setTmpDir(s.env);
  TRY(loadBinPath(s.env));
  s.config = std::make_shared<ConfigStore>(layout.config_file, s.env.deployment.report_email,
                                           layout.config_last_good);
  s.config->load();
  ConfigStore::start_reload_task(s.config, std::chrono::seconds(10));
  loadInotifyIgnorePaths(s.env);
  initialCleanup(layout);
  setRblPaths(s.env);
  return s;
}

}  // namespace config
