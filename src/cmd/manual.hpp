#pragma once

#include "cmd/command.hpp"
#include "config/layout.hpp"

#include <string>

namespace cmd {

// What the manual page carries besides the command tree.
struct ManualInfo {
  std::string version;  // the program version, "3.0.1"
  std::string date;     // the page's date, YYYY-MM-DD
};

// The manual page torvelund(1) in man(7) markup: every command listed in help under `root`
// (depth first, by name) with its use line, help and flags, the global flags, and the fixed
// files of `layout`.
std::string manual_page(const Command& root, const config::Layout& layout, const ManualInfo& info);

// `text` as roff text: backslashes and hyphens escaped, and a line that would start with a
// control character made plain.
std::string roff_escape(const std::string& text);

}  // namespace cmd
