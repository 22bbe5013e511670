/*
 * Exercises the event log, which turns the NUL-separated paths a watcher appends to a file into
 * lists, and keeps in a second file how far it has read. A take returns finished paths and commit
 * makes that progress lasting, so a new EventLog on the same two files carries on from the last
 * commit. The tests play the watcher by appending raw bytes.
 */
#include "monitor/event_log.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Paths = std::vector<std::string>;
using namespace std::string_literals;

// The watcher's side: appends bytes to its output, as inotifywait does.
void append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct EventLogTest : ::testing::Test {
  testutil::TempDir dir;
  std::string log = dir / "inotify.log";
  std::string position = dir / "inotify.log.position";

  Paths take(monitor::EventLog& events, std::size_t max_bytes = 1 << 20) {
    auto paths = events.take(max_bytes);
    EXPECT_TRUE(paths) << (paths ? "" : paths.error().message());
    // A failed take is reported above and becomes an empty list, so the caller's comparison still
    // runs.
    return paths ? *paths : Paths{};
  }
};

TEST_F(EventLogTest, every_path_arrives_whole_once_and_an_unfinished_one_waits) {
  monitor::EventLog events(log, position);
  EXPECT_FALSE(events.take(1024));  // no log yet

  // The s suffix gives the literal its full length; a plain C string would end at the first NUL.
  // The doubled NUL encloses an empty path, which is dropped.
  append(log, "/home/a/one.php\0/home/a/two\nlines.php\0/home/a/colon:name\0\0/home/a/unfin"s);
  EXPECT_EQ(take(events),
            (Paths{"/home/a/one.php", "/home/a/two\nlines.php", "/home/a/colon:name"}));
  events.commit();

  // What was written between two takes is in the next one, the unfinished path completed.
  append(log, "ished.php\0/home/a/three.php\0"s);
  EXPECT_EQ(take(events), (Paths{"/home/a/unfinished.php", "/home/a/three.php"}));

  // Not committed: taken again, by this daemon or by the next one.
  monitor::EventLog restarted(log, position);
  EXPECT_EQ(take(restarted), (Paths{"/home/a/unfinished.php", "/home/a/three.php"}));
  restarted.commit();
  monitor::EventLog again(log, position);
  EXPECT_EQ(take(again), Paths{});
}

TEST_F(EventLogTest, a_take_stops_near_its_size_and_the_rest_follows) {
  monitor::EventLog events(log, position);
  append(log, "/a\0/b\0/c\0/d\0"s);
  EXPECT_EQ(take(events, 2), (Paths{"/a", "/b", "/c", "/d"}));  // a chunk is taken whole
  events.commit();
  std::string many;
  for (int i = 0; i < 20000; ++i) {
    many += "/home/site/file-" + std::to_string(i) + ".php" + '\0';
  }
  append(log, many);
  // The 20000 paths come to 508890 bytes, so a take near 70000 has to leave some behind. File
  // numbers equal list positions, so the paths on both sides of the cut show that none was lost or
  // repeated.
  const Paths first = take(events, 70000);
  events.commit();
  const Paths rest = take(events, 1 << 20);
  EXPECT_LT(first.size(), 20000U);
  ASSERT_EQ(first.size() + rest.size(), 20000U);
  EXPECT_EQ(first.back(), "/home/site/file-" + std::to_string(first.size() - 1) + ".php");
  EXPECT_EQ(rest.front(), "/home/site/file-" + std::to_string(first.size()) + ".php");
}

TEST_F(EventLogTest, the_log_is_emptied_only_when_all_of_it_was_taken) {
  monitor::EventLog events(log, position);
  append(log, "/a\0/b\0"s);
  take(events);
  events.commit();
  append(log, "/c\0"s);
  // Success means no error, not that the log was emptied: /c lies past the committed position.
  ASSERT_TRUE(events.empty_if_taken());
  EXPECT_EQ(testutil::read_file(log), "/a\0/b\0/c\0"s);  // "/c" not taken: kept

  EXPECT_EQ(take(events), Paths{"/c"});
  events.commit();
  ASSERT_TRUE(events.empty_if_taken());
  EXPECT_EQ(testutil::read_file(log), "");
  EXPECT_EQ(events.position(), 0);
  append(log, "/d\0"s);
  monitor::EventLog again(log, position);
  EXPECT_EQ(take(again), Paths{"/d"});
}

TEST_F(EventLogTest, a_replaced_or_shortened_log_is_read_from_its_start) {
  {
    monitor::EventLog events(log, position);
    append(log, "/old/one\0/old/two\0"s);
    take(events);
    events.commit();
  }
  ASSERT_EQ(::rename(log.c_str(), (dir / "rotated").c_str()), 0);  // kept: its inode stays taken
  append(dir / "new", "/new/one\0/new/two\0/new/three\0"s);        // longer than the position
  ASSERT_EQ(::rename((dir / "new").c_str(), log.c_str()), 0);
  monitor::EventLog events(log, position);
  EXPECT_EQ(take(events), (Paths{"/new/one", "/new/two", "/new/three"}));
  events.commit();

  // Same file this time, but 3 bytes long against a committed position of 29; the shortfall tells
  // the reader to start over.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  append(log, "/x\0"s);
  EXPECT_EQ(take(events), Paths{"/x"});
}

TEST_F(EventLogTest, seal_ends_a_path_its_writer_left_unfinished) {
  monitor::EventLog events(log, position);
  append(log, "/a\0/unfini"s);
  // Without the seal the tail would run into the next path and come out as /unfini/next.
  events.seal();
  events.seal();  // once only
  append(log, "/next\0"s);
  EXPECT_EQ(take(events), (Paths{"/a", "/unfini", "/next"}));
}

}  // namespace
