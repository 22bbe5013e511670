#pragma once

#include "config/layout.hpp"
#include "lib/accounts.hpp"

#include <optional>

namespace config {

// The account the web server runs as, and so the upload hook of ModSecurity: under cPanel or
// DirectAdmin `layout.panel_web_account`, else the first of `layout.web_accounts` that exists;
// empty when there is none. scripts/install-layout.sh chooses the same account.
std::optional<lib::UserEntry> web_server_account(const Layout& layout);

}  // namespace config
