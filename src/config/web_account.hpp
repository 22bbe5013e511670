#pragma once

#include "config/layout.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace config {

// An account of the system's account database.
struct SystemAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
};

// The account called `name`, when it exists.
std::optional<SystemAccount> find_account(const std::string& name);

// The ID of the group called `name`, when it exists.
std::optional<gid_t> find_group(const std::string& name);

// The account the web server runs as, and so the upload hook of ModSecurity: under cPanel or
// DirectAdmin `layout.panel_web_account`, else the first of `layout.web_accounts` that exists;
// empty when there is none. scripts/install-layout.sh chooses the same account.
std::optional<SystemAccount> web_server_account(const Layout& layout);

}  // namespace config
