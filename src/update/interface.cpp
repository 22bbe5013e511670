#include "cp/panel.hpp"
#include "update/update.hpp"
#include "update/version.hpp"

#include "crypt/signature.hpp"
#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/http.hpp"
#include "lib/log.hpp"
#include "lib/random.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

namespace update {

namespace {

// An update script larger than this is refused unread; a signature file is a line of base64.
constexpr std::size_t k_max_script_size = 16 * 1024 * 1024;
constexpr std::size_t k_max_signature_file_size = 4096;

// What differs between the administrator and the user interface.
struct Interface {
  const char* first_line;
  const char* remote_version_path;
  const char* script_path;
  const char* up_to_date;
};

constexpr Interface k_admin_ui{"Updating UI", "/torvelund/ui/version.txt", "/update-ui.sh",
                               "Torvelund UI is already up to date"};
constexpr Interface k_user_ui{"Updating User UI", "/torvelund/user-ui/version.txt",
                              "/update-user-ui.sh", "Torvelund User UI is already up to date"};

// Whether the installed interface's version file `path` asks for an update by itself (missing
// or corrupt), or is below `remote`.
bool installed_version_is_behind(const std::string& path, std::int64_t remote) {
  const LocalVersion local = read_local_version(path);
  switch (local.state) {
    case LocalVersion::State::missing:
      LOG_INFO(path, " not found. Doing force update.");
      return true;
    case LocalVersion::State::corrupt:
      LOG_DEBUG("local version ", local.text);
      LOG_ERROR(local.error);
      LOG_ERROR("Local version file ", path, " corrupted. Doing force udpate.");
      return true;
    case LocalVersion::State::found:
      LOG_DEBUG("local version ", local.text);
      return local.value < remote;
  }
  return true;
}

// The script published at `url`, byte for byte, once its signature (the base64 text at `url`
// + ".sig") verifies under the public key in `key_file`. Each is downloaded once.
lib::Result<std::string> fetch_verified_script(const std::string& url,
                                               const std::string& key_file) {
  auto key = lib::read_file(key_file);
  if (!key) {
    return key.error();
  }
  auto script = lib::download(url, k_max_script_size);
  if (!script) {
    return script.error();
  }
  auto signature_text = lib::download(url + ".sig", k_max_signature_file_size);
  if (!signature_text) {
    return signature_text.error();
  }
  auto signature = crypto::base64_decode(*signature_text);
  if (!signature) {
    return lib::Error(url + ".sig: " + signature.error().message());
  }
  if (lib::Status verified = crypto::verify_ed25519(*script, *signature, *key); !verified) {
    return lib::Error(url + ": " + verified.error().message());
  }
  return script;
}

// Writes `content` to a new file that this process creates exclusively in `directory`, readable
// by its owner only; returns its path.
lib::Result<std::string> write_private_file(const std::string& directory,
                                            const std::string& content) {
  const std::string path = directory + "/torvelund-" + lib::random_hex(8) + ".sh";
  lib::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  if (lib::Status written = lib::write_all(fd.get(), content, path); !written) {
    ::unlink(path.c_str());
    return written.error();
  }
  return path;
}

// Downloads, verifies and runs the interface's update script; nothing of it runs unless the
// whole script verified.
void run_update_script(const config::Environment& env, const Interface& ui) {
  const std::string url = env.deployment.download_base_url + ui.script_path;
  auto script = fetch_verified_script(url, env.layout.update_signing_key);
  if (!script) {
    LOG_ERROR("ERROR: The interface update script could not be verified: ", script.error());
    return;
  }
  // The bytes verified are the bytes that run: bash reads the program's own copy of them.
  auto path = write_private_file(env.tmp_dir, *script);
  if (!path) {
    LOG_ERROR(path.error());
    return;
  }
  std::ignore = lib::SystemArgs({"bash", *path});  // The script's output shows its own failures.
  ::unlink(path->c_str());
}

// updateWHMDA / updateUserWHMDA: the comparison with the server's version, and the update.
void update_interface(const config::Environment& env, const Interface& ui,
                      const std::string& version_file, Force force, std::ostream& out) {
  out << ui.first_line << "\n" << std::flush;
  const auto latest = fetch_remote_version(
      env.deployment.download_base_url + ui.remote_version_path, "Latest version ");
  if (!latest) {
    return;
  }
  if (!installed_version_is_behind(version_file, *latest) && force == Force::no) {
    out << ui.up_to_date << "\n";
    return;
  }
  run_update_script(env, ui);
}

void update_panel_interface(const config::Environment& env, const Interface& ui,
                            const std::string& cpanel_version_file,
                            const std::string& directadmin_version_file, Force force,
                            std::ostream& out) {
  switch (cp::interface_panel(cp::detect_panels(env.layout))) {
    case cp::Panel::cpanel:
      update_interface(env, ui, cpanel_version_file, force, out);
      return;
    case cp::Panel::directadmin:
      update_interface(env, ui, directadmin_version_file, force, out);
      return;
    case cp::Panel::plesk:
    case cp::Panel::none:
      out << "No UI found to update.\n";
      return;
  }
}

}  // namespace

void UpdateUI(const config::Environment& env, Force force, std::ostream& out) {
  update_panel_interface(env, k_admin_ui, env.layout.cpanel_admin_ui_version_file,
                         env.layout.directadmin_admin_ui_version_file, force, out);
}

void UpdateUserUI(const config::Environment& env, Force force, std::ostream& out) {
  update_panel_interface(env, k_user_ui, env.layout.cpanel_user_ui_version_file,
                         env.layout.directadmin_user_ui_version_file, force, out);
}

}  // namespace update
