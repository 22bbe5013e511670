#include "lib/exec.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

TEST(ShellExec, returns_trimmed_standard_output_and_discards_standard_error) {
  lib::choose_shell();
  auto only_stderr = lib::ShellExec("echo oops >&2");
  EXPECT_EQ(only_stderr.output, "");
  EXPECT_TRUE(only_stderr.status);

  auto result = lib::ShellExec("printf '  abc\\n'; exit 3");
  EXPECT_EQ(result.output, "abc");
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), "exit status 3");
}

TEST(ShellExec, debug_lines_show_the_command_line_as_given) {
  lib::choose_shell();
  testutil::LogCapture log;
  std::ignore = lib::ShellExec("true && exit 3");
  EXPECT_TRUE(log.logged("DEBU", "true && exit 3")) << log.text();
  EXPECT_TRUE(log.logged("DEBU", "cmd.Run() failed - COMMAND: true && exit 3ERROR:exit status 3"))
      << log.text();
  std::ignore = lib::ShellExecArgs({"printf", "%s", "a b"});
  EXPECT_TRUE(log.logged("DEBU", "printf %s a b")) << log.text();
  EXPECT_EQ(log.text().find(lib::command_shell() + " -c"), std::string::npos);
}

TEST(ShellExecArgs, passes_each_value_as_one_argument_without_a_shell) {
  auto result = lib::ShellExecArgs({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
  EXPECT_EQ(result.output, "a b|$(id)|;rm -rf x|");
}

TEST(ShellExecArgs, a_program_that_cannot_start_is_an_error) {
  auto result = lib::ShellExecArgs({"/nonexistent/program"});
  EXPECT_FALSE(result.status);
  EXPECT_EQ(result.output, "");
}

TEST(Run, feeds_input_and_captures_large_output_without_deadlock) {
  const std::string input(1 << 20, 'x');
  auto result =
      lib::run(lib::Command{{"cat"}, input, lib::Stream::capture, -1, lib::Stream::discard});
  EXPECT_TRUE(result.status);
  EXPECT_EQ(result.output, input);
}
