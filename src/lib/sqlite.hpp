#pragma once

#include "lib/result.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace lib::sqlite {

// A thin owner of SQLite connections and statements; the only place that includes sqlite3.h.
//
// Every operation opens its own connection, does its work and closes it, so many processes may
// write one database at the same time (upload hooks run one process per upload, the web
// server's account among them). Two settings make that safe: a busy timeout, so a writer that
// finds the database locked waits for its turn instead of failing, and, where chosen, the
// write-ahead log, in which readers never block the writer and the writer never blocks readers.
// SQLite gives the -wal and -shm files of a root process the owner of the database file, so a
// database shared with the web server's account stays writable by it.
//
// A connection and its statements belong to one thread at a time. Errors are values:
// "<what> <path>: <SQLite's message>". Nothing here throws.

// How the journal is kept. `keep` leaves whatever the database file says (rollback journal for a
// new one); `wal` switches the file to the write-ahead log, which stays set in the file.
enum class Journal { keep, wal };

// Whether opening may create the file.
enum class Create { yes, no };

struct OpenOptions {
  std::chrono::milliseconds busy_timeout{10000};
  Journal journal = Journal::wal;
  Create create = Create::yes;
};

// A bound value: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class Statement;

// One connection; closed when the object goes.
class Database {
 public:
  // Opens (by default creating) the database file at `path` with `options`.
  static Result<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs `sql`, one or more statements without parameters (schema, pragmas).
  Status execute(std::string_view sql);

  // Prepares the single statement `sql`; its positional parameters are numbered from 1.
  Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `values` to its parameters in order and runs it to its end.
  Status run(std::string_view sql, std::initializer_list<Value> values);

  // The row ID of the last row this connection inserted (0 when none).
  std::int64_t last_insert_rowid() const;

  // Number of rows changed by the last statement of this connection.
  std::int64_t changes() const;

  const std::string& path() const { return m_path; }

  // The connection's last error as "<what> <path>: <message>".
  Error error(std::string_view what) const;

  // Whether the connection's last error was another connection holding the database beyond the
  // busy timeout (busy, locked, or a WAL index in recovery).
  bool busy() const;

 private:
  Database(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
  sqlite3* m_db = nullptr;
  std::string m_path;
};

// A prepared statement of one connection; it must not outlive the connection (the connection may
// move meanwhile).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `value` to the parameter at `index` (from 1). Texts are copied.
  Status bind(int index, const Value& value);
  // Binds `values` to the parameters 1, 2, ... in order.
  Status bind_all(std::initializer_list<Value> values);

  // Runs one step: true when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();
  // Makes the statement ready to run again; the bindings stay.
  Status reset();

  int column_count() const;
  bool column_is_null(int column) const;
  // The column of the current row, from 0; NULL reads as 0 or the empty text.
  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  sqlite3_stmt* m_stmt = nullptr;
  friend class Database;
};

// A write transaction begun at once (BEGIN IMMEDIATE, so it waits for the write lock through the
// busy timeout instead of failing half-way); rolled back when destroyed without commit(). The
// connection must stay in place (not be moved) while the transaction is open.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Database& db) : m_db(&db) {}
  Database* m_db = nullptr;
};

// Runs `statement` to its end inside a write transaction begun at once on `db`, its connection,
// and commits. While SQLite reports the database busy (a crowd of writers outlasting the busy
// timeout), the whole transaction is rolled back and tried again, up to `attempts` times in all,
// so one row from each of many processes lands without loss. The last error otherwise.
Status run_write(Database& db, Statement& statement, int attempts = 5);

// Opens the database file `path`, made with its directory (mode 0755) when missing, and runs
// `schema` on it: the tables a daemon writes, created where they are not yet.
Status create_database(const std::string& path, std::string_view schema);

}  // namespace lib::sqlite
