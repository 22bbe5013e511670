#pragma once

#include "cmd/context.hpp"

namespace cmd {

// The pre-run hook: reads the optional per-user settings file (the `config` flag, or .torvelund
// with a known extension in the home directory) and prints "Using config file: PATH" when it
// reads. No command takes a value from it. Ends the process with status 1 when the home
// directory is unknown.
void initConfig(const FlagValues& flags);

}  // namespace cmd
