#include "update/session.hpp"

#include "service/clamd.hpp"
#include "update/statement.hpp"
#include "yara/rule_set.hpp"

#include "lib/accounts.hpp"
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
constexpr std::string_view k_vendor_rule_prefix = "torvelund-";
constexpr std::string_view k_vendor_rule_suffix = ".yar";

}  // namespace

Channel signature_channel(const config::Layout& layout) {
  return {"db",
          layout.signature_dir,
          layout.signature_version_file,
          "/torvelund/torvelund/db/",
          "Updating Malware DB",
          "Local DB verison file not found. Doing force update ...",
          "Local version file corrupted. Doing force update ...",
          "The Malware DB is already up to date",
          {},
          Content::clamav_signatures};
}

Channel pattern_channel(const config::Layout& layout) {
  return {"db2",
          layout.pattern_dir,
          layout.pattern_version_file,
          "/torvelund/torvelund/db2/",
          "Updating Malware DB2",
          "Local DB verison file not found. Doing force update ...",
          "Db2 Local version file corrupted. Doing force update ...",
          "The Malware DB2 is already up to date",
          {"whitelist.db", "ignore_paths", "ignore_strings"},
          Content::pattern_database};
}

Channel rule_channel(const config::Layout& layout) {
  return {"yara",
          layout.yara_dir,
          layout.yara_version_file,
          "/torvelund/torvelund/yara/",
          "Updating YARA rules",
          "Local YARA rules version file not found. Doing force update ...",
          "YARA rules local version file corrupted. Doing force update ...",
          "The YARA rules are already up to date",
          {},
          Content::yara_rules};
}

bool is_vendor_rule_name(std::string_view name) {
  return name.size() > k_vendor_rule_prefix.size() + k_vendor_rule_suffix.size() &&
         name.starts_with(k_vendor_rule_prefix) && name.ends_with(k_vendor_rule_suffix) &&
         is_plain_set_name(name);
}

bool channel_takes(const Channel& channel, std::string_view name) {
  return channel.content == Content::yara_rules ? is_vendor_rule_name(name)
                                                : is_plain_set_name(name);
}

void rebuild_matcher_cache(const config::Environment& env) {
  malware::Engine::load(env)->prepare();
}

void rebuild_rule_cache(const config::Environment& env) {
  const config::Layout& layout = env.layout;
  // The group that reads the compiled signatures reads the compiled rules too; without it,
  // root alone.
  const auto group = lib::find_group(layout.secrets_group);
  const auto rules = yara::RuleSet::load(
      {layout.yara_dir, layout.matcher_cache_dir, true, group ? group->gid : 0});
  for (const yara::FileProblem& problem : rules->problems()) {
    LOG_ERROR("YARA rule file ", layout.yara_dir, "/", problem.file,
              " does not compile and is left out of the rules: ", problem.message);
  }
}

namespace {

void reload_clamd(const config::Layout& layout) {
  if (!lib::path_exists(layout.clamd_socket)) {
    LOG_DEBUG("No ClamAV daemon of the product to reload (", layout.clamd_socket, ")");
    return;
  }
  if (lib::Status reloaded = service::clamd::reload(layout.clamd_socket); !reloaded) {
    LOG_WARN("The ClamAV daemon did not take the new signatures: ", reloaded.error().message(),
             "; it keeps the set it loaded until it is restarted");
    return;
  }
  LOG_INFO("The ClamAV daemon reloads its signatures");
}

}  // namespace

void rebuild_after_install(const config::Environment& env, const Channel& channel,
                           const std::vector<std::string>& installs) {
  switch (channel.content) {
    case Content::clamav_signatures:
      // clamscan reads its directory at every run; the product's clamd, which never checks it
      // itself, reloads now that the whole checked set is in place.
      reload_clamd(env.layout);
      return;
    case Content::pattern_database:
      if (std::find(installs.begin(), installs.end(), k_pattern_database_name) != installs.end()) {
        rebuild_matcher_cache(env);
      }
      return;
    case Content::yara_rules:
      rebuild_rule_cache(env);
      return;
  }
}

lib::Result<Session> Session::begin(const config::Environment& env) {
  if (!lib::IsRoot()) {
    return lib::Error("Updates must be run as root");
  }
  const std::string& dir = env.layout.update_dir;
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
  for (const Channel& channel :
       {signature_channel(env.layout), rule_channel(env.layout), pattern_channel(env.layout)}) {
    auto finished = recover(channel.paths(env.layout));
    if (!finished) {
      return lib::Error("The " + channel.name + " update stopped earlier cannot be finished: " +
                        finished.error().message());
    }
    if (*finished) {
      LOG_INFO("Finished the update of ", channel.set_dir, " to version ", (*finished)->version,
               " that was stopped after its files were checked");
      rebuild_after_install(env, channel, (*finished)->installs);
    }
  }
  return session;
}

}  // namespace update
