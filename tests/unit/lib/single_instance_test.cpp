/*
 * Tests claiming a PID file so that one instance of a program runs at a time. A claim can be
 * refused for two reasons: another claim holds the lock, or the file names a live process. The
 * tests set up each reason separately, then race several processes for one file. A claim keeps its
 * lock for as long as its lock descriptor is open.
 */
#include "lib/single_instance.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

std::string own_pid() {
  return std::to_string(::getpid());
}

// The ID of a process that has ended.
std::string dead_pid() {
  // The child is waited for before its ID is used, since an unreaped zombie would still be listed
  // in /proc.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return std::to_string(child);
}

}  // namespace

TEST(ClaimPidFile, takes_a_missing_stale_or_empty_file_and_writes_its_own_pid) {
  testutil::TempDir dir;
  const std::string missing = dir / "missing.pid";
  const std::string stale = dir.write("stale.pid", dead_pid());
  const std::string empty = dir.write("empty.pid", "");
  for (const auto& path : {missing, stale, empty}) {
    SCOPED_TRACE(path);
    lib::PidClaim claim = lib::claim_pid_file(path);
    EXPECT_TRUE(claim.taken);
    EXPECT_EQ(testutil::read_file(path), own_pid());  // no line end
    // Only the missing file leaves a read error; stale and empty files are read without one.
    EXPECT_EQ(claim.read_error.has_value(), path == missing);
  }
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST(ClaimPidFile, is_refused_while_the_named_process_lives_and_keeps_the_file) {
  testutil::TempDir dir;
  // The parent process is alive throughout and is not the caller, so its ID stands for another
  // running instance.
  const std::string live = std::to_string(::getppid());
  const std::string path = dir.write("scan.pid", live + "\n");
  lib::PidClaim claim = lib::claim_pid_file(path);
  EXPECT_FALSE(claim.taken);
  EXPECT_EQ(claim.content, live + "\n");
  EXPECT_EQ(testutil::read_file(path), live + "\n");
}

TEST(ClaimPidFile, the_lock_refuses_a_second_claim_whatever_the_file_says) {
  testutil::TempDir dir;
  const std::string path = dir / "scan.pid";
  lib::PidClaim first = lib::claim_pid_file(path);
  ASSERT_TRUE(first.taken);
  // The lock is never handed to a child.
  EXPECT_NE(::fcntl(first.lock.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Even a file that names a dead process is refused while the lock is held.
  const std::string dead = dead_pid();
  // Overwriting the content removes the live PID, which leaves the lock as the only reason to
  // refuse.
  ASSERT_TRUE(lib::write_file(path, dead, 0644));
  lib::PidClaim second = lib::claim_pid_file(path);
  EXPECT_FALSE(second.taken);
  EXPECT_EQ(second.content, dead);

  // Closing the descriptor releases the lock, and the file still names a dead process, so the next
  // claim succeeds.
  first.lock.reset();
  EXPECT_TRUE(lib::claim_pid_file(path).taken);
}

TEST(ClaimPidFile, of_processes_started_together_exactly_one_runs) {
  testutil::TempDir dir;
  const std::string path = dir / "scan.pid";
  // Children send their verdicts through `results` and then block on `release` until the parent
  // closes its write end.
  int results[2];
  int release[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  constexpr int k_processes = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < k_processes; ++i) {
    const pid_t child = ::fork();
    // The child first closes its copy of the release write end; while it held one, its own read
    // would never see the end of the pipe.
    if (child == 0) {
      ::close(release[1]);
      lib::PidClaim claim = lib::claim_pid_file(path);
      const char verdict = claim.taken ? 'T' : 'R';
      std::ignore = ::write(results[1], &verdict, 1);
      char ignored = 0;
      std::ignore = ::read(release[0], &ignored, 1);  // stay alive until every claim is made
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(results[1]);
  ::close(release[0]);
  int taken = 0;
  for (int i = 0; i < k_processes; ++i) {
    char verdict = 0;
    // Waits for one verdict per child, in whatever order they arrive, while the winner is still
    // alive and holding its lock.
    ASSERT_EQ(::read(results[0], &verdict, 1), 1);
    taken += verdict == 'T' ? 1 : 0;
  }
  ::close(release[1]);
  for (pid_t child : children) {
    ::waitpid(child, nullptr, 0);
  }
  ::close(results[0]);
  EXPECT_EQ(taken, 1);
}

TEST(PidFileProcessRunning, reads_the_file_and_looks_in_proc) {
  testutil::TempDir dir;
  const struct {
    // Whitespace around the number is accepted, and an empty file counts as no running process.
    std::string content;
    bool running;
  } cases[] = {{own_pid(), true}, {" " + own_pid() + "\n", true}, {dead_pid(), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(lib::pid_file_process_running(dir.write("x.pid", c.content)), c.running);
  }
  EXPECT_FALSE(lib::pid_file_process_running(dir / "missing.pid"));
}
