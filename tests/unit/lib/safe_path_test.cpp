/*
 * Checks the path helpers of lib::safe_path, first the purely textual ones and then the ones that
 * open directories on disk. The disk tests build a small tree in a temporary directory, open a
 * path through it and compare device and inode numbers, so they prove which directory was reached
 * and not just that one was. Failures are told apart by errnum together with the refused flag.
 */
#include "lib/safe_path.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace sp = lib::safe_path;
namespace fs = std::filesystem;

namespace {

// A uid other than 0, standing for an ordinary account that owns a link or directory.
constexpr uid_t k_nobody = 65534;

// The device and inode of what `fd` (or `path`) refers to.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}
// Uses lstat, so a path ending in a link would give the link's own inode; callers pass the real
// directory.
std::pair<dev_t, ino_t> identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// lchown changes the owner of the link itself, where chown would change its target.
void make_link(const std::string& target, const std::string& link, uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

}  // namespace

TEST(SafePath, CleanAndAbsoluteAreLexical) {
  const struct {
    const char* in;
    const char* clean;
  } cases[] = {{"", "."},           {"/", "/"},
               {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},     {"a/../../b", "../b"},
               {"./a/", "a"},       {"/a/b/..", "/a"}};
  // A ".." cancels a name before it, is dropped at the root and is kept at the front of a relative
  // path: "a/../../b" loses "a" to the first ".." and keeps the second, giving "../b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sp::clean(c.in), c.clean);
  }
  EXPECT_EQ(sp::absolute("/x/../y"), "/y");
  EXPECT_EQ(sp::absolute("x/./y"), fs::current_path().string() + "/x/y");
}

TEST(SafePath, BaseNameAndJoin) {
  const struct {
    const char* in;
    const char* base;
  } cases[] = {{"", "."}, {"/", "/"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"name", "name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sp::base_name(c.in), c.base);
  }
  EXPECT_EQ(sp::join("/q/", "f.php.abc123"), "/q/f.php.abc123");
  EXPECT_EQ(sp::join("/q", "/"), "/q");
}

TEST(SafePath, OpensTheParentOfTheLastComponent) {
  testutil::TempDir dir;
  fs::create_directories(dir / "a/b");
  const sp::Parent parent = sp::open_parent(dir / "a/b/file.php");
  ASSERT_TRUE(parent) << parent.dir.error;
  EXPECT_EQ(parent.name, "file.php");
  EXPECT_EQ(identity(parent.dir.fd.get()), identity(dir / "a/b"));
}

// An ordinary lookup failure keeps its errno and leaves refused false, so callers can tell it from
// a link that was rejected.
TEST(SafePath, MissingOrNonDirectoryComponentIsAnErrorNotARefusal) {
  testutil::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  const struct {
    std::string path;
    int errnum;
  } cases[] = {{dir / "gone/x", ENOENT}, {dir / "plain/x", ENOTDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const sp::Parent parent = sp::open_parent(c.path);
    EXPECT_FALSE(parent);
    EXPECT_FALSE(parent.dir.refused);
    EXPECT_EQ(parent.dir.errnum, c.errnum);
    EXPECT_NE(parent.dir.error.find(dir.path()), std::string::npos) << parent.dir.error;
  }
}

// A link is followed only when neither it nor its directory could be an account's doing.
TEST(SafePath, FollowsOnlyLinksThatAnAccountCouldNotHavePlanted) {
  if (!testutil::running_as_root()) {
    GTEST_SKIP() << "changing owners needs root";
  }
  const struct {
    const char* name;
    uid_t link_owner;
    uid_t holder_owner;
    mode_t holder_mode;
    bool followed;
  } cases[] = {
      {"root link in root directory", 0, 0, 0755, true},
      {"account's link", k_nobody, 0, 0755, false},
      {"root link in account's directory", 0, k_nobody, 0755, false},
      {"root link in group-writable directory", 0, 0, 0775, false},
      {"root link in world-writable directory", 0, 0, 01777, false},
  };
  // Each case gets its own directory, so owners and modes set for one cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory(dir / "holder");
    make_link("../real", dir / "holder/link", c.link_owner);
    ASSERT_EQ(::chown((dir / "holder").c_str(), c.holder_owner, c.holder_owner), 0);
    ASSERT_EQ(::chmod((dir / "holder").c_str(), c.holder_mode), 0);

    // The link sits in the middle of the path, so the walk has to decide about it before it can
    // reach "sub".
    const sp::Directory opened = sp::open_directory(dir / "holder/link/sub");
    EXPECT_EQ(static_cast<bool>(opened), c.followed) << opened.error;
    EXPECT_EQ(opened.refused, !c.followed);
    if (c.followed) {
      EXPECT_EQ(identity(opened.fd.get()), identity(dir / "real/sub"));
    } else {
      // A refused link reports ELOOP just as a real loop does; only the refused flag separates
      // them.
      EXPECT_EQ(opened.errnum, ELOOP);
      EXPECT_NE(opened.error.find(dir / "holder/link"), std::string::npos) << opened.error;
    }
  }
}

TEST(SafePath, TrustedLinksResolveAbsoluteTargetsAndChainsThroughTheWalkedDirectories) {
  testutil::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directories(dir / "x/y");
  fs::create_symlink(dir / "real", dir / "abs");         // absolute target
  fs::create_symlink("../../abs/sub", dir / "x/y/rel");  // ".." walks back, then another link
  // From x/y the link goes up twice to the temporary directory, through "abs" to "real", and then
  // into "sub".
  const sp::Directory opened = sp::open_directory(dir / "x/y/rel");
  ASSERT_TRUE(opened) << opened.error;
  EXPECT_EQ(identity(opened.fd.get()), identity(dir / "real/sub"));
}

// The two links name each other, so no directory is ever reached and the walk must give up by
// itself.
TEST(SafePath, LinkLoopEndsTheWalk) {
  testutil::TempDir dir;
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  const sp::Directory opened = sp::open_directory(dir / "a");
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.errnum, ELOOP);
  EXPECT_FALSE(opened.refused);
}
