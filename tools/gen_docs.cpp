// torvelund-gen-docs: writes the documents generated from the command tree at build time.
//
//   torvelund-gen-docs OUTPUT_DIR VERSION DATE
//
// Writes into OUTPUT_DIR the manual page torvelund.1 and the completion scripts torvelund.bash,
// _torvelund (zsh) and torvelund.fish: the same tree the program parses, so a command added to
// the program appears in them with no other change. Nothing of the machine is read: the tree is
// built without the program's start-up.

#include "cmd/commands.hpp"
#include "cmd/completion_scripts.hpp"
#include "cmd/manual.hpp"
#include "config/layout.hpp"
#include "lib/files.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: torvelund-gen-docs OUTPUT_DIR VERSION DATE\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  cmd::Context ctx{};
  auto root = cmd::build_tree(ctx);
  const auto layout = config::Layout::system();

  const std::vector<std::pair<std::string, std::string>> documents = {
      {"torvelund.1", cmd::manual_page(*root, layout, {argv[2], argv[3]})},
      {"torvelund.bash", cmd::bash_completion(*root)},
      {"_torvelund", cmd::zsh_completion(*root)},
      {"torvelund.fish", cmd::fish_completion(*root)},
  };
  for (const auto& [name, content] : documents) {
    if (auto written = lib::write_file_atomic(dir + "/" + name, content, 0644); !written) {
      std::fprintf(stderr, "torvelund-gen-docs: %s\n", written.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
