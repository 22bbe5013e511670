#pragma once

#include "cmd/command.hpp"

#include <string>

namespace cmd {

// Completion scripts for the whole tree under `root`: command names at every level (with their
// short help for zsh, fish and PowerShell), the valid argument words, and the visible flags.
std::string bash_completion(const Command& root);
std::string zsh_completion(const Command& root);
std::string fish_completion(const Command& root);
std::string powershell_completion(const Command& root);

}  // namespace cmd
