#include "cmd/commands.hpp"

#include <cstdio>

namespace cmd {

// "Torvelund Version " followed by the program version.
constexpr const char* k_version_text = "Torvelund Version " TORVELUND_VERSION;

void add_version(Command& root, Context& /*ctx*/) {
  Command& version = root.add_command("version", "Show version Information");
  version.run = [](const Command&, const Args&) { std::printf("%s\n", k_version_text); };
}

}  // namespace cmd
