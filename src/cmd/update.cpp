/*
 * Registers a parent command and one child for each row of a table that pairs a name and help text
 * with an update function. A child runs its function and turns any status but success into a
 * request to exit with it.
 */
#include "update/update.hpp"

#include "cmd/commands.hpp"

namespace cmd {

namespace {

using UpdateOperation = lib::ExitStatus (*)(const config::Environment&, update::Force,
                                            std::ostream&);

struct Subcommand {
  const char* name;
  const char* short_help;
  UpdateOperation operation;
};

constexpr Subcommand k_subcommands[] = {
    {"db", "Update the DB", update::UpdateDB},
    {"db2", "Update DB2", update::UpdateDB2},
    {"ui", "Update admin UI", update::UpdateUI},
    {"user-ui", "Update user UI", update::UpdateUserUI},
};

}  // namespace

void add_update(Command& root, Context& ctx) {
  // No handler of its own: `update` alone shows its help.
  Command& command = root.add_command("update", "Updates DB, DB2, UI and User UI");
  Flag force = make_flag("force", "Run force update", &ctx.flags.force);
  force.shorthand = 'f';
  // Declared once on the parent, while the flag's value is read in the children's handlers.
  force.persistence = Persistence::persistent;
  command.add_flag(force);

  for (const Subcommand& sub : k_subcommands) {
    Command& child = command.add_command(sub.name, sub.short_help);
    // The function pointer is copied, but ctx is held by reference, so force is read when the
    // child runs.
    child.run = [&ctx, operation = sub.operation](const Command&, const Args&) {
      const lib::ExitStatus status =
          operation(ctx.env, ctx.flags.force ? update::Force::yes : update::Force::no, std::cout);
      if (status != lib::ExitStatus::success) {
        lib::request_exit(status);
      }
    };
  }
}

}  // namespace cmd
