/*
 * Describes the two signature channels and opens the exclusive session an update runs in.
 * Beginning a session checks for root, prepares the update directory, claims the PID file and then
 * clears up after an earlier run. The claim comes before the clean-up, so that two processes do
 * not finish or delete the same leftovers. The returned session owns the lock, so a caller keeps
 * it in scope for as long as it changes a set.
 */
#include "update/session.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/interrupt.hpp"
#include "lib/log.hpp"
#include "lib/single_instance.hpp"
#include "lib/system.hpp"
#include "malware/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace update {

namespace {

constexpr std::string_view k_pattern_database_name = "malware.db";

}  // namespace

Channel signature_channel(const config::Layout& layout) {
  // The empty name list means that updater_owns, on a first update without records, counts each
  // file already present as the vendor's.
  return {"db",
          layout.signature_dir,
          layout.signature_version_file,
          "/torvelund/torvelund/db/",
          "Updating Malware DB",
          "Local version file corrupted. Doing force update ...",
          "The Malware DB is already up to date",
          {},
          false};
}

Channel pattern_channel(const config::Layout& layout) {
  return {"db2",
          layout.pattern_dir,
          layout.pattern_version_file,
          "/torvelund/torvelund/db2/",
          "Updating Malware DB2",
          "Db2 Local version file corrupted. Doing force update ...",
          "The Malware DB2 is already up to date",
          {"whitelist.db", "ignore_paths", "ignore_strings"},
          true};
}

void rebuild_matcher_cache(const config::Environment& env) {
  malware::Engine::load(env)->prepare();
}

lib::Result<Session> Session::begin(const config::Environment& env) {
  if (!lib::IsRoot()) {
    return lib::Error("Updates must be run as root");
  }
  const std::string& dir = env.layout.update_dir;
  // An existing directory is fine here; the lstat below then decides, without following a symbolic
  // link, whether it is a real directory owned by root.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lib::errno_error("mkdir " + dir, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return lib::Error(dir + " is not a directory of root's");
  }
  ::chmod(dir.c_str(), 0700);
  lib::PidClaim claim = lib::claim_pid_file(env.layout.update_pid_file);
  if (!claim.taken) {
    return lib::Error("Another update is running (PID " + lib::trim(claim.content) + ")");
  }
  lib::interrupt::catch_signals();

  Session session(std::move(claim.lock), dir + "/interface-update.sh");
  if (::unlink(session.m_script_path.c_str()) == 0) {
    LOG_INFO("Removed the interface script a stopped update left: ", session.m_script_path);
  }
  // Both channels are recovered whichever one is about to be updated, and a failure in either
  // refuses the session.
  for (const Channel& channel : {signature_channel(env.layout), pattern_channel(env.layout)}) {
    auto finished = recover(channel.paths(env.layout));
    if (!finished) {
      return lib::Error("The " + channel.name + " update stopped earlier cannot be finished: " +
                        finished.error().message());
    }
    if (*finished) {
      LOG_INFO("Finished the update of ", channel.set_dir, " to version ", (*finished)->version,
               " that was stopped after its files were checked");
      const auto& installs = (*finished)->installs;
      // The stopped run may have installed the database without reaching its own rebuild. An
      // installed malware.db.vendor-new does not count, since the whole name must match.
      if (channel.holds_pattern_database &&
          std::find(installs.begin(), installs.end(), k_pattern_database_name) != installs.end()) {
        rebuild_matcher_cache(env);
      }
    }
  }
  return session;
}

}  // namespace update
