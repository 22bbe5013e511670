#include "update/file_list.hpp"
#include "update/install.hpp"
#include "update/update.hpp"
#include "update/version.hpp"

#include "crypt/crypt.hpp"
#include "lib/accounts.hpp"
#include "lib/http.hpp"
#include "lib/log.hpp"
#include "lib/mapped_file.hpp"
#include "lib/system.hpp"
#include "malware/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace update {

namespace {

constexpr const char* k_version_name = "version.txt";
constexpr const char* k_pattern_database_name = "malware.db";

// What differs between the two databases.
struct Database {
  std::string local_dir;
  std::string version_file;
  std::string remote_prefix;
  const char* first_line;
  const char* corrupt_line;
  const char* up_to_date;
  bool holds_pattern_database;
};

Database signature_database(const config::Layout& layout) {
  return {layout.signature_dir,
          layout.signature_version_file,
          "/torvelund/torvelund/db/",
          "Updating Malware DB",
          "Local version file corrupted. Doing force update ...",
          "The Malware DB is already up to date",
          false};
}

Database pattern_database(const config::Layout& layout) {
  return {layout.pattern_dir,
          layout.pattern_version_file,
          "/torvelund/torvelund/db2/",
          "Updating Malware DB2",
          "Db2 Local version file corrupted. Doing force update ...",
          "The Malware DB2 is already up to date",
          true};
}

// Whether the local version asks for an update by itself (missing or corrupt), or is below
// `remote`.
bool local_version_is_behind(const Database& db, std::int64_t remote) {
  const LocalVersion local = read_local_version(db.version_file);
  switch (local.state) {
    case LocalVersion::State::missing:
      LOG_INFO("Local DB verison file not found. Doing force update ...");
      return true;
    case LocalVersion::State::corrupt:
      LOG_DEBUG("Local Version: ", local.text);
      LOG_ERROR(local.error);
      LOG_INFO(db.corrupt_line);
      return true;
    case LocalVersion::State::found:
      LOG_DEBUG("Local Version: ", local.text);
      return local.value < remote;
  }
  return true;
}

// The group that may read a new pattern database: the group of the accounts that scan with it,
// or none (root only).
NewFileMode pattern_database_mode(const std::string& scan_group) {
  if (const auto group = lib::find_group(scan_group)) {
    return {0640, group->gid};
  }
  return {0600, std::nullopt};
}

// Refuses a pattern database that this installation could not load: one that does not decrypt
// under the configured passphrase would leave the second engine without signatures.
DownloadCheck decrypts_with(const config::Secret& passphrase) {
  return [&passphrase](int fd, const std::string& path) -> lib::Status {
    const lib::Error refused("downloaded " + std::string(k_pattern_database_name) +
                             " cannot be decrypted with this installation's passphrase");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
      return refused;
    }
    auto data = lib::MappedFile::map(fd, static_cast<std::size_t>(st.st_size), path);
    if (!data) {
      return data.error();
    }
    if (crypto::Decrypt(data->view(), passphrase.reveal()).empty()) {
      return refused;
    }
    return lib::Status::ok();
  };
}

struct InstallOutcome {
  std::size_t failed = 0;
  bool pattern_database_installed = false;
};

// Downloads and installs every name of `names` but the version file, then the version file
// when it is listed and everything else landed.
InstallOutcome install_listed_files(const config::Environment& env, const Database& db,
                                    const std::vector<std::string>& names, std::ostream& out) {
  InstallOutcome outcome;
  auto dir = InstallDirectory::open(db.local_dir);
  if (!dir) {
    LOG_ERROR(dir.error());
    outcome.failed = names.size();
    return outcome;
  }
  const std::string remote = env.deployment.download_base_url + db.remote_prefix;
  auto install_one = [&](const std::string& name) {
    const bool pattern_database = db.holds_pattern_database && name == k_pattern_database_name;
    const lib::Status installed = dir->install(
        name, remote + lib::url_escape(name),
        pattern_database ? pattern_database_mode(env.layout.secrets_group) : NewFileMode{},
        pattern_database ? decrypts_with(env.deployment.db_passphrase) : DownloadCheck{});
    if (!installed) {
      LOG_ERROR(name, " not updated: ", installed.error());
      ++outcome.failed;
      return;
    }
    out << "Updated " << db.local_dir << "/" << name << "\n";
    outcome.pattern_database_installed |= pattern_database;
  };

  bool version_listed = false;
  for (const std::string& name : names) {
    if (name == k_version_name) {
      version_listed = true;
    } else if (is_site_file(name)) {
      LOG_INFO("Skipping ", name, ": the site's own custom-* files are never replaced");
    } else {
      install_one(name);
    }
  }
  // The version lands last: after a failure the next update sees the old version and retries.
  if (version_listed) {
    if (outcome.failed == 0) {
      install_one(k_version_name);
    } else {
      LOG_ERROR(db.version_file, " not updated: ", outcome.failed,
                " listed files failed; the next update retries them");
    }
  }
  return outcome;
}

// Compiles the new signatures into the on-disk matcher cache now, so that the next process that
// scans (an upload hook) finds it ready.
void rebuild_matcher_cache(const config::Environment& env) {
  if (!lib::IsRoot()) {
    return;
  }
  malware::Engine::load(env)->prepare();
}

void update_database(const config::Environment& env, const Database& db, Force force,
                     std::ostream& out) {
  out << db.first_line << "\n";
  const std::string remote = env.deployment.download_base_url + db.remote_prefix;

  const auto latest = fetch_remote_version(remote + k_version_name, "Latest DB Version: ");
  if (!latest) {
    return;
  }
  if (!local_version_is_behind(db, *latest) && force == Force::no) {
    out << db.up_to_date << "\n";
    return;
  }

  auto list = lib::GetURLContent(remote + "filelist.txt");
  if (!list) {
    LOG_ERROR(list.error());
    return;
  }
  const InstallOutcome outcome = install_listed_files(env, db, listed_names(*list), out);
  if (outcome.pattern_database_installed) {
    rebuild_matcher_cache(env);
  }
  out << "Done\n";
}

}  // namespace

void UpdateDB(const config::Environment& env, Force force, std::ostream& out) {
  update_database(env, signature_database(env.layout), force, out);
}

void UpdateDB2(const config::Environment& env, Force force, std::ostream& out) {
  update_database(env, pattern_database(env.layout), force, out);
}

}  // namespace update
