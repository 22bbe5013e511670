#include "lib/ownership.hpp"

#include "support/scratch.hpp"

#include "lib/effective_user.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t k_nobody = 65534;

struct stat must_lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What root gives away is the directory and the named files in it, never what a link or a
// second name leads to.
TEST(Ownership, HandOverGivesNoLinkedFileAway) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  test::ScratchDir dir;
  const std::string outside = dir.write("outside", "root's\n");
  const std::string given = dir / "given";
  ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
  dir.write("given/own.db", "");
  ASSERT_EQ(::symlink(outside.c_str(), (given + "/link.db").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (given + "/hard.db").c_str()), 0);

  ASSERT_TRUE(lib::hand_over_directory(given, k_nobody, k_nobody, 0755,
                                       {"own.db", "link.db", "hard.db", "missing.db"}));
  EXPECT_EQ(must_lstat(given).st_uid, k_nobody);
  EXPECT_EQ(must_lstat(given).st_mode & 07777, 0755U);
  EXPECT_EQ(must_lstat(given + "/own.db").st_uid, k_nobody);
  EXPECT_EQ(must_lstat(outside).st_uid, 0U);

  const std::string link_dir = dir / "link-dir";
  ASSERT_EQ(::symlink(given.c_str(), link_dir.c_str()), 0);
  EXPECT_FALSE(lib::hand_over_directory(link_dir, 0, 0, 0755, {}));
  EXPECT_FALSE(lib::set_owner_and_mode(given + "/link.db", k_nobody, k_nobody, 0644));
}

TEST(Ownership, ActingAsAnAccountCreatesItsFilesAndEnds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  test::ScratchDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), k_nobody, k_nobody), 0);
  {
    auto as_nobody = lib::EffectiveUser::become(k_nobody, k_nobody);
    ASSERT_TRUE(as_nobody) << as_nobody.error().message();
    EXPECT_EQ(::geteuid(), k_nobody);
    const int fd = ::open((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::open("/etc/shadow", O_RDONLY | O_CLOEXEC), -1);  // root's rights are gone
  }
  EXPECT_EQ(::geteuid(), 0U);
  EXPECT_EQ(::getegid(), 0U);
  EXPECT_EQ(must_lstat(dir / "made").st_uid, k_nobody);
}

}  // namespace
