#include "cp/panel.hpp"
#include "update/mirror.hpp"
#include "update/session.hpp"
#include "update/statement.hpp"
#include "update/update.hpp"
#include "update/version.hpp"

#include "lib/exec.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

namespace update {

namespace {

// An update script larger than this is refused unread; its statement is a few short lines.
constexpr std::uint64_t k_max_script_size = 16 * 1024 * 1024;
constexpr std::size_t k_max_script_statement_size = 4096;

// What differs between the administrator and the user interface.
struct Interface {
  const char* name;  // as the script's statement names it
  const char* first_line;
  const char* remote_version_path;
  const char* script_path;
  const char* up_to_date;
};

constexpr Interface k_admin_ui{"admin", "Updating UI", "/torvelund/ui/version.txt", "/update-ui.sh",
                               "Torvelund UI is already up to date"};
constexpr Interface k_user_ui{"user", "Updating User UI", "/torvelund/user-ui/version.txt",
                              "/update-user-ui.sh", "Torvelund User UI is already up to date"};

// Whether the installed interface's version asks for an update by itself (missing or corrupt),
// or is below `remote`.
bool installed_version_is_behind(const std::string& path, const LocalVersion& local,
                                 std::int64_t remote) {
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

// The script the mirror publishes for `ui`, byte for byte, once its signed statement says it is
// these very bytes, for this interface, at the version `latest` that was compared, and not
// older than the installed one. Each is downloaded once.
lib::Result<std::string> fetch_verified_script(const Mirror& mirror, const Interface& ui,
                                               std::int64_t latest, const LocalVersion& local) {
  const std::string statement_path = std::string(ui.script_path) + ".sig";
  auto text = mirror.text(statement_path, k_max_script_statement_size);
  if (!text) {
    return text.error();
  }
  auto statement = read_script_statement(*text, mirror.key());
  if (!statement) {
    return lib::Error(mirror.url(statement_path) + ": " + statement.error().message());
  }
  if (statement->interface != ui.name) {
    return lib::Error("the script is signed for the " + statement->interface +
                      " interface, not the " + ui.name + " interface");
  }
  if (statement->version != latest) {
    return lib::Error("the script is signed as version " + std::to_string(statement->version) +
                      ", but the mirror's version.txt says " + std::to_string(latest));
  }
  if (local.state == LocalVersion::State::found && statement->version < local.value) {
    return lib::Error("the script is signed as version " + std::to_string(statement->version) +
                      ", older than the installed version " + std::to_string(local.value));
  }
  if (statement->size > k_max_script_size) {
    return lib::Error("the script is signed with a size over " + std::to_string(k_max_script_size) +
                      " bytes");
  }
  auto script = mirror.text(ui.script_path, static_cast<std::size_t>(statement->size));
  if (!script) {
    return script.error();
  }
  if (script->size() != statement->size || lib::sha256_hex(*script) != statement->sha256) {
    return lib::Error(mirror.url(ui.script_path) + ": its bytes are not the signed script");
  }
  return script;
}

// Writes `content` to the new file `path`, which this process creates exclusively, readable by
// its owner only.
lib::Status write_private_file(const std::string& path, const std::string& content) {
  lib::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  if (lib::Status written = lib::write_all(fd.get(), content, path); !written) {
    ::unlink(path.c_str());
    return written;
  }
  return lib::Status::ok();
}

// updateWHMDA / updateUserWHMDA: the comparison with the server's version, and the update.
lib::ExitStatus update_interface(const config::Environment& env, const Interface& ui,
                                 const std::string& version_file, Force force, std::ostream& out) {
  out << ui.first_line << "\n" << std::flush;
  auto mirror = Mirror::open(env, Mirror::Use::interface_scripts);
  if (!mirror) {
    LOG_ERROR(mirror.error());
    return lib::ExitStatus::failure;
  }
  auto session = Session::begin(env);
  if (!session) {
    LOG_ERROR(session.error());
    return lib::ExitStatus::failure;
  }
  auto latest = mirror->version(ui.remote_version_path, "Latest version ");
  if (!latest) {
    LOG_ERROR(latest.error());
    return lib::ExitStatus::failure;
  }
  const LocalVersion local = read_local_version(version_file);
  if (!installed_version_is_behind(version_file, local, *latest) && force == Force::no) {
    out << ui.up_to_date << "\n";
    return lib::ExitStatus::success;
  }
  auto script = fetch_verified_script(*mirror, ui, *latest, local);
  if (!script) {
    LOG_ERROR("ERROR: The interface update script could not be verified: ", script.error());
    return lib::ExitStatus::failure;
  }
  // The bytes verified are the bytes that run: bash reads the program's own copy of them.
  const std::string& path = session->script_path();
  if (lib::Status written = write_private_file(path, *script); !written) {
    LOG_ERROR(written.error());
    return lib::ExitStatus::failure;
  }
  std::ignore = lib::SystemArgs({"bash", path});  // The script's output shows its own failures.
  ::unlink(path.c_str());
  return lib::ExitStatus::success;
}

lib::ExitStatus update_panel_interface(const config::Environment& env, const Interface& ui,
                                       const std::string& cpanel_version_file,
                                       const std::string& directadmin_version_file, Force force,
                                       std::ostream& out) {
  switch (cp::interface_panel(cp::detect_panels(env.layout))) {
    case cp::Panel::cpanel:
      return update_interface(env, ui, cpanel_version_file, force, out);
    case cp::Panel::directadmin:
      return update_interface(env, ui, directadmin_version_file, force, out);
    case cp::Panel::plesk:
    case cp::Panel::none:
      break;
  }
  out << "No UI found to update.\n";
  return lib::ExitStatus::success;
}

}  // namespace

lib::ExitStatus UpdateUI(const config::Environment& env, Force force, std::ostream& out) {
  return update_panel_interface(env, k_admin_ui, env.layout.cpanel_admin_ui_version_file,
                                env.layout.directadmin_admin_ui_version_file, force, out);
}

lib::ExitStatus UpdateUserUI(const config::Environment& env, Force force, std::ostream& out) {
  return update_panel_interface(env, k_user_ui, env.layout.cpanel_user_ui_version_file,
                                env.layout.directadmin_user_ui_version_file, force, out);
}

}  // namespace update
