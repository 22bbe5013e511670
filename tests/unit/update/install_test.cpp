/*
 * Exercises installing downloaded files into a directory, with a local HTTP server playing the
 * remote side. Each test opens the directory first, installs through the handle it gets, and then
 * inspects the disk. Listing the whole directory shows that neither success nor failure leaves a
 * temporary file beside the installed ones.
 */
#include "update/install.hpp"

#include "support/local_server.hpp"
#include "support/scratch.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test::LocalServer;
using test::response;

// The names in `dir`, so that a test sees any temporary file left behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-ID and sticky bits.
  return st.st_mode & 07777;
}

}  // namespace

TEST(InstallDirectory, a_new_file_gets_the_given_mode_and_a_replaced_one_keeps_its_own) {
  test::ScratchDir dir;
  const std::string old_file = dir.write("main.hdb", "old\n");
  // 0604 differs from the 0644 passed to install() below, so the later check can tell a kept mode
  // from a newly applied one.
  ASSERT_EQ(::chmod(old_file.c_str(), 0604), 0);
  LocalServer server({response("200 OK", "", "new main\n"), response("200 OK", "", "daily\n")});
  auto target = update::InstallDirectory::open(dir.path());
  ASSERT_TRUE(target) << target.error().message();

  ASSERT_TRUE(target->install("main.hdb", server.url("/main.hdb"), {0644, std::nullopt}));
  ASSERT_TRUE(target->install("daily.ndb", server.url("/daily.ndb"), {0640, std::nullopt}));

  EXPECT_EQ(lib::read_file(old_file).value_or(""), "new main\n");
  EXPECT_EQ(mode_of(old_file), 0604U);
  EXPECT_EQ(lib::read_file(dir / "daily.ndb").value_or(""), "daily\n");
  EXPECT_EQ(mode_of(dir / "daily.ndb"), 0640U);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"daily.ndb", "main.hdb"}));
}

TEST(InstallDirectory, a_failed_or_refused_download_leaves_the_installed_file_and_no_trace) {
  test::ScratchDir dir;
  const std::string installed = dir.write("main.hdb", "installed\n");
  // Three ways to fail, one per install() below: an error status, a body that is cut short, and a
  // complete download that the caller's check turns down.
  LocalServer server({response("404 Not Found", "", "error page\n"),
                      test::cut_response("partial", 1000), response("200 OK", "", "refused\n")});
  auto target = update::InstallDirectory::open(dir.path());
  ASSERT_TRUE(target);

  EXPECT_FALSE(target->install("main.hdb", server.url("/404"), {}));
  EXPECT_FALSE(target->install("main.hdb", server.url("/cut"), {}));
  // The check's own error has to come back unchanged, which the message comparison below relies
  // on.
  auto refused = target->install("main.hdb", server.url("/refused"), {},
                                 [](int, const std::string&) -> lib::Status {
                                   return lib::Error("not for this installation");
                                 });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not for this installation");

  EXPECT_EQ(lib::read_file(installed).value_or(""), "installed\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"main.hdb"});
}

TEST(InstallDirectory, never_replaces_a_directory) {
  test::ScratchDir dir;
  // The name to be installed already belongs to a directory, so even a good response must not take
  // its place.
  std::filesystem::create_directories(dir / "db/taken");
  LocalServer server({response("200 OK", "", "x\n")});

  auto target = update::InstallDirectory::open(dir / "db");
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->install("taken", server.url("/taken"), {}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "db/taken"));
  EXPECT_EQ(names_in(dir / "db"), std::vector<std::string>{"taken"});
  // Opening does not create a directory that is missing.
  EXPECT_FALSE(update::InstallDirectory::open(dir / "missing"));
}
