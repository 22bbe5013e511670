/*
 * Registers four hash list commands from one table, since they differ just in name, help text and
 * the function called.
 */
#include "hashlist/hashlist.hpp"

#include "cmd/commands.hpp"

#include <iostream>

namespace cmd {

void add_hash_lists(Command& root, Context& ctx) {
  using ListCommand = void (*)(const config::Environment&, const Args&, std::ostream&);
  const struct {
    const char* name;
    const char* help;
    ListCommand run;
  } k_list_commands[] = {
      {"blacklist-file", "Blacklist file", hashlist::BlacklistFileCommand},
      {"whitelist-file", "Whitelist a file from scan", hashlist::WhitelistFileCommand},
      {"unblacklist-file", "Remove file md5 hash from user blacklist",
       hashlist::UnblacklistFileCommand},
      {"unwhitelist-file", "Remove file md5 hash from user whitelist",
       hashlist::UnwhitelistFileCommand},
  };
  for (const auto& entry : k_list_commands) {
    Command& command = root.add_command(entry.name, entry.help);
    // Copies the function pointer out of the entry: the table is a local variable and is gone by
    // the time the handler runs.
    command.run = [&ctx, run = entry.run](const Command&, const Args& args) {
      run(ctx.env, args, std::cout);
    };
  }
}

}  // namespace cmd
