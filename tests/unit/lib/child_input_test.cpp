#include "lib/exec.hpp"

#include <gtest/gtest.h>

// A child that exits without reading its input must not take the program down with SIGPIPE.
TEST(ChildInput, ChildThatStopsReadingGivesItsStatusInsteadOfEndingTheProgram) {
  lib::Command command;
  command.argv = {"/bin/sh", "-c", "exit 3"};
  command.input = std::string(4 << 20, 'x');  // far more than a pipe holds
  const lib::ExecResult result = lib::run(command);
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), "exit status 3");
}
