/*
 * Tests moving a suspicious file into quarantine and putting it back, on real files in temporary
 * directories. Quarantine gives the file a fresh name, takes a regular file down to mode 0400 and
 * writes a .restoreinfo record with its original path, owner and mode. RestoreQuarFile is handed
 * only the quarantined path and works from that record, so the round trips compare the file's
 * state before and after. The refusal cases check that what already stands on disk is left as it
 * was.
 */
#include "test_util.hpp"

#include "quarfile/quarfile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Used as uid and gid, so that the owner checks compare with an id other than the test's own. Only
// root may give files away; under another account the checks run with that account's ids.
constexpr uid_t k_nobody = 65534;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  // lstat describes a link by its own mode and owner, not its target's. On failure the test is
  // marked as failed and a zeroed struct comes back.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  // The mode is set separately because the umask would take bits away at creation, and because the
  // stream cannot ask for set-user-ID, as in 04755.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void set_mtime(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A web tree and a quarantine directory inside one temporary directory.
class QuarantineTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string quarantine = dir / "quarantine";
  std::string web = dir / "web";

  void SetUp() override { fs::create_directories(quarantine); }

  quarfile::Info quarantined(const std::string& path) {
    quarfile::Info info;
    lib::Status status = quarfile::Quarantine(info, path, "Php.Shell", quarantine);
    EXPECT_TRUE(status) << status.error().message();
    // After a failure QuarPath holds the error text and not a path, yet the calling test goes on
    // with this result.
    return info;
  }
};

}  // namespace

TEST_F(QuarantineTest, GenQuarPathIsAFreeNameInTheQuarantineDirectory) {
  const std::string path = quarfile::GenQuarPath(quarantine, "/any/where/shell.php");
  // Only the base name of the source goes into the new name, followed by a dot and six lower-case
  // hex digits, as in shell.php.0a1b2c.
  EXPECT_TRUE(std::regex_match(path, std::regex(quarantine + "/shell\\.php\\.[0-9a-f]{6}")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(QuarantineTest, MovesTheFileKeepingOwnerAndTimesAndRecordsWhereItCameFrom) {
  const std::string path = web + "/shell.php";
  write(path, "<?php evil(); ?>", 0644);
  set_mtime(path, 1000000000);
  const struct stat before = lstat_of(path);

  const quarfile::Info info = quarantined(path);

  EXPECT_FALSE(fs::exists(path));
  const struct stat after = lstat_of(info.QuarPath);
  // An unchanged inode shows a rename and not a copy, which is how the owner and the times come
  // through by themselves.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0400U);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(lstat_of(info.QuarInfo).st_mode & 07777, 0600U);

  quarfile::Info record;
  ASSERT_TRUE(quarfile::decode_record(content_of(info.QuarInfo), record));
  EXPECT_EQ(record, info);
  EXPECT_EQ(record.Name, "shell.php");
  EXPECT_EQ(record.FilePath, path);
  EXPECT_EQ(record.QuarInfo, record.QuarPath + ".restoreinfo");
  // Size counts the 16 bytes of the PHP text. Perm is the original mode in octal without a leading
  // zero, not the 0400 the file has by now.
  EXPECT_EQ(record.Size, 16);
  EXPECT_EQ(record.Perm, "644");
  EXPECT_EQ(record.UID, before.st_uid);
  EXPECT_EQ(record.Md5, "");
  EXPECT_EQ(record.Malware, "Php.Shell");
}

TEST_F(QuarantineTest, TwoFilesWithOneBaseNameGetTwoNames) {
  write(web + "/a/index.php", "a", 0644);
  write(web + "/b/index.php", "b", 0644);
  const quarfile::Info a = quarantined(web + "/a/index.php");
  const quarfile::Info b = quarantined(web + "/b/index.php");
  EXPECT_NE(a.QuarPath, b.QuarPath);
  EXPECT_EQ(content_of(a.QuarPath), "a");
  EXPECT_EQ(content_of(b.QuarPath), "b");
}

TEST_F(QuarantineTest, MissingFileIsFileNotFound) {
  quarfile::Info info;
  lib::Status status = quarfile::Quarantine(info, web + "/gone.php", "X", quarantine);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "File Not Found");
  EXPECT_EQ(info.QuarPath, "File Not Found");
  EXPECT_TRUE(fs::is_empty(quarantine));
}

TEST_F(QuarantineTest, DirectoriesAreNeverMoved) {
  write(web + "/sub/a.php", "x", 0644);
  const std::string cases[] = {"", ".", web + "/sub/..", web + "/sub/", web + "/sub"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    quarfile::Info info;
    EXPECT_FALSE(quarfile::Quarantine(info, path, "Php.Shell", quarantine));
    // Only the last case, the one ending in b, gets the message about a directory. The other four
    // are answered as not found, although ., sub/.. and sub/ do name existing directories.
    EXPECT_NE(info.QuarPath.find(path.empty() || path.back() != 'b' ? "File Not Found"
                                                                    : "is a directory"),
              std::string::npos)
        << info.QuarPath;
  }
  EXPECT_TRUE(fs::exists(web + "/sub/a.php"));
  EXPECT_TRUE(fs::is_empty(quarantine));
}

TEST_F(QuarantineTest, FailedMoveLeavesTheFileAndRecordsTheError) {
  write(web + "/x.php", "x", 0644);
  write(dir / "plain", "not a directory", 0644);
  // One target does not exist and the other is a plain file. Either way the error has to name the
  // quarantine directory, and the source must still be in place.
  for (const std::string& bad_quarantine : {dir / "missing", dir / "plain"}) {
    SCOPED_TRACE(bad_quarantine);
    quarfile::Info info;
    lib::Status status = quarfile::Quarantine(info, web + "/x.php", "X", bad_quarantine);
    ASSERT_FALSE(status);
    EXPECT_EQ(info.QuarPath, status.error().message());
    EXPECT_NE(info.QuarPath.find(bad_quarantine), std::string::npos) << info.QuarPath;
    EXPECT_TRUE(fs::exists(web + "/x.php"));
  }
}

TEST_F(QuarantineTest, RestoreGivesBackContentModeOwnerAndTimes) {
  const std::string path = web + "/dir/run.cgi";
  write(path, "#!/bin/sh\n", 04755);
  set_mtime(path, 1200000000);
  if (testutil::running_as_root()) {
    ASSERT_EQ(::chown(path.c_str(), k_nobody, k_nobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);  // the change of owner cleared set-user-ID
  }
  const struct stat before = lstat_of(path);
  const quarfile::Info info = quarantined(path);

  quarfile::Info restored;
  lib::Status status = quarfile::RestoreQuarFile(restored, info.QuarPath);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(restored.FilePath, path);
  EXPECT_EQ(restored.QuarPath, info.QuarPath);
  const struct stat after = lstat_of(path);
  EXPECT_EQ(content_of(path), "#!/bin/sh\n");
  // A change of owner clears set-user-ID on an executable, so a restore has to set the owner first
  // and the mode after it; the other way round, 04755 would come back as 0755.
  EXPECT_EQ(after.st_mode & 07777, 04755U);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, 1200000000);
  EXPECT_TRUE(fs::exists(info.QuarPath));  // the quarantined copy stays
}

TEST_F(QuarantineTest, NameOfEveryNonUtf8ByteComesBackToTheSameBytes) {
  std::string name = "n";
  // These 128 bytes in a row are not valid UTF-8, so a record that replaced invalid bytes would
  // lose the path. With the n the name has 129 bytes, which leaves room for the suffixes within a
  // file name's 255.
  for (int b = 0x80; b <= 0xFF; ++b) {
    name += static_cast<char>(b);
  }
  const std::string path = web + "/" + name;
  write(path, "bytes", 0600);
  const quarfile::Info info = quarantined(path);
  ASSERT_FALSE(fs::exists(path));
  quarfile::Info restored;
  ASSERT_TRUE(quarfile::RestoreQuarFile(restored, info.QuarPath));
  EXPECT_EQ(restored.FilePath, path);
  EXPECT_EQ(content_of(path), "bytes");
}

TEST_F(QuarantineTest, LinkIsMovedAndRestoredAsALinkWithoutTouchingItsTarget) {
  write(dir / "target", "t", 0600);
  fs::create_directories(web);
  fs::create_symlink(dir / "target", web + "/link.php");
  const quarfile::Info info = quarantined(web + "/link.php");
  EXPECT_EQ(info.Perm, "777");  // a link's own bits
  EXPECT_EQ(lstat_of(dir / "target").st_mode & 07777, 0600U);

  // The restored Info is not needed here; the temporary lives until the end of the full
  // expression, long enough for the call.
  ASSERT_TRUE(quarfile::RestoreQuarFile(*std::make_unique<quarfile::Info>(), info.QuarPath));
  EXPECT_TRUE(fs::is_symlink(web + "/link.php"));
  EXPECT_EQ(fs::read_symlink(web + "/link.php"), dir / "target");
  EXPECT_EQ(lstat_of(dir / "target").st_mode & 07777, 0600U);  // the recorded 777 not followed
}

TEST_F(QuarantineTest, RestoreRefusals) {
  write(web + "/kept/a.php", "a", 0644);
  write(web + "/gone/b.php", "b", 0644);
  const quarfile::Info a = quarantined(web + "/kept/a.php");
  const quarfile::Info b = quarantined(web + "/gone/b.php");
  // Takes away both places to restore to: a new file now stands at the path of a, and the
  // directory of b goes. It can be removed because quarantining took its only file.
  write(web + "/kept/a.php", "new", 0644);
  fs::remove(web + "/gone");

  const struct {
    std::string quar_path;
    std::string error;
  } cases[] = {
      {a.QuarPath, web + "/kept/a.php already exists\n"},
      {b.QuarPath, "File restore failed"},
      {quarantine + "/none", "stat " + quarantine + "/none.restoreinfo: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quar_path);
    quarfile::Info info;
    lib::Status status = quarfile::RestoreQuarFile(info, c.quar_path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
  EXPECT_EQ(content_of(web + "/kept/a.php"), "new");
}

TEST_F(QuarantineTest, RecordThatAnotherAccountWroteIsNotTrusted) {
  if (!testutil::running_as_root()) {
    GTEST_SKIP() << "changing owners needs root";
  }
  write(web + "/a.php", "a", 0644);
  const quarfile::Info a = quarantined(web + "/a.php");
  // The record decides the path, owner and mode of what a restore writes, so it matters who owns
  // the record. With uid 65534 on it while root runs the restore, nothing may appear at the
  // original path.
  ASSERT_EQ(::chown(a.QuarInfo.c_str(), k_nobody, k_nobody), 0);
  quarfile::Info info;
  lib::Status status = quarfile::RestoreQuarFile(info, a.QuarPath);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("not trusted"), std::string::npos);
  EXPECT_FALSE(fs::exists(web + "/a.php"));
}

TEST_F(QuarantineTest, LongNamesAreQuarantinedWithTheirRecordAndRestored) {
  // A file name holds at most 255 bytes. The dot with six digits takes 7 and .restoreinfo takes
  // 12, so a name of 236 just fits with both, while 240, 250 and 255 have to be cut.
  for (std::size_t length : {236U, 240U, 250U, 255U}) {
    SCOPED_TRACE(length);
    // A multi-byte character straddles the cut, which must not split it.
    const std::string name = std::string(length - 6, 'n') + "\xc3\xa9.php";
    const std::string path = web + "/" + name;
    write(path, "payload", 0640);
    const quarfile::Info info = quarantined(path);
    // Only the names in the quarantine directory are cut; the recorded one stays whole.
    EXPECT_EQ(info.Name, name);
    EXPECT_TRUE(fs::exists(info.QuarPath));
    EXPECT_LE(fs::path(info.QuarInfo).filename().string().size(), 255U);
    EXPECT_TRUE(fs::exists(info.QuarInfo));
    EXPECT_FALSE(fs::exists(path));

    quarfile::Info restored;
    ASSERT_TRUE(quarfile::RestoreQuarFile(restored, info.QuarPath));
    EXPECT_EQ(content_of(path), "payload");
  }
}

TEST_F(QuarantineTest, AcrossFileSystemsTheFileIsCopiedWithItsOwnerModeAndTimesThenRemoved) {
  // The quarantine on another file system, as /home2 often is on hosting servers.
  testutil::TempDir other;
  const std::string shm = "/dev/shm/torvelund-unit-" + std::to_string(::getpid());
  fs::create_directories(shm);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  // Asks about the parent of web, found by cutting at the last slash, because web itself is only
  // created by the write further down.
  ASSERT_EQ(::stat(web.substr(0, web.rfind('/')).c_str(), &b), 0);
  // A rename works only within one file system. With equal device numbers the file would simply be
  // renamed, and the copying would go untested.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const std::string path = web + "/shell.php";
  const std::string content(200000, 'z');
  write(path, content, 04750);
  set_mtime(path, 1000000000);
  if (testutil::running_as_root()) {
    ASSERT_EQ(::chown(path.c_str(), k_nobody, k_nobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04750), 0);
  }
  const struct stat before = lstat_of(path);

  quarfile::Info info;
  ASSERT_TRUE(quarfile::Quarantine(info, path, "Php.Shell", shm));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(content_of(info.QuarPath), content);
  const struct stat moved = lstat_of(info.QuarPath);
  // The copy is a new file, so its owner, mode and times have to be set explicitly, where a rename
  // would have carried owner and times along.
  EXPECT_EQ(moved.st_mode & 07777, 0400U);
  EXPECT_EQ(moved.st_uid, before.st_uid);
  EXPECT_EQ(moved.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(fs::exists(info.QuarInfo));
  EXPECT_EQ(info.Perm, "4750");

  quarfile::Info restored;
  ASSERT_TRUE(quarfile::RestoreQuarFile(restored, info.QuarPath));
  EXPECT_EQ(content_of(path), content);
  const struct stat back = lstat_of(path);
  EXPECT_EQ(back.st_mode & 07777, 04750U);
  EXPECT_EQ(back.st_uid, before.st_uid);

  // What cannot be copied stays where it is, and leaves no record behind.
  fs::remove_all(shm);
  // Starts again from an empty directory, so that anything found in it below comes from the failed
  // attempt.
  fs::create_directories(shm);
  const std::string fifo = web + "/pipe.php";
  // A named pipe has no stored content to copy, and a plain open for reading would block until a
  // writer came, so the refusal must not wait on reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  quarfile::Info failed;
  EXPECT_FALSE(quarfile::Quarantine(failed, fifo, "Php.Shell", shm));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(shm));
  fs::remove_all(shm);
}
