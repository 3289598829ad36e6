// persistence/: the one SQLite database of the agent (this header: the
// connection wrapper, the schema and its migration), the memory store and
// the localization catalogs. Includes platform/ and the core records only.
//
// `Database` is a thin owner of one SQLite connection and of the prepared
// statements cached on it. A connection belongs to one thread at a time:
// callers that share a `Database` between threads serialise its use
// themselves (the stores hand each operation a connection of its own).
// Every connection waits up to five seconds for a locked database; that wait
// and the write-ahead log are the only coordination between writers. Text
// from users is always bound as a parameter; a transaction that writes (and
// above all one that reads first) is a `Transaction` of kind Write, which
// begins with BEGIN IMMEDIATE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorvik/platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvik {

// The schema version that migrate_database brings every file up to.
inline constexpr int LATEST_SCHEMA_VERSION = 12;

// How long a connection waits for a lock held by another writer.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// When a commit waits for the disk.
enum class Durability {
  // A commit is written to the write-ahead log before it returns but synced
  // to the disk only at checkpoints: it survives a crash of the program,
  // while a power cut may lose the last commits (never the file's
  // integrity). Saves one disk flush per commit.
  Normal,
  // Every commit is flushed to the disk before it returns.
  Full,
};

// A failure reported by SQLite. `code()` is SQLite's extended result code
// (SQLITE_BUSY, SQLITE_CORRUPT, ...); the message is SQLite's own text.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code);
  int code() const { return code_; }
  // True for SQLITE_BUSY and SQLITE_LOCKED in all their extended forms.
  bool is_busy() const;
  std::string_view type_name() const override { return "DatabaseError"; }

 private:
  int code_;
};

namespace detail {
struct ConnectionCloser {
  void operator()(sqlite3* handle) const;
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* handle) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
}  // namespace detail

class Database;

// One prepared statement in use. Parameters are bound by their 1-based
// index; text is always bound as a parameter, never spliced into SQL. When
// the object goes, the statement is reset (so it holds no lock or read
// snapshot), its bindings cleared and handed back to its connection's cache;
// the `Database` must outlive it and stay where it is meanwhile. Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);

  // Binds the values to parameters 1, 2, ... in order.
  template <typename... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when the
  // statement has finished. Throws DatabaseError.
  bool step();
  // Runs the statement to its end, ignoring any rows. Throws DatabaseError.
  void run();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string column_name(int column) const;
  int column_count() const;

 private:
  friend class Database;
  Statement(Database* owner, std::string sql, detail::StatementHandle handle);
  void release();

  Database* owner_ = nullptr;  // set for statements taken from the cache
  std::string sql_;
  detail::StatementHandle handle_;
};

// One open connection. Built ready by open(); move-only.
class Database {
 public:
  // Opens (creating when missing) the database file with the five-second
  // busy wait and the given durability. The parent directory must exist.
  // Throws DatabaseError.
  static Database open(const std::filesystem::path& path, Durability durability = Durability::Normal);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that take no parameters. Throws DatabaseError.
  void execute(std::string_view sql);

  // A prepared statement for the SQL, taken from this connection's cache
  // (and prepared on first use). Throws DatabaseError for invalid SQL.
  Statement prepare(std::string_view sql);

  // PRAGMA user_version.
  int user_version();

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // True while a transaction is open on this connection.
  bool in_transaction() const;

  sqlite3* handle() const { return connection_.get(); }

 private:
  friend class Statement;
  explicit Database(sqlite3* connection);
  void give_back(std::string sql, detail::StatementHandle handle);

  std::unique_ptr<sqlite3, detail::ConnectionCloser> connection_;
  std::unordered_map<std::string, detail::StatementHandle> cache_;
};

enum class TransactionKind {
  // Takes the write lock at once (BEGIN IMMEDIATE), waiting through the busy
  // timeout. Every transaction that writes, and above all one that reads
  // before it writes, uses this kind: a deferred transaction that upgrades
  // from reading to writing fails at once with "database is locked" when
  // another connection committed in between, whatever the busy wait.
  Write,
  // A read snapshot (BEGIN DEFERRED) for several consistent reads.
  Read,
};

// An open transaction on one connection. commit() ends it; a transaction
// that goes without commit() is rolled back.
class Transaction {
 public:
  Transaction(Database& database, TransactionKind kind = TransactionKind::Write);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Database& database_;
  bool open_ = true;
};

// Brings the database to LATEST_SCHEMA_VERSION: applies every missing
// version step in order, each step in its own write transaction together
// with its version stamp, and returns the version reached. A file already at
// or above the latest version is left as it is and its own version returned.
// Throws DatabaseError; steps committed before the failure stay applied.
int migrate_database(Database& database);

}  // namespace zorvik
