#include "lib/exec.hpp"

#include <gtest/gtest.h>

// A child that exits without reading its input must not take the program down with SIGPIPE.
TEST(Exec, ChildThatStopsReadingGivesItsStatusInsteadOfKillingUs) {
  lib::Command command;
  command.argv = {"/bin/sh", "-c", "exit 3"};
  command.input = std::string(4 << 20, 'x');  // far more than a pipe holds
  const lib::ExecResult result = lib::run(command);
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), "exit status 3");
}

TEST(Exec, InputReachesTheChildWhole) {
  lib::Command command;
  command.argv = {"/usr/bin/wc", "-c"};
  command.input = std::string(1 << 20, 'x');
  const lib::ExecResult result = lib::run(command);
  ASSERT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(lib::trim(result.output), "1048576");
}
