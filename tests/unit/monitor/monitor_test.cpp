#include "monitor/monitor.hpp"

#include "monitor/watcher.hpp"
#include "test_util.hpp"

#include "lib/exec.hpp"
#include "lib/sqlite.hpp"
#include "quarfile/quarfile.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Watcher, argument_vector_reports_whole_paths_of_files_written_moved_in_or_made) {
  const monitor::WatcherFiles files{"/opt/brannok/torvelund/tmp/monitor.txt", "(/cache/|.sock)",
                                    "/opt/brannok/torvelund/tmp/inotify.pid"};
  EXPECT_EQ(
      monitor::watcher_args("inotifywait", files),
      (lib::Args{"inotifywait", "--format", "%w%f%0", "--no-newline", "--recursive", "--monitor",
                 "--excludei", "(/cache/|.sock)", "--event", "modify", "--event", "moved_to",
                 "--event", "create", "--fromfile", "/opt/brannok/torvelund/tmp/monitor.txt"}));
}

TEST(Watcher, messages_about_the_watch_limit_name_the_setting_to_raise) {
  const struct {
    const char* line;
    bool limit;
  } cases[] = {
      {"Failed to watch /home; upper limit on inotify watches reached!", true},
      {"Couldn't watch new directory /home/a/new: No space left on device", true},
      {"Couldn't watch new directory /home/a/new: Permission denied", false},
      {"Failed to watch /nope; No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testutil::LogCapture log;
    EXPECT_EQ(monitor::reports_watch_limit(c.line), c.limit);
    // A limit message is no news to the caller either; it differs from other errors only in the
    // extra log text that names the sysctl.
    EXPECT_EQ(monitor::log_watcher_message(c.line), monitor::WatcherNews::nothing);
    EXPECT_TRUE(log.logged("ERRO", std::string("Inotify error output ") + c.line)) << log.text();
    EXPECT_EQ(log.text().find("fs.inotify.max_user_watches") != std::string::npos, c.limit);
  }
  EXPECT_EQ(monitor::log_watcher_message("Watches established."),
            monitor::WatcherNews::watches_established);
}

// Matching is byte for byte, with no trimming or change of case. Whatever else is configured falls
// back to log, so a misspelt setting cannot choose deletion.
TEST(Monitor, only_the_exact_words_delete_and_quarantine_choose_an_action) {
  const struct {
    const char* setting;
    const char* action;
  } cases[] = {{"delete", "delete"}, {"quarantine", "quarantine"},
               {"log", "log"},       {"Quarantine", "log"},
               {"DELETE", "log"},    {"", "log"},
               {" delete", "log"},   {"anything", "log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(monitor::action_for(c.setting), c.action);
  }
}

TEST(Monitor, the_work_list_keeps_the_existing_paths_of_the_generated_list_trimmed) {
  lib::choose_shell();
  testutil::TempDir dir;
  const config::Layout layout = config::Layout::under(dir.path());
  const std::string site = dir.path() + "/home/site";
  ASSERT_EQ(::mkdir((dir.path() + "/home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/opt").c_str(), 0755), 0);
  dir.write("opt/brannok/torvelund/tmp/.keep", "");
  dir.write("opt/brannok/torvelund/etc/.keep", "");
  // The installation's script writes the list; the monitor only runs it.
  dir.write("opt/brannok/torvelund/monitor/gendirlist.sh",
            "printf '%s\\n' '' '  " + site + "  ' '/no/such/dir' '' '" + dir.path() + "/home' > " +
                layout.monitor_list_file + "\n");
  ASSERT_TRUE(monitor::clearMonitorList(layout));
  EXPECT_EQ(testutil::read_file(layout.monitor_work_list), site + "\n" + dir.path() + "/home\n");
  struct stat st {};
  ASSERT_EQ(::stat(layout.monitor_work_list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);  // root's alone

  ASSERT_EQ(::unlink(layout.monitor_dir_script.c_str()), 0);
  ASSERT_EQ(::unlink(layout.monitor_list_file.c_str()), 0);
  EXPECT_FALSE(monitor::clearMonitorList(layout));  // no generated list
}

TEST(RemoveFile, removes_through_the_parent_and_refuses_what_is_no_file) {
  testutil::TempDir dir;
  const std::string file = dir.write("site/shell.php", "x");
  ASSERT_EQ(::symlink(file.c_str(), (dir / "site/link.php").c_str()), 0);
  ASSERT_TRUE(quarfile::RemoveFile(dir / "site/link.php"));  // the link, not its target
  EXPECT_TRUE(lib::FileNotExists(dir / "site/link.php"));
  EXPECT_FALSE(lib::FileNotExists(file));
  ASSERT_TRUE(quarfile::RemoveFile(file));
  EXPECT_TRUE(lib::FileNotExists(file));

  EXPECT_FALSE(quarfile::RemoveFile(file));          // gone already
  EXPECT_FALSE(quarfile::RemoveFile(dir / "site"));  // a directory
  EXPECT_FALSE(quarfile::RemoveFile("site/relative.php"));
}

TEST(Monitor, a_table_an_earlier_version_made_gains_the_writer_column_last) {
  testutil::TempDir dir;
  const std::string database = dir / "monitor.db";
  {
    auto db = lib::sqlite::Database::open(database);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        R"(CREATE TABLE "monitoring_log" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, )"
        R"("file_path" VARCHAR NOT NULL, "malware" VARCHAR NOT NULL, "action" VARCHAR NOT NULL, )"
        R"("quar_path" VARCHAR NOT NULL, "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP, )"
        R"("updated_at" DATETIME DEFAULT CURRENT_TIMESTAMP);)"
        R"(INSERT INTO monitoring_log(file_path, malware, action, quar_path) )"
        R"(VALUES ('/home/a/x.php', 'M', 'log', ''))"));
  }
  for (int run = 0; run < 2; ++run) {  // and a second start changes nothing
    monitor::create_table(database);
  }
  auto db = lib::sqlite::Database::open(database);
  ASSERT_TRUE(db);
  auto columns = db->prepare(R"(SELECT name FROM pragma_table_info('monitoring_log'))");
  ASSERT_TRUE(columns);
  std::string last;
  int count = 0;
  while (*columns->step()) {
    last = columns->column_text(0);
    ++count;
  }
  EXPECT_EQ(count, 8);
  EXPECT_EQ(last, "writer_uid");
  auto old = db->prepare("SELECT writer_uid FROM monitoring_log");
  ASSERT_TRUE(old);
  ASSERT_TRUE(*old->step());
  EXPECT_TRUE(old->column_is_null(0));  // the earlier rows know no writer
  struct stat st {};
  ASSERT_EQ(::stat(database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST(Spawn, the_child_runs_beside_the_caller_and_its_standard_error_comes_through_a_pipe) {
  lib::Command command;
  // exec puts sleep in the shell's place, so the child's pid is the sleeping process itself and
  // the SIGKILL below leaves no orphan.
  command.argv = {"sh", "-c", "echo started >&2; exec sleep 30"};
  command.stdout_to = lib::Stream::discard;
  command.stderr_to = lib::Stream::capture;
  auto child = lib::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  std::string text;
  // Polls every 10 ms, for about 5 seconds at most, since the child may not have written yet. It
  // stops at the line end because sleep holds the pipe open, and waiting for end of file would
  // take its full 30 seconds.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    char buffer[64];
    const ssize_t n = ::read(child->stderr_read.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::usleep(10000);
    }
  }
  EXPECT_EQ(text, "started\n");
  EXPECT_EQ(::kill(child->pid, 0), 0);  // still running
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);

  // A program that cannot be started is reported by spawn itself, not through a later exit status.
  command.argv = {"/nonexistent/program"};
  EXPECT_FALSE(lib::spawn(command));
}

}  // namespace
