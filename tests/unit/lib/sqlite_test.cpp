/*
 * Exercises the SQLite wrapper against real database files in a scratch directory. Database::open
 * gives a connection, prepare gives a statement that is bound, stepped and read by column, and run
 * does the binding and stepping in one call. Later tests put several connections on one file, from
 * forked processes or from a second thread, to check locking and retries. The last one checks that
 * triggers and views stored in a file have no effect.
 */
#include "lib/sqlite.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using lib::sqlite::Database;

// Dereferences the result even after a failed expectation, so it suits only paths that are
// expected to open.
Database must_open(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

// The table name is pasted into the SQL, because a parameter can stand for a value but not for a
// name.
std::int64_t count_rows(Database& db, const std::string& table) {
  auto count = db.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(count);
  EXPECT_TRUE(*count->step());
  return count->column_int(0);
}

TEST(Sqlite, BoundValuesRoundTripUnchanged) {
  test::ScratchDir dir;
  Database db = must_open(dir / "t.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c TEXT)"));
  // The length keeps what follows the embedded NUL: 21 characters of text, the NUL, the 0xff byte
  // and the literal's own terminator make 24.
  const std::string hostile = std::string("x'); DROP TABLE t; --\0\xff", 24);
  ASSERT_TRUE(
      db.run("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {hostile, std::int64_t{-7}, nullptr}));
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT a, b, c FROM t WHERE b = ?");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bind_all({std::int64_t{-7}}));
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->column_text(0), hostile);
  EXPECT_EQ(select->column_int(1), -7);
  EXPECT_TRUE(select->column_is_null(2));
  // NULL also reads as empty text, so column_is_null is what tells the two apart.
  EXPECT_EQ(select->column_text(2), "");
  EXPECT_FALSE(*select->step());

  ASSERT_TRUE(select->reset());
  // reset rewinds the statement without clearing its parameter, so the same row matches again.
  EXPECT_TRUE(*select->step());  // the bindings stay
}

TEST(Sqlite, ErrorsNameTheDatabaseAndTheCause) {
  test::ScratchDir dir;
  const struct {
    // The first path lies in a directory that does not exist, so permission to create the file
    // does not help; the second could be created but the option forbids it.
    std::string path;
    lib::sqlite::Create create;
  } bad_opens[] = {{dir / "missing/t.db", lib::sqlite::Create::yes},
                   {dir / "absent.db", lib::sqlite::Create::no}};
  for (const auto& c : bad_opens) {
    SCOPED_TRACE(c.path);
    auto db = Database::open(c.path, {.create = c.create});
    ASSERT_FALSE(db);
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(db.error().message().rfind("open " + c.path + ": ", 0), 0u);
  }

  Database db = must_open(dir / "t.db");
  auto prepared = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().message().find("no such table: nowhere"), std::string::npos);
  EXPECT_NE(prepared.error().message().find(dir / "t.db"), std::string::npos);
  EXPECT_FALSE(db.execute("NOT SQL"));
  ASSERT_TRUE(db.execute("CREATE TABLE u (v TEXT NOT NULL)"));
  auto step = db.run("INSERT INTO u VALUES (?)", {nullptr});
  ASSERT_FALSE(step);
  EXPECT_NE(step.error().message().find("NOT NULL"), std::string::npos);
}

TEST(Sqlite, TransactionCommitsOrRollsBack) {
  test::ScratchDir dir;
  Database db = must_open(dir / "t.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (v INTEGER)"));
  {
    // Leaving the scope without commit destroys the transaction, which rolls the insert back.
    auto dropped = lib::sqlite::Transaction::begin(db);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?)", {std::int64_t{1}}));
  }
  EXPECT_EQ(count_rows(db, "t"), 0);
  auto kept = lib::sqlite::Transaction::begin(db);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?)", {std::int64_t{2}}));
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(count_rows(db, "t"), 1);
}

// Many processes writing one database at once, each through its own connection as the upload
// hooks do: the busy timeout makes every writer wait its turn, so no row is lost.
TEST(Sqlite, ParallelWritersLoseNoRow) {
  test::ScratchDir dir;
  const std::string path = dir / "t.db";
  {
    // The table is made and the connection closed before the forks, as an SQLite connection must
    // not be carried into a child process.
    Database db = must_open(path);
    ASSERT_TRUE(db.execute("CREATE TABLE t (writer INTEGER, n INTEGER)"));
  }
  constexpr int k_writers = 8;
  constexpr int k_rows = 50;
  std::vector<pid_t> children;
  for (int writer = 0; writer < k_writers; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int n = 0; n < k_rows; ++n) {
        // Each row uses a new connection, so opening the database is under contention as well as
        // writing to it.
        auto db = Database::open(path);
        failures += (!db || !db->run("INSERT INTO t VALUES (?, ?)",
                                     {std::int64_t{writer}, std::int64_t{n}}))
                        ? 1
                        : 0;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child exits with 0 only if all its inserts succeeded; a child killed by a signal fails
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 8 writers with 50 rows each must leave 400 rows.
  Database db = must_open(path);
  EXPECT_EQ(count_rows(db, "t"), k_writers * k_rows);
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  // Nothing in this test sets the journal mode, so WAL must come from opening through the wrapper.
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

// A writer that outlasts the busy timeout: run_write rolls back and begins again, so the row
// lands once the other writer is done; with a single attempt it is refused, and nothing is half
// written.
TEST(Sqlite, RunWriteTriesAgainWhileTheDatabaseIsBusy) {
  test::ScratchDir dir;
  const std::string path = dir / "t.db";
  Database holder = must_open(path);
  ASSERT_TRUE(holder.execute("CREATE TABLE t (n INTEGER)"));
  // The holder writes nothing in this transaction, yet the waiter is refused below, so begin
  // itself must take the write lock.
  auto held = lib::sqlite::Transaction::begin(holder);
  ASSERT_TRUE(held);

  // The timeout of 20 ms is far shorter than the 150 ms the lock is held later, so one attempt
  // cannot outlast it.
  auto waiter = Database::open(path, {.busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(waiter);
  auto insert = waiter->prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert);
  EXPECT_FALSE(lib::sqlite::run_write(*waiter, *insert, 1));

  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(held->commit());
  });
  // 100 attempts that each wait up to 20 ms allow about 2 seconds, well beyond the 150 ms until
  // the commit.
  const lib::Status written = lib::sqlite::run_write(*waiter, *insert, 100);
  // Joined before the assertion, because returning early with a joinable thread would end the
  // whole program.
  release.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(count_rows(*waiter, "t"), 1);
}

// A database another account can write may hold a trigger of its own making, which would run
// inside whatever process writes the table next: root's hook, say. It never runs here.
TEST(Sqlite, TriggersAndViewsPlantedInTheSchemaNeverRun) {
  test::ScratchDir dir;
  Database db = must_open(dir / "t.db");
  ASSERT_TRUE(db.execute("CREATE TABLE logs (id INTEGER PRIMARY KEY, path TEXT)"));
  ASSERT_TRUE(db.execute("CREATE TABLE seen (path TEXT)"));
  // Written as the planting account would write it, with any SQLite.
  (void)db.execute(
      "CREATE TRIGGER erase AFTER INSERT ON logs BEGIN DELETE FROM logs; "
      "INSERT INTO seen VALUES (new.path); END");
  (void)db.execute("CREATE VIEW v AS SELECT * FROM logs");
  // Whether the planting statements succeeded does not matter; what counts is how a newly opened
  // connection behaves.
  Database again = must_open(dir / "t.db");
  ASSERT_TRUE(again.run("INSERT INTO logs (path) VALUES (?)", {std::string_view("/x/shell.php")}));
  // Had the trigger run, it would have emptied logs and put a row in seen, giving 0 and 1 instead
  // of 1 and 0.
  EXPECT_EQ(count_rows(again, "logs"), 1);
  EXPECT_EQ(count_rows(again, "seen"), 0);
  EXPECT_FALSE(again.prepare("SELECT * FROM v"));
}
}  // namespace
