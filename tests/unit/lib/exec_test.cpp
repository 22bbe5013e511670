#include "lib/exec.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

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

TEST(Run, captures_standard_error_apart_and_ends_with_the_child_not_its_leftovers) {
  // The background sleep keeps both pipes open long after its parent has ended.
  lib::Command command{{"/bin/sh", "-c", "echo out; echo err >&2; sleep 30 & exit 2"},
                       std::nullopt,
                       lib::Stream::capture,
                       -1,
                       lib::Stream::capture};
  const auto started = std::chrono::steady_clock::now();
  const lib::ExecResult result = lib::run(command);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.errors, "err\n");
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), "exit status 2");
}

TEST(Run, a_reader_that_refuses_more_or_a_time_limit_ends_the_child) {
  lib::Command endless{
      {"/bin/sh", "-c", "yes >&3"}, std::nullopt, lib::Stream::discard, -1, lib::Stream::discard};
  std::size_t taken = 0;
  endless.fd3_reader = [&taken](std::string_view piece) -> lib::Status {
    taken += piece.size();
    return taken > 100000 ? lib::Status(lib::Error("enough")) : lib::Status::ok();
  };
  const lib::ExecResult stopped = lib::run(endless);
  ASSERT_FALSE(stopped.status);
  EXPECT_EQ(stopped.status.error().message(), "enough");

  lib::Command slow{{"/bin/sh", "-c", "exec sleep 30"},
                    std::nullopt,
                    lib::Stream::capture,
                    -1,
                    lib::Stream::discard};
  slow.time_limit = std::chrono::milliseconds(300);
  const lib::ExecResult limited = lib::run(slow);
  ASSERT_FALSE(limited.status);
  EXPECT_EQ(limited.status.error().message(), "killed: time limit reached");
}
