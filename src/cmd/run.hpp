#pragma once

namespace cmd {

// The process entry: prepares every module in the fixed start-up order, then runs the command
// tree over the arguments. Returns the exit status.
int run(int argc, char** argv);

}  // namespace cmd
