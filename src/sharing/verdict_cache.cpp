#include "sharing/verdict_cache.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/safe_path.hpp"
#include "lib/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace sharing {

namespace {

using lib::sqlite::Database;

constexpr std::string_view k_schema_version = "2";

// The cache's tables; the database holds these objects and nothing else.
constexpr std::string_view k_schema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE verdicts(key TEXT PRIMARY KEY, used INTEGER NOT NULL);\n"
    "CREATE INDEX verdicts_used ON verdicts(used);\n"
    "CREATE TABLE contents(device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT "
    "NULL, ctime INTEGER NOT NULL, mtime INTEGER NOT NULL, digest TEXT NOT NULL, added INTEGER "
    "NOT NULL, PRIMARY KEY(device, inode));\n"
    "CREATE INDEX contents_added ON contents(added);\n";

// The schema's objects as sqlite_master lists them, in name order: "type name table sql".
constexpr std::array<std::string_view, 8> k_objects = {
    "table contents contents CREATE TABLE contents(device INTEGER NOT NULL, inode INTEGER NOT "
    "NULL, size INTEGER NOT NULL, ctime INTEGER NOT NULL, mtime INTEGER NOT NULL, digest TEXT NOT "
    "NULL, added INTEGER NOT NULL, PRIMARY KEY(device, inode))",
    "index contents_added contents CREATE INDEX contents_added ON contents(added)",
    "table meta meta CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "index sqlite_autoindex_contents_1 contents ",
    "index sqlite_autoindex_meta_1 meta ",
    "index sqlite_autoindex_verdicts_1 verdicts ",
    "table verdicts verdicts CREATE TABLE verdicts(key TEXT PRIMARY KEY, used INTEGER NOT NULL)",
    "index verdicts_used verdicts CREATE INDEX verdicts_used ON verdicts(used)",
};

// The database file and the files SQLite keeps beside it.
constexpr std::array<std::string_view, 4> k_suffixes = {"", "-wal", "-shm", "-journal"};

// Whether `st` is a file or directory of the effective user that nobody else may write.
bool owned_alone(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The cache's directory at `path`, made 0700 when missing, opened without following a link, and
// refused unless it is the effective user's alone.
lib::Result<lib::Fd> open_directory(const std::string& path) {
  const std::string above = path.substr(0, path.find_last_of('/'));
  if (!above.empty() && lib::FileNotExists(above)) {
    TRY(lib::make_directories(above, 0755));
  }
  lib::safe_path::Parent parent = lib::safe_path::open_parent(path);
  if (!parent) {
    return lib::Error(parent.dir.error);
  }
  if (::mkdirat(parent.dir.fd.get(), parent.name.c_str(), 0700) != 0 && errno != EEXIST) {
    return lib::errno_error("mkdir " + path, errno);
  }
  lib::Fd dir(::openat(parent.dir.fd.get(), parent.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return lib::Error(path + ": a symbolic link or not a directory, refused");
    }
    return lib::errno_error("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return lib::errno_error("stat " + path, errno);
  }
  if (!owned_alone(st)) {
    return lib::Error(path + ": not a directory that only its owner writes, refused");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return lib::errno_error("chmod " + path, errno);
  }
  return dir;
}

// Refuses the database file `name` in `dir` or a file of SQLite's beside it that is a link, not
// a regular file, or not the effective user's alone; makes the database file (0600) when missing.
lib::Status check_files(int dir, const std::string& directory, const std::string& name) {
  for (const std::string_view suffix : k_suffixes) {
    const std::string file = name + std::string(suffix);
    const std::string path = directory + "/" + file;
    struct stat st {};
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return lib::errno_error("stat " + path, errno);
    }
    if (!S_ISREG(st.st_mode) || !owned_alone(st)) {
      return lib::Error(path + ": not a regular file that only its owner writes, refused");
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmodat(dir, file.c_str(), 0600, 0) != 0) {
      return lib::errno_error("chmod " + path, errno);
    }
  }
  lib::Fd created(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created && errno != EEXIST) {
    return lib::errno_error("create " + directory + "/" + name, errno);
  }
  return lib::Status::ok();
}

// Removes the database file `name` in `dir` and SQLite's files beside it.
lib::Status remove_files(int dir, const std::string& directory, const std::string& name) {
  for (const std::string_view suffix : k_suffixes) {
    const std::string file = name + std::string(suffix);
    if (::unlinkat(dir, file.c_str(), 0) != 0 && errno != ENOENT) {
      return lib::errno_error("remove " + directory + "/" + file, errno);
    }
  }
  return lib::Status::ok();
}

// The text of the single-column query `sql` with `values` bound, or empty when it has no row.
lib::Result<std::string> query_text(Database& db, std::string_view sql,
                                    std::initializer_list<lib::sqlite::Value> values) {
  auto statement = db.prepare(sql);
  TRY(statement);
  TRY(statement->bind_all(values));
  auto row = statement->step();
  TRY(row);
  return *row ? statement->column_text(0) : std::string();
}

// Whether `db` is a whole database with exactly the cache's schema, made now when it is empty,
// and then holds `digest`: a different one stored before empties the cache. One write
// transaction, so caches opened at the same time are checked one after the other. `busy` tells
// whether a failure was another connection holding the database, which leaves it as it is.
class CacheCheck {
 public:
  explicit CacheCheck(Database& db) : m_db(db) {}

  lib::Status run(const std::string& digest) {
    auto transaction = lib::sqlite::Transaction::begin(m_db);
    TRY(sql(transaction));
    TRY(check_integrity());
    TRY(check_schema());
    TRY(adopt(digest));
    return sql(transaction->commit());
  }

  bool busy() const { return m_busy; }

 private:
  // `result` of an SQLite call, noting at once whether it failed on a busy database.
  template <typename T>
  const T& sql(const T& result) {
    if (!result) {
      m_busy = m_db.busy();
    }
    return result;
  }
  lib::Status sql(lib::Status&& result) {
    if (!result) {
      m_busy = m_db.busy();
    }
    return std::move(result);
  }

  lib::Result<std::string> text(std::string_view query) {
    auto value = query_text(m_db, query, {});
    sql(value);
    return value;
  }

  lib::Status check_integrity() {
    auto integrity = m_db.prepare("PRAGMA quick_check");
    TRY(sql(integrity));
    for (;;) {
      auto row = integrity->step();
      TRY(sql(row));
      if (!*row) {
        return lib::Status::ok();
      }
      if (integrity->column_text(0) != "ok") {
        return lib::Error("damaged: " + integrity->column_text(0));
      }
    }
  }

  lib::Status check_schema() {
    auto objects = m_db.prepare(
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
    TRY(sql(objects));
    std::vector<std::string> found;
    for (;;) {
      auto row = objects->step();
      TRY(sql(row));
      if (!*row) {
        break;
      }
      found.push_back(objects->column_text(0) + " " + objects->column_text(1) + " " +
                      objects->column_text(2) + " " + objects->column_text(3));
    }
    if (found.empty()) {
      TRY(sql(m_db.execute(k_schema)));
      return sql(m_db.run("INSERT INTO meta(name, value) VALUES('schema', ?1), ('clock', '0')",
                          {k_schema_version}));
    }
    if (!std::equal(found.begin(), found.end(), k_objects.begin(), k_objects.end())) {
      return lib::Error("not the schema of a verdict cache");
    }
    auto version = text("SELECT value FROM meta WHERE name = 'schema'");
    TRY(version);
    if (*version != k_schema_version) {
      return lib::Error("schema version \"" + *version + "\" is not " +
                        std::string(k_schema_version));
    }
    return lib::Status::ok();
  }

  lib::Status adopt(const std::string& digest) {
    auto stored = text("SELECT value FROM meta WHERE name = 'digest'");
    TRY(stored);
    if (*stored == digest) {
      return lib::Status::ok();
    }
    TRY(sql(m_db.execute("DELETE FROM verdicts; DELETE FROM contents")));
    TRY(
        sql(m_db.run("INSERT INTO meta(name, value) VALUES('digest', ?1) "
                     "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                     {digest})));
    if (!stored->empty()) {
      LOG_INFO(
          "The signatures or the program changed since the last scan: every file is "
          "scanned again");
    }
    return lib::Status::ok();
  }

  Database& m_db;
  bool m_busy = false;
};

lib::Result<std::unique_ptr<Database>> connect(const std::string& path) {
  auto db = Database::open(path);
  TRY(db);
  return std::make_unique<Database>(std::move(*db));
}

// Reads 32 hexadecimal digits into two numbers.
bool parse_fingerprint(std::string_view text, std::uint64_t& high, std::uint64_t& low) {
  if (text.size() != 32) {
    return false;
  }
  const auto half = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  return half(text.substr(0, 16), high) && half(text.substr(16), low);
}

std::string fingerprint_text(std::string_view key) {
  return lib::sha256_hex(key).substr(0, 32);
}

// The number that the query `sql` counts.
lib::Result<std::int64_t> count_of(Database& db, std::string_view sql) {
  auto count = query_text(db, sql, {});
  TRY(count);
  std::int64_t value = 0;
  std::from_chars(count->data(), count->data() + count->size(), value);
  return value;
}

// Stores the contents hashed in this run, stamped `now`, and drops the oldest beyond the bound:
// a file unchanged for long keeps its first stamp, so that no row is written again for it each
// night, and is hashed again once it is dropped.
lib::Status record_contents(Database& db, const VerdictCache::Hashed& hashed, std::int64_t now,
                            std::int64_t max_entries) {
  auto upsert = db.prepare(
      "INSERT INTO contents(device, inode, size, ctime, mtime, digest, added) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(device, inode) DO UPDATE SET "
      "size = excluded.size, ctime = excluded.ctime, mtime = excluded.mtime, "
      "digest = excluded.digest, added = excluded.added");
  TRY(upsert);
  for (const auto& [identity, digest] : hashed) {
    TRY(upsert->bind_all({static_cast<std::int64_t>(identity.device),
                          static_cast<std::int64_t>(identity.inode), identity.size,
                          identity.ctime_ns, identity.mtime_ns, std::string_view(digest), now}));
    TRY(upsert->run());
    TRY(upsert->reset());
  }
  auto held = count_of(db, "SELECT count(*) FROM contents");
  TRY(held);
  if (*held > max_entries) {
    return db.run(
        "DELETE FROM contents WHERE rowid IN "
        "(SELECT rowid FROM contents ORDER BY added, rowid LIMIT ?1)",
        {*held - max_entries});
  }
  return lib::Status::ok();
}

}  // namespace

VerdictCache::VerdictCache(std::unique_ptr<Database> db, std::string digest,
                           std::int64_t max_entries)
    : m_db(std::move(db)), m_digest(std::move(digest)), m_max_entries(max_entries) {}

VerdictCache::VerdictCache(VerdictCache&& other) noexcept = default;
VerdictCache& VerdictCache::operator=(VerdictCache&& other) noexcept = default;
VerdictCache::~VerdictCache() = default;

lib::Result<VerdictCache> VerdictCache::open(const std::string& path, const std::string& digest,
                                             std::int64_t max_entries) {
  if (max_entries <= 0 || digest.empty()) {
    return lib::Error("verdict cache " + path + ": no digest or no room for an entry");
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return lib::Error("verdict cache " + path + ": not an absolute file name");
  }
  const std::string directory = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  auto dir = open_directory(directory);
  TRY(dir);
  TRY(check_files(dir->get(), directory, name));

  // A database that is not a cache as this program writes it is never read: it is made anew.
  auto db = connect(path);
  TRY(db);
  CacheCheck check(**db);
  lib::Status valid = check.run(digest);
  if (!valid) {
    if (check.busy()) {
      return valid.error();
    }
    LOG_WARN("The verdict cache ", path, " was not a valid cache (", valid.error().message(),
             "): it was rebuilt");
    db->reset();
    TRY(remove_files(dir->get(), directory, name));
    TRY(check_files(dir->get(), directory, name));
    db = connect(path);
    TRY(db);
    TRY(CacheCheck(**db).run(digest));
  }

  VerdictCache cache(std::move(*db), digest, max_entries);
  TRY(cache.load());
  return cache;
}

FileIdentity FileIdentity::of(const struct stat& st) {
  const auto nanoseconds = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_ctim), nanoseconds(st.st_mtim)};
}

lib::Status VerdictCache::load() {
  auto contents = m_db->prepare("SELECT device, inode, size, ctime, mtime, digest FROM contents");
  TRY(contents);
  for (;;) {
    auto row = contents->step();
    TRY(row);
    if (!*row) {
      break;
    }
    Content content;
    content.identity = {static_cast<std::uint64_t>(contents->column_int(0)),
                        static_cast<std::uint64_t>(contents->column_int(1)),
                        contents->column_int(2), contents->column_int(3), contents->column_int(4)};
    content.digest = contents->column_text(5);
    const auto place = std::pair(content.identity.device, content.identity.inode);
    m_contents.insert_or_assign(place, std::move(content));
  }
  auto keys = m_db->prepare("SELECT key FROM verdicts");
  TRY(keys);
  for (;;) {
    auto row = keys->step();
    TRY(row);
    if (!*row) {
      return lib::Status::ok();
    }
    Fingerprint f;
    if (parse_fingerprint(keys->column_text(0), f.high, f.low)) {
      m_keys.insert(f);
    }
  }
}

VerdictCache::Fingerprint VerdictCache::fingerprint(std::string_view key) {
  Fingerprint f;
  parse_fingerprint(fingerprint_text(key), f.high, f.low);
  return f;
}

bool VerdictCache::clean(std::string_view key) const {
  return m_keys.contains(fingerprint(key));
}

std::optional<std::string> VerdictCache::content_digest(const FileIdentity& identity) const {
  auto found = m_contents.find(std::pair(identity.device, identity.inode));
  if (found == m_contents.end() || found->second.identity != identity) {
    return std::nullopt;
  }
  return found->second.digest;
}

std::int64_t VerdictCache::size() const {
  return static_cast<std::int64_t>(m_keys.size());
}

lib::Status VerdictCache::record(const std::vector<std::string>& judged,
                                 const std::vector<std::string>& used, const Hashed& hashed) {
  if (!m_db) {
    return lib::Error("the verdict cache is not open");
  }
  Database& db = *m_db;
  auto transaction = lib::sqlite::Transaction::begin(db);
  TRY(transaction);

  // A later run with other signatures took the cache over: these verdicts are not its.
  auto stored = query_text(db, "SELECT value FROM meta WHERE name = 'digest'", {});
  TRY(stored);
  if (*stored != m_digest) {
    return lib::Error("verdict cache " + db.path() +
                      ": another scan stored other signatures meanwhile; this scan's verdicts "
                      "are not kept");
  }

  // Each record is one tick of the cache's clock; what it stores or uses is stamped with it.
  auto tick = query_text(db,
                         "UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE name = 'clock' "
                         "RETURNING value",
                         {});
  TRY(tick);
  std::int64_t now = 0;
  std::from_chars(tick->data(), tick->data() + tick->size(), now);

  auto upsert = db.prepare(
      "INSERT INTO verdicts(key, used) VALUES(?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET used = excluded.used");
  TRY(upsert);
  std::vector<Fingerprint> added;
  added.reserve(judged.size());
  for (const auto* keys : {&judged, &used}) {
    for (const std::string& key : *keys) {
      const std::string text = fingerprint_text(key);
      TRY(upsert->bind_all({std::string_view(text), now}));
      TRY(upsert->run());
      TRY(upsert->reset());
      Fingerprint f;
      if (keys == &judged && parse_fingerprint(text, f.high, f.low)) {
        added.push_back(f);
      }
    }
  }

  // The least recently used beyond the bound go, the oldest rows first among equals.
  auto held = count_of(db, "SELECT count(*) FROM verdicts");
  TRY(held);
  std::vector<Fingerprint> dropped;
  if (*held > m_max_entries) {
    auto trim = db.prepare(
        "DELETE FROM verdicts WHERE rowid IN "
        "(SELECT rowid FROM verdicts ORDER BY used, rowid LIMIT ?1) RETURNING key");
    TRY(trim);
    TRY(trim->bind(1, *held - m_max_entries));
    for (;;) {
      auto row = trim->step();
      TRY(row);
      if (!*row) {
        break;
      }
      Fingerprint f;
      if (parse_fingerprint(trim->column_text(0), f.high, f.low)) {
        dropped.push_back(f);
      }
    }
  }
  TRY(record_contents(db, hashed, now, m_max_entries));
  TRY(transaction->commit());

  m_keys.insert(added.begin(), added.end());
  for (const Fingerprint& f : dropped) {
    m_keys.erase(f);
  }
  return lib::Status::ok();
}

}  // namespace sharing
