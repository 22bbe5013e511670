#pragma once

#include "config/layout.hpp"
#include "lib/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cp {

// The hosting control panels the program knows, and where their accounts' web directories are.
enum class Panel { none, cpanel, plesk, directadmin };

// Which panels' marks the server carries: /usr/local/cpanel, /usr/local/psa/version and
// /usr/local/directadmin. A server may carry more than one; each user of this picks its own
// order of precedence.
struct Panels {
  bool cpanel = false;
  bool plesk = false;
  bool directadmin = false;
};

// Looks for the panels' marks under `layout`.
Panels detect_panels(const config::Layout& layout);

// The panel whose accounts the full-server scan searches: the panels are tested in the order
// cPanel, Plesk, DirectAdmin and each one found replaces the one before it, so the last wins.
Panel scan_panel(const Panels& panels);

// The panel whose interface pages are updated: cPanel before DirectAdmin; Plesk has none.
Panel interface_panel(const Panels& panels);

// True when /usr/local/cpanel/version exists: a cPanel server, as the web-server log choice
// tells it.
bool IsCpanel(const config::Layout& layout);

// "cpanel", "plesk", "directadmin" or "none".
std::string_view panel_name(Panel panel);

// The web directories of a panel's accounts, in the order found, and what went wrong finding
// them (the directories found before or despite the error are kept).
struct WebDirectories {
  std::vector<std::string> directories;
  lib::Status status;
};

// The web directories of every account of `panel`:
// - none: /home and /var/www/html;
// - cPanel: every document root named in /etc/userdatadomains (see cpanel_document_roots);
// - Plesk: /var/www/vhosts/*/httpdocs, each domain's document root;
// - DirectAdmin: /home/*/domains/*/public_html, each domain's document root.
// Names are kept in memory as found, so no name (a line feed in a directory an account made,
// say) can turn into two directories.
WebDirectories web_directories(Panel panel, const config::Layout& layout);

// The document roots named in the text of cPanel's domain file: every text that begins with
// "/hom" and runs up to the next "=" or the line end, cut to its first three path components
// (partition, account, document root), sorted byte-wise, duplicates removed.
std::vector<std::string> cpanel_document_roots(std::string_view domains_text);

}  // namespace cp
