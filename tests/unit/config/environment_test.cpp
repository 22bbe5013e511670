#include "config/environment.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <regex.h>
#include <sys/stat.h>

// The order of the members matters: the layout is derived from the scratch root and the
// environment from the layout.
class EnvironmentTest : public ::testing::Test {
 protected:
  testutil::TempDir m_root;
  config::Layout m_layout = config::Layout::under(m_root.path());
  config::Environment m_env = config::initial_environment(m_layout);
};

TEST_F(EnvironmentTest, watcher_expression_is_built_in_without_the_monitor_ignore_file) {
  testutil::write_file(m_layout.user_monitor_ignore_file, "/user/\n");
  config::loadInotifyIgnorePaths(m_env);
  EXPECT_EQ(m_env.inotify_exclude,
            R"((/cache/|\.sock$|/virtfs/|/error_log$|/session/|/log/|/error\.log$))");
}

TEST_F(EnvironmentTest, default_watcher_expression_takes_no_script_for_a_socket_or_a_log) {
  regex_t re{};
  ASSERT_EQ(::regcomp(&re, m_env.inotify_exclude.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB), 0);
  const std::pair<const char*, bool> cases[] = {
      {"/home/a/public_html/wp-content/cache/page.html", true},
      {"/home/a/public_html/error_log", true},
      {"/home/a/tmp/mysql.sock", true},
      {"/home/a/logs/ERROR.LOG", true},
      {"/home/a/public_html/js/websocket/x.php", false},
      {"/home/a/public_html/socks.php", false},
      {"/home/a/public_html/error_log.php", false},
      {"/home/a/public_html/ERROR.LOG.php", false},
  };
  for (const auto& [path, excluded] : cases) {
    EXPECT_EQ(::regexec(&re, path, 0, nullptr, 0) == 0, excluded) << path;
  }
  ::regfree(&re);
}

TEST_F(EnvironmentTest, watcher_expression_joins_trimmed_non_blank_lines_of_both_files) {
  // Once the main file exists, the built-in list gives way to the install directory's pattern
  // followed by the file's lines. An empty or blank line must not get in, since an empty
  // alternative in the expression would match every path.
  testutil::write_file(m_layout.monitor_ignore_file, "/backup/\n\n  \n");
  config::loadInotifyIgnorePaths(m_env);
  EXPECT_EQ(m_env.inotify_exclude, "(/opt/brannok/.*|/backup/)");

  testutil::write_file(m_layout.user_monitor_ignore_file, " \\.tmp$ \n");
  config::loadInotifyIgnorePaths(m_env);
  EXPECT_EQ(m_env.inotify_exclude, "(/opt/brannok/.*|/backup/|\\.tmp$)");
}

TEST_F(EnvironmentTest, near_empty_whitelists_are_deleted_at_start) {
  // The three sizes mark the limit: 0 and 4 bytes are deleted, 5 bytes are kept.
  testutil::write_file(m_layout.whitelist_fp_file, "abcd");
  testutil::write_file(m_layout.custom_whitelist_fp_file, "abcde");
  testutil::write_file(m_layout.custom_blacklist_file, "");
  testutil::LogCapture log;
  config::initialCleanup(m_layout);
  EXPECT_FALSE(std::filesystem::exists(m_layout.whitelist_fp_file));
  EXPECT_FALSE(std::filesystem::exists(m_layout.custom_blacklist_file));
  EXPECT_TRUE(std::filesystem::exists(m_layout.custom_whitelist_fp_file));
  EXPECT_NE(log.text().find("CORRUPTED FILE" + m_layout.whitelist_fp_file + ". Deleting it"),
            std::string::npos);
}

TEST_F(EnvironmentTest, rbl_database_moves_to_the_admin_account_under_directadmin) {
  config::setRblPaths(m_env);
  EXPECT_EQ(m_env.rbl_db, m_root / "root/.torvelund/rbl/rbl.db");
  std::filesystem::create_directories(m_layout.directadmin_dir);
  // The choice is made anew at each call, so the same environment moves once the directory exists.
  config::setRblPaths(m_env);
  EXPECT_EQ(m_env.rbl_db, m_root / "home/admin/.torvelund/rbl/rbl.db");
}

TEST_F(EnvironmentTest, scanner_tools_come_from_the_first_existing_candidate) {
  // The two tools are put in different directories to show that each is looked up on its own.
  testutil::write_file(m_root / "usr/sbin/clamscan", "");
  testutil::write_file(m_root / "usr/bin/sigtool", "");
  ASSERT_TRUE(config::loadBinPath(m_env));
  EXPECT_EQ(m_env.clamscan, m_root / "usr/sbin/clamscan");
  EXPECT_EQ(m_env.sigtool, m_root / "usr/bin/sigtool");
}

TEST_F(EnvironmentTest, accounts_other_than_root_keep_everything_in_their_home) {
  const std::string home = m_root / "home/alice";
  // The account is passed in, so the test need not run as alice. The call also creates the
  // directories whose modes are checked below.
  config::checkUser(m_env, config::Account{"alice", home});
  EXPECT_EQ(m_env.reports_dir, home + "/.torvelund/reports");
  EXPECT_EQ(m_env.quarantine_dir, home + "/.torvelund/.quarantine");
  EXPECT_EQ(m_env.tmp_dir, home + "/.torvelund/tmp");
  for (const auto* dir : {&m_env.reports_dir, &m_env.quarantine_dir, &m_env.tmp_dir}) {
    struct stat st {};
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so a stray
    // special bit fails the test too.
    ASSERT_EQ(::stat(dir->c_str(), &st), 0) << *dir;
    // Quarantined files, reports and the lists of scanned names are the account's alone.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << *dir;
  }
}

TEST_F(EnvironmentTest, root_quarantines_and_stages_under_the_shared_paths) {
  config::checkUser(m_env, config::Account{"root", m_root / "root"});
  EXPECT_EQ(m_env.reports_dir, m_root / "root/.torvelund/reports");
  EXPECT_EQ(m_env.quarantine_dir, m_layout.quarantine_scans_dir);
  EXPECT_EQ(m_env.tmp_dir, m_layout.tmp_dir);
  EXPECT_TRUE(std::filesystem::is_directory(m_layout.quarantine_scans_dir));
  struct stat st {};
  ASSERT_EQ(::stat(m_layout.quarantine_scans_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // Cutting at the last slash gives the parent directory. Its mode 0711 lets other accounts pass
  // through to a path they know but not list what is there, while the scans directory below stays
  // closed to them.
  const std::string shared = m_layout.quarantine_scans_dir.substr(
      0, m_layout.quarantine_scans_dir.rfind('/'));  // the upload hooks' directories live here too
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711U);

  // One left open by an earlier version is closed.
  ASSERT_EQ(::chmod(m_layout.quarantine_scans_dir.c_str(), 0755), 0);
  // The directory already exists now, so creating it with the right mode is not enough; the call
  // has to set the mode again.
  config::checkUser(m_env, config::Account{"root", m_root / "root"});
  ASSERT_EQ(::stat(m_layout.quarantine_scans_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(EnvironmentTest, a_failed_account_lookup_keeps_the_install_root_values) {
  // An error takes the place of the account. The paths stay usable values, but nothing is created
  // on disk for an unknown user.
  config::checkUser(m_env, lib::Error("user: unknown userid 4242"));
  EXPECT_EQ(m_env.reports_dir, m_layout.reports_fallback_dir);
  EXPECT_EQ(m_env.tmp_dir, m_layout.tmp_dir);
  EXPECT_FALSE(std::filesystem::exists(m_layout.tmp_dir));
}
