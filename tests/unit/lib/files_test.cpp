#include "lib/files.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

TEST(TempNam, creates_an_empty_private_file_in_tmp_when_no_directory_is_given) {
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved != nullptr ? saved : "";
  ::unsetenv("TMPDIR");
  const std::string path = lib::TempNam("", "torvelund-test-");
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  }
  ASSERT_EQ(path.rfind("/tmp/torvelund-test-", 0), 0U) << path;
  EXPECT_EQ(path.size(), std::string("/tmp/torvelund-test-").size() + 9);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ::unlink(path.c_str());
}

TEST(TempNam, fails_with_an_empty_path_in_a_missing_directory) {
  EXPECT_EQ(lib::TempNam("/nonexistent/dir", "x-"), "");
}

TEST(Md5File, of_empty_and_missing_files) {
  testutil::TempDir dir;
  testutil::write_file(dir / "empty", "");
  testutil::write_file(dir / "abc", "abc");
  EXPECT_EQ(lib::Md5File(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(lib::Md5File(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(lib::Md5File(dir / "missing"), "");
}

TEST(FileNotExists, is_true_only_for_a_missing_path) {
  testutil::TempDir dir;
  testutil::write_file(dir / "file", "x");
  EXPECT_FALSE(lib::FileNotExists(dir / "file"));
  EXPECT_TRUE(lib::FileNotExists(dir / "missing"));
  EXPECT_FALSE(lib::FileNotExists(dir / "file/below"));  // not a directory: counts as existing
}

TEST(ReadLinesFromFile, splits_at_every_line_feed_without_trimming) {
  testutil::TempDir dir;
  testutil::write_file(dir / "f", "a\nb\n");
  testutil::write_file(dir / "crlf", " a\r\nb");
  EXPECT_EQ(*lib::ReadLinesFromFile(dir / "f"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(*lib::ReadLinesFromFile(dir / "crlf"), (std::vector<std::string>{" a\r", "b"}));
  EXPECT_FALSE(lib::ReadLinesFromFile(dir / "missing"));
}

TEST(ReadLinesLimited, stops_at_a_line_of_64_KiB_and_keeps_the_lines_before) {
  testutil::TempDir dir;
  testutil::write_file(dir / "f", "one\r\ntwo\n" + std::string(65536, 'x') + "\nthree\n");
  EXPECT_EQ(*lib::read_lines_limited(dir / "f"), (std::vector<std::string>{"one", "two"}));
}

TEST(GetFileSize, gives_zero_and_the_error_for_a_missing_file) {
  testutil::TempDir dir;
  testutil::write_file(dir / "f", "12345");
  EXPECT_EQ(lib::GetFileSize(dir / "f").size, 5);
  auto missing = lib::GetFileSize(dir / "missing");
  EXPECT_EQ(missing.size, 0);
  EXPECT_FALSE(missing.status);
}

TEST(WriteFileAtomic, replaces_the_file_in_one_step_and_leaves_no_temporary_behind) {
  testutil::TempDir dir;
  const std::string path = dir / "report";
  testutil::write_file(path, "old content");
  ASSERT_TRUE(lib::write_file_atomic(path, "new", 0640));
  EXPECT_EQ(testutil::read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);

  // A rename that cannot happen leaves what was there, and nothing else.
  const std::string occupied = dir / "occupied";
  std::filesystem::create_directories(occupied + "/inside");
  EXPECT_FALSE(lib::write_file_atomic(occupied, "x", 0644));
  EXPECT_TRUE(std::filesystem::is_directory(occupied + "/inside"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2U);
}

TEST(WriteFileAtomic, fails_without_creating_anything_in_a_missing_directory) {
  testutil::TempDir dir;
  const lib::Status status = lib::write_file_atomic(dir / "missing/list.hdb", "x", 0644);
  EXPECT_FALSE(status);
  EXPECT_TRUE(lib::FileNotExists(dir / "missing"));
}
