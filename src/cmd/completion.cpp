/*
 * Adds the hidden completion command, which prints a completion script for the shell named in its
 * argument. The handler walks the tree when it runs, not when it is registered: add_completion
 * comes first in k_commands, so at that point the other commands are not in the tree yet.
 */
#include "cmd/commands.hpp"
#include "cmd/completion_scripts.hpp"

#include <cstdio>

namespace cmd {

namespace {

constexpr const char* k_completion_help = R"(To load completions:

Bash:

  $ source <(torvelund completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ torvelund completion bash > /etc/bash_completion.d/torvelund
  # macOS:
  $ torvelund completion bash > /usr/local/etc/bash_completion.d/torvelund

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ torvelund completion zsh > "${fpath[1]}/_torvelund"

  # You will need to start a new shell for this setup to take effect.

Fish:

  $ torvelund completion fish | source

  # To load completions for each session, execute once:
  $ torvelund completion fish > ~/.config/fish/completions/torvelund.fish
)";

}  // namespace

void add_completion(Command& root, Context& /*ctx*/) {
  Command& completion =
      root.add_command("completion [bash|zsh|fish|powershell]", "Generate completion script");
  completion.long_help = k_completion_help;
  completion.visibility = Visibility::hidden;
  completion.flags_in_use_line = false;
  completion.valid_args = {"bash", "zsh", "fish", "powershell"};
  completion.args = match_all({exact_args(1), only_valid_args()});
  // Holds a reference to the root, which build_tree puts on the heap, so it stays valid when the
  // unique_ptr is moved but not after the tree is destroyed.
  completion.run = [&root](const Command&, const Args& args) {
    const std::string& shell = args.front();
    // The argument rule above leaves one of the four valid words, so the last branch means
    // powershell.
    std::string script = shell == "bash"   ? bash_completion(root)
                         : shell == "zsh"  ? zsh_completion(root)
                         : shell == "fish" ? fish_completion(root)
                                           : powershell_completion(root);
    std::fputs(script.c_str(), stdout);
  };
}

}  // namespace cmd
