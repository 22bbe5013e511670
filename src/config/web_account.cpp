/*
 * Chooses the web server's account by name; once a panel directory exists, the panel account's
 * lookup is final and web_accounts is not tried.
 */
#include "config/web_account.hpp"

#include "lib/files.hpp"

namespace config {

std::optional<lib::UserEntry> web_server_account(const Layout& layout) {
  if (lib::path_exists(layout.cpanel_dir) || lib::path_exists(layout.directadmin_dir)) {
    return lib::find_user(layout.panel_web_account);
  }
  for (const std::string& name : layout.web_accounts) {
    if (auto account = lib::find_user(name)) {
      return account;
    }
  }
  return std::nullopt;
}

}  // namespace config
