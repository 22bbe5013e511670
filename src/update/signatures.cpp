#include "update/file_list.hpp"
#include "update/mirror.hpp"
#include "update/session.hpp"
#include "update/statement.hpp"
#include "update/transaction.hpp"
#include "update/update.hpp"
#include "update/version.hpp"

#include "crypt/crypt.hpp"
#include "lib/accounts.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/interrupt.hpp"
#include "lib/log.hpp"
#include "lib/mapped_file.hpp"
#include "malware/database.hpp"
#include "scanner/clamav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace update {

namespace {

constexpr const char* k_version_name = "version.txt";
constexpr const char* k_pattern_database_name = "malware.db";
constexpr const char* k_latest_label = "Latest DB Version: ";
// is_plain_set_name refuses names with this ending, so a mirror cannot offer a file that would
// collide with the copy staged beside a kept one.
constexpr const char* k_vendor_new_suffix = ".vendor-new";
// Without a manifest nothing tells a file's size: each is held to this.
constexpr std::size_t k_max_unsigned_file_size = 512 * 1024 * 1024;
constexpr std::size_t k_max_file_list_size = 1024 * 1024;

// A file the mirror offers for the set: with a manifest, its size and SHA-256 are known before
// it is downloaded.
struct Offered {
  std::string name;
  std::optional<ManifestFile> signed_as;
};

struct Offer {
  std::int64_t version = 0;
  std::vector<Offered> files;
};

// The set the mirror's signed manifest vouches for, once it is this channel's, current and not
// older than what is installed.
lib::Result<Offer> signed_offer(const Mirror& mirror, const Channel& channel, std::int64_t latest,
                                const LocalVersion& local) {
  const std::string path = channel.remote_prefix + "manifest.txt";
  auto text = mirror.text(path, k_max_statement_size);
  if (!text) {
    return text.error();
  }
  auto manifest = read_manifest(*text, mirror.key());
  if (!manifest) {
    return lib::Error(mirror.url(path) + ": " + manifest.error().message());
  }
  const std::string what = "the manifest " + mirror.url(path);
  if (manifest->channel != channel.name) {
    return lib::Error(what + " is for " + manifest->channel + ", not " + channel.name);
  }
  if (manifest->version != latest) {
    return lib::Error(what + " is of version " + std::to_string(manifest->version) +
                      ", but version.txt says " + std::to_string(latest));
  }
  if (local.state == LocalVersion::State::found && manifest->version < local.value) {
    return lib::Error(what + " is of version " + std::to_string(manifest->version) +
                      ", older than the installed version " + std::to_string(local.value));
  }
  if (manifest->expires <= std::time(nullptr)) {
    return lib::Error(what + " expired at " + format_utc_time(manifest->expires));
  }
  for (const ManifestFile& file : manifest->files) {
    if (!channel_takes(channel, file.name)) {
      return lib::Error(what + " lists " + file.name + ", which the " + channel.name +
                        " channel never installs: its files are the vendor's rule files, "
                        "torvelund-*.yar");
    }
  }
  Offer offer{manifest->version, {}};
  for (ManifestFile& file : manifest->files) {
    offer.files.push_back({file.name, std::move(file)});
  }
  return offer;
}

// The files of the mirror's file list, taken on the deployment's word (https only).
lib::Result<Offer> unsigned_offer(const Mirror& mirror, const Channel& channel,
                                  std::int64_t latest) {
  auto list = mirror.text(channel.remote_prefix + "filelist.txt", k_max_file_list_size);
  if (!list) {
    return list.error();
  }
  Offer offer{latest, {}};
  for (std::string& name : listed_names(*list)) {
    if (name != k_version_name && channel_takes(channel, name)) {
      offer.files.push_back({std::move(name), std::nullopt});
    }
  }
  return offer;
}

// The SHA-256 of the regular file `name` in the directory `dir_fd`, or nothing when there is no
// such file; another kind of file there is an error.
lib::Result<std::optional<std::string>> present_sha256(int dir_fd, const std::string& dir,
                                                       const std::string& name) {
  // O_NOFOLLOW makes a symbolic link an error instead of hashing its target, and O_NONBLOCK keeps
  // the open from waiting on a FIFO with no writer; fstat then refuses whatever is not a regular
  // file.
  lib::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return lib::errno_error("open " + dir + "/" + name, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return lib::Error(dir + "/" + name + " is not a regular file");
  }
  lib::Sha256 sha;
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A caught signal only interrupts the read; the hash goes on, and the request is noticed at
      // the next stop_if_interrupted.
      if (errno == EINTR) {
        continue;
      }
      return lib::errno_error("read " + dir + "/" + name, errno);
    }
    if (n == 0) {
      break;
    }
    sha.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  return std::optional<std::string>(sha.hex_digest());
}

// Downloads `file` into the staged file `name`; returns its SHA-256 once it matches its
// manifest line, when there is one.
lib::Result<std::string> download_file(const Mirror& mirror, const Channel& channel,
                                       const Staging& staging, const Offered& file,
                                       const std::string& name) {
  auto fd = staging.create_file(name);
  if (!fd) {
    return fd.error();
  }
  lib::Sha256 sha;
  std::uint64_t size = 0;
  const std::string staged = staging.path() + "/" + name;
  // The manifest size serves as the cap, so a longer body need not be taken in full; a shorter one
  // is caught by the comparison after the transfer.
  const std::size_t cap =
      file.signed_as ? static_cast<std::size_t>(file.signed_as->size) : k_max_unsigned_file_size;
  TRY(mirror.fetch(channel.remote_prefix + lib::url_escape(file.name), cap,
                   [&](std::string_view piece) -> lib::Status {
                     size += piece.size();
                     sha.update(piece);
                     return lib::write_all(fd->get(), piece, staged);
                   }));
  std::string digest = sha.hex_digest();
  if (file.signed_as && (size != file.signed_as->size || digest != file.signed_as->sha256)) {
    return lib::Error(mirror.url(channel.remote_prefix + file.name) + ": its " +
                      std::to_string(size) + " bytes do not match the manifest (SHA-256 " + digest +
                      ")");
  }
  return digest;
}

// The owner, group and mode a new file of the set gets: those of the file it replaces, else
// root's, 0644, and for the pattern database and every file of the YARA rules 0640 with the
// scanning group (0600 without one).
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
};

Ownership ownership_for(int set_fd, const std::string& name, const Channel& channel,
                        const std::string& scan_group) {
  struct stat st {};
  if (::fstatat(set_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  }
  if (name.starts_with(k_pattern_database_name) || channel.content == Content::yara_rules) {
    if (const auto group = lib::find_group(scan_group)) {
      return {0, group->gid, 0640};
    }
    return {0, 0, 0600};
  }
  return {};
}

// An installation older than the channel has no directory for it yet: it is made root's, 0755,
// and for the YARA rules 0750 with the scanning group (0700 without one).
void make_set_dir(const Channel& channel, const std::string& scan_group) {
  const bool rules = channel.content == Content::yara_rules;
  if (::mkdir(channel.set_dir.c_str(), rules ? 0700 : 0755) != 0) {
    return;  // there already, or the staging that follows says why not
  }
  LOG_INFO("Created ", channel.set_dir);
  if (const auto group = lib::find_group(scan_group); rules && group) {
    if (::chown(channel.set_dir.c_str(), 0, group->gid) != 0 ||
        ::chmod(channel.set_dir.c_str(), 0750) != 0) {
      LOG_WARN("chown ", channel.set_dir, ": ", std::strerror(errno), "; readable by root alone");
    }
  }
}

lib::Status apply_ownership(const Staging& staging, const std::string& staged,
                            const Ownership& wanted) {
  // The mode comes last because a change of owner can clear set-id bits copied from the replaced
  // file.
  if (::fchownat(staging.fd(), staged.c_str(), wanted.uid, wanted.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(staging.fd(), staged.c_str(), wanted.mode, 0) != 0) {
    return lib::errno_error("chown " + staging.path() + "/" + staged, errno);
  }
  return lib::Status::ok();
}

// Refuses a staged set that would break a scan: ClamAV must load the whole signature
// directory, and a pattern database must decrypt here and hold signatures. A YARA rule file
// that does not compile is left out when the rules are compiled, and reported then.
lib::Status check_staged_set(const config::Environment& env, const Channel& channel,
                             const Staging& staging) {
  if (channel.content == Content::yara_rules) {
    return lib::Status::ok();
  }
  if (channel.content == Content::clamav_signatures) {
    if (lib::Status loaded = scanner::clamav::check_signatures(env.clamscan, staging.path());
        !loaded) {
      return lib::Error("ClamAV cannot load the new signature set: " + loaded.error().message());
    }
    return lib::Status::ok();
  }
  lib::Fd fd(::openat(staging.fd(), k_pattern_database_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return errno == ENOENT ? lib::Status::ok()
                           : lib::errno_error("open " + staging.path() + "/malware.db", errno);
  }
  const lib::Error refused(std::string("the new ") + k_pattern_database_name +
                           " cannot be decrypted with this installation's passphrase");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) {
    return refused;
  }
  auto data = lib::MappedFile::map(fd.get(), static_cast<std::size_t>(st.st_size),
                                   staging.path() + "/" + k_pattern_database_name);
  if (!data) {
    return data.error();
  }
  const std::string plaintext =
      crypto::Decrypt(data->view(), env.deployment.db_passphrase.reveal());
  if (plaintext.empty()) {
    return refused;
  }
  if (malware::parseDatabase(plaintext).empty()) {
    return lib::Error(std::string("the new ") + k_pattern_database_name + " holds no signature");
  }
  return lib::Status::ok();
}

// The message holds because the callers, stage and update_channel, ask before commit; a call after
// it would report wrongly.
lib::Status stop_if_interrupted() {
  if (lib::interrupt::requested()) {
    return lib::Error("Interrupted by signal " + std::to_string(lib::interrupt::signal_number()) +
                      ": nothing was installed");
  }
  return lib::Status::ok();
}

// Whose the present file `name` is: the updater's when its content is what the updater
// recorded installing; with no records yet (the first update), the vendor's but for the
// administrator's own names when they hold something.
bool updater_owns(const Channel& channel, const std::optional<Records>& records,
                  const std::string& name, const std::string& present, int set_fd) {
  // With records, a file without an entry counts as the administrator's, as does one whose digest
  // differs: recorded A and present B gives false. The file is then kept, not replaced.
  if (records) {
    const auto record = records->find(name);
    return record != records->end() && record->second == present;
  }
  const auto& admin = channel.admin_names;
  if (std::find(admin.begin(), admin.end(), name) == admin.end()) {
    return true;
  }
  struct stat st {};
  // An empty file under one of these names counts as a placeholder the vendor may fill; if its
  // status cannot be read, it counts as the administrator's.
  return ::fstatat(set_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size == 0;
}

// What the update does, set out before anything is installed.
struct Plan {
  Journal journal;
  std::vector<std::string> kept;  // the administrator's changed files, beside which .vendor-new
};

// Downloads what the set lacks into `staging`, decides for each file, and stages the version
// file and the rest of the set.
lib::Result<Plan> stage(const config::Environment& env, const Mirror& mirror,
                        const Channel& channel, const Offer& offer, const Staging& staging) {
  auto records = read_records(channel.paths(env.layout).records);
  if (!records) {
    return records.error();
  }
  Plan plan;
  plan.journal.version = offer.version;
  std::vector<std::string> offered;
  for (const Offered& file : offer.files) {
    if (file.name.starts_with("custom-")) {
      LOG_INFO("Skipping ", file.name, ": the site's own custom-* files are never replaced");
      continue;
    }
    offered.push_back(file.name);
    auto present = present_sha256(staging.set_fd(), channel.set_dir, file.name);
    if (!present) {
      return present.error();
    }
    if (*present && file.signed_as && **present == file.signed_as->sha256) {
      plan.journal.records[file.name] = **present;  // already the vendor's version
      continue;
    }
    auto sha256 = download_file(mirror, channel, staging, file, file.name);
    if (!sha256) {
      return lib::Error(file.name + " not downloaded: " + sha256.error().message());
    }
    TRY(stop_if_interrupted());
    if (*present && **present == *sha256) {
      staging.remove(file.name);
      plan.journal.records[file.name] = *sha256;
      continue;
    }
    std::string staged = file.name;
    if (*present && !updater_owns(channel, *records, file.name, **present, staging.set_fd())) {
      staged += k_vendor_new_suffix;
      TRY(staging.rename(file.name, staged));
      plan.kept.push_back(file.name);
    } else {
      plan.journal.records[file.name] = *sha256;
    }
    TRY(apply_ownership(
        staging, staged,
        ownership_for(staging.set_fd(), file.name, channel, env.layout.secrets_group)));
    plan.journal.installs.push_back(staged);
  }
  // What the updater installed before and the set no longer holds goes, unless changed here.
  if (*records) {
    for (const auto& [name, recorded] : **records) {
      if (std::find(offered.begin(), offered.end(), name) != offered.end()) {
        continue;
      }
      auto present = present_sha256(staging.set_fd(), channel.set_dir, name);
      if (present && *present && **present == recorded) {
        plan.journal.removals.push_back(name);
      }
    }
  }
  auto version = staging.create_file(k_version_name);
  if (!version) {
    return version.error();
  }
  TRY(lib::write_all(version->get(), std::to_string(offer.version) + "\n",
                     staging.path() + "/" + k_version_name));
  TRY(apply_ownership(
      staging, k_version_name,
      ownership_for(staging.set_fd(), k_version_name, channel, env.layout.secrets_group)));
  plan.journal.installs.emplace_back(k_version_name);
  TRY(staging.link_rest_of_set(plan.journal.removals));
  return plan;
}

// Whether the local version asks for an update by itself (missing or corrupt), or is below
// `remote`.
bool local_version_is_behind(const Channel& channel, const LocalVersion& local,
                             std::int64_t remote) {
  switch (local.state) {
    case LocalVersion::State::missing:
      LOG_INFO(channel.missing_line);
      return true;
    case LocalVersion::State::corrupt:
      LOG_DEBUG("Local Version: ", local.text);
      LOG_ERROR(local.error);
      LOG_INFO(channel.corrupt_line);
      return true;
    case LocalVersion::State::found:
      LOG_DEBUG("Local Version: ", local.text);
      return local.value < remote;
  }
  return true;
}

lib::ExitStatus refuse(const lib::Error& error) {
  LOG_ERROR(error);
  return lib::ExitStatus::failure;
}

// The mirror, and the session held until the run ends: what every update of a set needs.
struct Run {
  Mirror mirror;
  Session session;
};

lib::Result<Run> begin_run(const config::Environment& env) {
  auto mirror = Mirror::open(env, Mirror::Use::signature_sets);
  if (!mirror) {
    return mirror.error();
  }
  auto session = Session::begin(env);
  if (!session) {
    return session.error();
  }
  return Run{std::move(*mirror), std::move(*session)};
}

// Installs the set `mirror` publishes for `channel` as version `latest`, when the installed one
// is behind or `force` is set.
lib::ExitStatus update_set(const config::Environment& env, const Mirror& mirror,
                           const Channel& channel, std::int64_t latest, Force force,
                           std::ostream& out) {
  const LocalVersion local = read_local_version(channel.version_file);
  if (!local_version_is_behind(channel, local, latest) && force == Force::no) {
    out << channel.up_to_date << "\n";
    return lib::ExitStatus::success;
  }
  auto offer = mirror.is_signed() ? signed_offer(mirror, channel, latest, local)
                                  : unsigned_offer(mirror, channel, latest);
  if (!offer) {
    return refuse(offer.error());
  }
  make_set_dir(channel, env.layout.secrets_group);
  auto staging = Staging::create(channel.paths(env.layout));
  if (!staging) {
    return refuse(staging.error());
  }
  auto plan = stage(env, mirror, channel, *offer, *staging);
  if (!plan) {
    return refuse(lib::Error("Update refused, nothing installed: " + plan.error().message()));
  }
  if (lib::Status checked = check_staged_set(env, channel, *staging); !checked) {
    return refuse(lib::Error("Update refused, nothing installed: " + checked.error().message()));
  }
  if (lib::Status stopped = stop_if_interrupted(); !stopped) {
    return refuse(stopped.error());
  }
  if (lib::Status committed = staging->commit(plan->journal); !committed) {
    return refuse(lib::Error("Update stopped while installing; the next update finishes it: " +
                             committed.error().message()));
  }
  for (const std::string& name : plan->journal.installs) {
    if (!name.ends_with(k_vendor_new_suffix)) {
      out << "Updated " << channel.set_dir << "/" << name << "\n";
    }
  }
  for (const std::string& name : plan->kept) {
    LOG_WARN(channel.set_dir, "/", name, " was changed here and is kept; the vendor's version is ",
             name, k_vendor_new_suffix);
    out << "Kept " << channel.set_dir << "/" << name << " (changed here); the new version is "
        << name << k_vendor_new_suffix << "\n";
  }
  for (const std::string& name : plan->journal.removals) {
    out << "Removed " << channel.set_dir << "/" << name << "\n";
  }
  rebuild_after_install(env, channel, plan->journal.installs);
  out << "Done\n";
  return lib::ExitStatus::success;
}

// The yara channel of `mirror`: only signed, and not yet published by every mirror, which
// leaves the installed rules as they are.
lib::ExitStatus update_rules(const config::Environment& env, const Mirror& mirror, Force force,
                             std::ostream& out) {
  const Channel rules = rule_channel(env.layout);
  out << rules.first_line << "\n" << std::flush;
  if (!mirror.is_signed()) {
    LOG_WARN(
        "YARA rules not updated: rules are code the scanner runs and are installed only "
        "when signed; UPDATE_ALLOW_UNSIGNED applies to db and db2 alone");
    return lib::ExitStatus::success;
  }
  const std::string version_path = rules.remote_prefix + k_version_name;
  auto latest = mirror.published_version(version_path, "Latest YARA rules version: ");
  if (!latest) {
    return refuse(latest.error());
  }
  if (!*latest) {
    LOG_WARN("YARA rules not updated: the mirror publishes no yara channel (",
             mirror.url(version_path), " not found)");
    return lib::ExitStatus::success;
  }
  return update_set(env, mirror, rules, **latest, force, out);
}

// Begins the run and brings `channel` up to date; the run is handed back for what follows in
// it, unless the update failed.
std::optional<Run> update_channel(const config::Environment& env, const Channel& channel,
                                  Force force, std::ostream& out) {
  out << channel.first_line << "\n" << std::flush;
  auto run = begin_run(env);
  if (!run) {
    LOG_ERROR(run.error());
    return std::nullopt;
  }
  auto latest = run->mirror.version(channel.remote_prefix + k_version_name, k_latest_label);
  if (!latest) {
    LOG_ERROR(latest.error());
    return std::nullopt;
  }
  if (update_set(env, run->mirror, channel, *latest, force, out) != lib::ExitStatus::success) {
    return std::nullopt;
  }
  return std::move(*run);
}

}  // namespace

lib::ExitStatus UpdateDB(const config::Environment& env, Force force, std::ostream& out) {
  auto run = update_channel(env, signature_channel(env.layout), force, out);
  if (!run) {
    return lib::ExitStatus::failure;
  }
  // The vendor's YARA rules follow the signatures, in the same run and session.
  return update_rules(env, run->mirror, force, out);
}

lib::ExitStatus UpdateDB2(const config::Environment& env, Force force, std::ostream& out) {
  return update_channel(env, pattern_channel(env.layout), force, out) ? lib::ExitStatus::success
                                                                      : lib::ExitStatus::failure;
}

}  // namespace update
