#include "lib/file_follower.hpp"

#include "support/scratch.hpp"
#include <poll.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void append(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The follower's next batch: waits for its notification, then reads.
struct Batch {
  std::vector<std::string> lines;
  lib::FileFollower::State state = lib::FileFollower::State::following;
};
Batch next_batch(lib::FileFollower& follower) {
  pollfd ready{follower.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  Batch batch;
  auto state = follower.read_changes([&](std::string_view line) {
    batch.lines.emplace_back(line);
    return true;
  });
  EXPECT_TRUE(state);
  batch.state = state.value_or(lib::FileFollower::State::ended);
  return batch;
}

TEST(FileFollower, DeliversOnlyLinesAppendedAfterStartWhole) {
  test::ScratchDir dir;
  const std::string path = dir.write("error_log", "old line\n");
  auto follower = lib::FileFollower::start(path);
  ASSERT_TRUE(follower);

  append(path, "first\nsec");
  EXPECT_EQ(next_batch(*follower).lines, std::vector<std::string>{"first"});
  const std::string long_line(300000, 'x');  // far beyond any read buffer
  append(path, "ond\n" + long_line + "\n\nlast\n");
  EXPECT_EQ(next_batch(*follower).lines,
            (std::vector<std::string>{"second", long_line, "", "last"}));
}

TEST(FileFollower, EndsWhenTheFileGoesAwayAfterItsLastLines) {
  const struct {
    const char* how;
    bool rename;
  } cases[] = {{"removed", false}, {"moved away", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    test::ScratchDir dir;
    const std::string path = dir.write("error_log", "");
    auto follower = lib::FileFollower::start(path);
    ASSERT_TRUE(follower);
    append(path, "kept\nunfinished");
    if (c.rename) {
      ASSERT_EQ(std::rename(path.c_str(), (dir / "error_log.1").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    std::vector<std::string> lines;
    Batch batch;
    do {
      batch = next_batch(*follower);
      lines.insert(lines.end(), batch.lines.begin(), batch.lines.end());
    } while (batch.state == lib::FileFollower::State::following);
    EXPECT_EQ(lines, (std::vector<std::string>{"kept", "unfinished"}));
  }
}

TEST(FileFollower, TruncatedFileIsReadAgainFromItsStart) {
  test::ScratchDir dir;
  const std::string path = dir.write("error_log", "a fairly long first content\n");
  auto follower = lib::FileFollower::start(path);
  ASSERT_TRUE(follower);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  append(path, "new\n");
  std::vector<std::string> lines;
  while (lines.empty()) {
    lines = next_batch(*follower).lines;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"new"});
}

TEST(FileFollower, MissingFileIsAnError) {
  test::ScratchDir dir;
  auto follower = lib::FileFollower::start(dir / "absent");
  ASSERT_FALSE(follower);
  EXPECT_EQ(follower.error().message(), "open " + (dir / "absent") + ": No such file or directory");
}

}  // namespace
