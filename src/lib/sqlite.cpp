#include "lib/sqlite.hpp"

#include <sqlite3.h>

#include "lib/files.hpp"

#include <filesystem>
#include <tuple>
#include <utility>

namespace lib::sqlite {

namespace {

Error open_error(sqlite3* db, const std::string& path) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return Error("open " + path + ": " + message);
}

// The error of the connection behind `stmt`, named after its database file.
Error statement_error(sqlite3_stmt* stmt, std::string_view what) {
  sqlite3* db = sqlite3_db_handle(stmt);
  const char* path = sqlite3_db_filename(db, "main");
  return Error(std::string(what) + " " + (path != nullptr ? path : "") + ": " + sqlite3_errmsg(db));
}

}  // namespace

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create == Create::yes) {
    flags |= SQLITE_OPEN_CREATE;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw, path);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    return open_error(raw, path);
  }
  sqlite3_extended_result_codes(raw, 1);
  // The databases of the upload hooks belong to accounts that root's processes do not trust (the
  // web server's): whatever such an account planted in the schema must never run in them. The
  // program uses no trigger and no view, so both are off; the defensive mode refuses writes to
  // the schema itself, and an untrusted schema may call no function with side effects.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
#ifdef SQLITE_DBCONFIG_ENABLE_VIEW
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
#endif
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  if (options.journal == Journal::wal) {
    // A database on a file system without shared memory stays in its old mode: not an error.
    std::ignore = db.execute("PRAGMA journal_mode=WAL");
  }
  return db;
}

Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_path(std::move(other.m_path)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(m_db);
    m_db = std::exchange(other.m_db, nullptr);
    m_path = std::move(other.m_path);
  }
  return *this;
}

Database::~Database() {
  sqlite3_close_v2(m_db);
}

Error Database::error(std::string_view what) const {
  return Error(std::string(what) + " " + m_path + ": " + sqlite3_errmsg(m_db));
}

bool Database::busy() const {
  switch (sqlite3_errcode(m_db)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:  // a WAL index that stayed locked through every retry of SQLite's own
      return true;
    default:
      return false;
  }
}

Status Database::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error("execute " + m_path + ": " + (message != nullptr ? message : "unknown error"));
    sqlite3_free(message);
    return error;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error("prepare");
  }
  return Statement(stmt);
}

Status Database::run(std::string_view sql, std::initializer_list<Value> values) {
  auto statement = prepare(sql);
  TRY(statement);
  TRY(statement->bind_all(values));
  return statement->run();
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(m_db);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(m_db);
}

Statement::Statement(Statement&& other) noexcept : m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(m_stmt);
    m_stmt = std::exchange(other.m_stmt, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(m_stmt);
}

Status Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(m_stmt, index, *number);
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    rc = sqlite3_bind_text64(m_stmt, index, text->data(), text->size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  } else {
    rc = sqlite3_bind_null(m_stmt, index);
  }
  if (rc != SQLITE_OK) {
    return statement_error(m_stmt, "bind");
  }
  return {};
}

Status Statement::bind_all(std::initializer_list<Value> values) {
  int index = 1;
  for (const Value& value : values) {
    TRY(bind(index++, value));
  }
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(m_stmt)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return statement_error(m_stmt, "step");
  }
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    TRY(row);
    if (!*row) {
      return {};
    }
  }
}

Status Statement::reset() {
  if (sqlite3_reset(m_stmt) != SQLITE_OK) {
    return statement_error(m_stmt, "reset");
  }
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(m_stmt);
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(m_stmt, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(m_stmt, column);
  if (text == nullptr) {
    return {};
  }
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))};
}

Result<Transaction> Transaction::begin(Database& db) {
  TRY(db.execute("BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Transaction::~Transaction() {
  if (m_db != nullptr) {
    std::ignore = m_db->execute("ROLLBACK");  // Nothing more can be done on failure.
  }
}

Status Transaction::commit() {
  Database* db = std::exchange(m_db, nullptr);
  if (db == nullptr) {
    return Error("commit: no transaction");
  }
  if (Status status = db->execute("COMMIT"); !status) {
    std::ignore = db->execute("ROLLBACK");  // The commit's own error is the one reported.
    return status;
  }
  return {};
}

namespace {

// One try of run_write; `busy` tells whether a failure was the database being busy.
Status write_once(Database& db, Statement& statement, bool& busy) {
  auto transaction = Transaction::begin(db);
  if (!transaction) {
    busy = db.busy();
    return transaction.error();
  }
  Status ran = statement.run();
  if (!ran) {
    busy = db.busy();
    std::ignore = statement.reset();  // repeats the step's error; the step's is reported
    return ran;
  }
  std::ignore = statement.reset();  // a finished statement resets without error
  Status committed = transaction->commit();
  busy = !committed && db.busy();
  return committed;
}

}  // namespace

Status run_write(Database& db, Statement& statement, int attempts) {
  Status status;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    bool busy = false;
    status = write_once(db, statement, busy);
    if (status || !busy) {
      return status;
    }
  }
  return status;
}

Status create_database(const std::string& path, std::string_view schema) {
  // Opening reports the failure that matters when the directory cannot be made.
  std::ignore = make_directories(std::filesystem::path(path).parent_path().string(), 0755);
  auto db = Database::open(path);
  if (!db) {
    return db.error();
  }
  return db->execute(schema);
}

}  // namespace lib::sqlite
