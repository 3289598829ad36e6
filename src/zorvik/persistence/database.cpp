#include "zorvik/persistence/database.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

[[noreturn]] void throw_error(sqlite3* connection, int code) {
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  const int extended = connection != nullptr ? sqlite3_extended_errcode(connection) : code;
  throw DatabaseError(message != nullptr ? message : "database error", extended);
}

void check(sqlite3* connection, int code) {
  if (code != SQLITE_OK) throw_error(connection, code);
}

// Each step of the schema, in version order: the statements of step N bring
// a file from version N-1 to N. Every statement is idempotent, so a step
// that was cut short is completed on the next start without harm.
const std::vector<std::string_view>& tables_of_version_1() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS conversations (
           id TEXT PRIMARY KEY,
           created_at TEXT NOT NULL,
           title TEXT))",
      R"(CREATE TABLE IF NOT EXISTS messages (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           conversation_id TEXT NOT NULL,
           role TEXT NOT NULL,
           content TEXT NOT NULL,
           created_at TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS memories (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           text TEXT NOT NULL,
           tags TEXT NOT NULL DEFAULT '',
           created_at TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS audit (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           event_type TEXT NOT NULL,
           payload TEXT NOT NULL,
           created_at TEXT NOT NULL))",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_3() {
  static const std::vector<std::string_view> statements{
      "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id, id)",
      "CREATE INDEX IF NOT EXISTS idx_audit_type_created ON audit(event_type, created_at)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_4() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS tasks (
           id TEXT PRIMARY KEY,
           prompt TEXT NOT NULL,
           mode TEXT NOT NULL,
           research_mode INTEGER NOT NULL DEFAULT 0,
           state TEXT NOT NULL,
           created_at TEXT NOT NULL,
           updated_at TEXT NOT NULL,
           started_at TEXT,
           completed_at TEXT,
           conversation_id TEXT,
           result TEXT,
           error TEXT,
           attempt INTEGER NOT NULL DEFAULT 0,
           timeout_seconds REAL NOT NULL,
           max_tool_calls INTEGER NOT NULL,
           tool_calls_used INTEGER NOT NULL DEFAULT 0,
           mutating_tools_used INTEGER NOT NULL DEFAULT 0,
           resumable INTEGER NOT NULL DEFAULT 1))",
      R"(CREATE TABLE IF NOT EXISTS task_events (
           sequence INTEGER PRIMARY KEY AUTOINCREMENT,
           task_id TEXT NOT NULL,
           event_type TEXT NOT NULL,
           payload TEXT NOT NULL,
           created_at TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS task_checkpoints (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           task_id TEXT NOT NULL,
           name TEXT NOT NULL,
           payload TEXT NOT NULL,
           safe_to_resume INTEGER NOT NULL,
           created_at TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS task_dependencies (
           task_id TEXT NOT NULL,
           depends_on TEXT NOT NULL,
           PRIMARY KEY(task_id, depends_on)))",
      "CREATE INDEX IF NOT EXISTS idx_tasks_state_updated ON tasks(state, updated_at)",
      "CREATE INDEX IF NOT EXISTS idx_task_events_task_sequence ON task_events(task_id, sequence)",
      "CREATE INDEX IF NOT EXISTS idx_task_checkpoints_task ON task_checkpoints(task_id, id)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_5() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS conversation_context (
           conversation_id TEXT PRIMARY KEY,
           active_goal TEXT NOT NULL DEFAULT '',
           last_assistant TEXT NOT NULL DEFAULT '',
           continuity_notes TEXT NOT NULL DEFAULT '',
           updated_at TEXT NOT NULL))",
      "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at, id)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_6() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS repository_files (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           repository_id TEXT NOT NULL,
           root TEXT NOT NULL,
           path TEXT NOT NULL,
           content_hash TEXT NOT NULL,
           language TEXT NOT NULL,
           size INTEGER NOT NULL,
           mtime_ns INTEGER NOT NULL,
           token_count INTEGER NOT NULL,
           terms TEXT NOT NULL,
           content TEXT NOT NULL,
           indexed_at TEXT NOT NULL,
           UNIQUE(repository_id, path)))",
      R"(CREATE TABLE IF NOT EXISTS repository_symbols (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           repository_id TEXT NOT NULL,
           file_id INTEGER NOT NULL,
           name TEXT NOT NULL,
           kind TEXT NOT NULL,
           line INTEGER NOT NULL,
           end_line INTEGER NOT NULL,
           signature TEXT NOT NULL DEFAULT ''))",
      R"(CREATE TABLE IF NOT EXISTS repository_edges (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           repository_id TEXT NOT NULL,
           file_id INTEGER NOT NULL,
           source TEXT NOT NULL,
           target TEXT NOT NULL,
           kind TEXT NOT NULL,
           line INTEGER NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS repository_cache (
           cache_key TEXT PRIMARY KEY,
           kind TEXT NOT NULL,
           value_hash TEXT NOT NULL,
           payload TEXT NOT NULL,
           hits INTEGER NOT NULL DEFAULT 0,
           created_at TEXT NOT NULL,
           accessed_at TEXT NOT NULL))",
      "CREATE INDEX IF NOT EXISTS idx_repository_files_repo ON repository_files(repository_id, path)",
      "CREATE INDEX IF NOT EXISTS idx_repository_symbols_repo_name ON repository_symbols(repository_id, name)",
      "CREATE INDEX IF NOT EXISTS idx_repository_edges_repo_target ON repository_edges(repository_id, target)",
      "CREATE INDEX IF NOT EXISTS idx_repository_cache_kind ON repository_cache(kind, accessed_at)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_7() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS team_runs (
           id TEXT PRIMARY KEY,
           objective TEXT NOT NULL,
           state TEXT NOT NULL,
           created_at TEXT NOT NULL,
           updated_at TEXT NOT NULL,
           started_at TEXT,
           completed_at TEXT,
           result TEXT,
           error TEXT,
           wall_seconds REAL NOT NULL DEFAULT 0,
           serial_seconds REAL NOT NULL DEFAULT 0))",
      R"(CREATE TABLE IF NOT EXISTS team_steps (
           run_id TEXT NOT NULL,
           id TEXT NOT NULL,
           role TEXT NOT NULL,
           prompt TEXT NOT NULL,
           dependencies TEXT NOT NULL,
           priority INTEGER NOT NULL,
           max_tool_calls INTEGER NOT NULL,
           timeout_seconds REAL NOT NULL,
           read_files TEXT NOT NULL,
           write_files TEXT NOT NULL,
           state TEXT NOT NULL,
           result TEXT,
           error TEXT,
           started_at TEXT,
           completed_at TEXT,
           duration_seconds REAL NOT NULL DEFAULT 0,
           PRIMARY KEY(run_id, id)))",
      R"(CREATE TABLE IF NOT EXISTS team_events (
           sequence INTEGER PRIMARY KEY AUTOINCREMENT,
           run_id TEXT NOT NULL,
           step_id TEXT,
           event_type TEXT NOT NULL,
           payload TEXT NOT NULL,
           created_at TEXT NOT NULL))",
      "CREATE INDEX IF NOT EXISTS idx_team_runs_state ON team_runs(state, updated_at)",
      "CREATE INDEX IF NOT EXISTS idx_team_steps_run_state ON team_steps(run_id, state)",
      "CREATE INDEX IF NOT EXISTS idx_team_events_run ON team_events(run_id, sequence)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_8() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS model_metrics (
           task_type TEXT NOT NULL,
           provider TEXT NOT NULL,
           model TEXT NOT NULL,
           samples INTEGER NOT NULL DEFAULT 0,
           successes INTEGER NOT NULL DEFAULT 0,
           total_latency_seconds REAL NOT NULL DEFAULT 0,
           total_cost_usd REAL NOT NULL DEFAULT 0,
           quality_samples INTEGER NOT NULL DEFAULT 0,
           total_quality REAL NOT NULL DEFAULT 0,
           updated_at TEXT NOT NULL,
           PRIMARY KEY(task_type, provider, model)))",
      "CREATE INDEX IF NOT EXISTS idx_model_metrics_task ON model_metrics(task_type, samples DESC)",
  };
  return statements;
}

const std::vector<std::string_view>& statements_of_version_9() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS plugin_installs (
           plugin_id TEXT NOT NULL,
           version TEXT NOT NULL,
           publisher TEXT NOT NULL,
           permissions TEXT NOT NULL,
           installed_at TEXT NOT NULL,
           enabled INTEGER NOT NULL DEFAULT 1,
           PRIMARY KEY(plugin_id, version)))",
      R"(CREATE TABLE IF NOT EXISTS organization_members (
           organization_id TEXT NOT NULL,
           user_id TEXT NOT NULL,
           role TEXT NOT NULL,
           created_at TEXT NOT NULL,
           PRIMARY KEY(organization_id, user_id)))",
      R"(CREATE TABLE IF NOT EXISTS organization_policies (
           organization_id TEXT PRIMARY KEY,
           policy TEXT NOT NULL,
           updated_at TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS sync_state (
           device_id TEXT PRIMARY KEY,
           cursor TEXT,
           updated_at TEXT NOT NULL))",
  };
  return statements;
}

// Version 10: approvals that a background task waits for, answered through
// the database from any process.
const std::vector<std::string_view>& statements_of_version_10() {
  static const std::vector<std::string_view> statements{
      R"(CREATE TABLE IF NOT EXISTS task_approvals (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           task_id TEXT NOT NULL,
           tool TEXT NOT NULL,
           arguments TEXT NOT NULL,
           state TEXT NOT NULL DEFAULT 'pending',
           requested_at TEXT NOT NULL,
           answered_at TEXT))",
      "CREATE INDEX IF NOT EXISTS idx_task_approvals_task ON task_approvals(task_id, state)",
  };
  return statements;
}

// Version 12: deleting a changed file's symbols and edges finds them by
// file id instead of scanning the whole table, and each repository keeps one
// state row whose generation grows with every index run that wrote something
// (readers keep derived data keyed by it).
const std::vector<std::string_view>& statements_of_version_12() {
  static const std::vector<std::string_view> statements{
      "CREATE INDEX IF NOT EXISTS idx_repository_symbols_file ON repository_symbols(file_id)",
      "CREATE INDEX IF NOT EXISTS idx_repository_edges_file ON repository_edges(file_id)",
      R"(CREATE TABLE IF NOT EXISTS repository_state (
           repository_id TEXT PRIMARY KEY,
           root TEXT NOT NULL,
           generation INTEGER NOT NULL DEFAULT 0,
           files INTEGER NOT NULL DEFAULT 0,
           characters INTEGER NOT NULL DEFAULT 0,
           updated_at TEXT NOT NULL))",
  };
  return statements;
}

void run_all(Database& database, const std::vector<std::string_view>& statements) {
  for (const auto statement : statements) database.execute(statement);
}

bool has_column(Database& database, std::string_view table, std::string_view column) {
  auto info = database.prepare("SELECT name FROM pragma_table_info(?1)");
  info.bind(1, table);
  while (info.step()) {
    if (info.text(0) == column) return true;
  }
  return false;
}

// Version 2: conversations learn when they last changed; older rows take
// their creation time.
void add_conversation_updated_at(Database& database) {
  if (!has_column(database, "conversations", "updated_at")) {
    database.execute("ALTER TABLE conversations ADD COLUMN updated_at TEXT");
  }
  database.execute("UPDATE conversations SET updated_at = created_at WHERE updated_at IS NULL");
}

// Version 11: a message keeps what the program knows about it (which model
// on which server answered, whether the answer was stopped) as JSON.
void add_message_metadata(Database& database) {
  if (!has_column(database, "messages", "metadata")) {
    database.execute("ALTER TABLE messages ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}'");
  }
}

void apply_step(Database& database, int version) {
  switch (version) {
    case 1: return run_all(database, tables_of_version_1());
    case 2: return add_conversation_updated_at(database);
    case 3: return run_all(database, statements_of_version_3());
    case 4: return run_all(database, statements_of_version_4());
    case 5: return run_all(database, statements_of_version_5());
    case 6: return run_all(database, statements_of_version_6());
    case 7: return run_all(database, statements_of_version_7());
    case 8: return run_all(database, statements_of_version_8());
    case 9: return run_all(database, statements_of_version_9());
    case 10: return run_all(database, statements_of_version_10());
    case 11: return add_message_metadata(database);
    case 12: return run_all(database, statements_of_version_12());
    default: return;
  }
}

}  // namespace

DatabaseError::DatabaseError(const std::string& message, int code)
    : Error(message, (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED ? ErrorKind::Unavailable
                                                                                     : ErrorKind::Other),
      code_(code) {}

bool DatabaseError::is_busy() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }

namespace detail {
void ConnectionCloser::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
void StatementFinalizer::operator()(sqlite3_stmt* handle) const { sqlite3_finalize(handle); }
}  // namespace detail

// ---- Statement ----

Statement::Statement(Database* owner, std::string sql, detail::StatementHandle handle)
    : owner_(owner), sql_(std::move(sql)), handle_(std::move(handle)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    sql_ = std::move(other.sql_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!handle_) return;
  sqlite3_reset(handle_.get());
  sqlite3_clear_bindings(handle_.get());
  if (owner_ != nullptr) owner_->give_back(std::move(sql_), std::move(handle_));
  handle_.reset();
}

Statement& Statement::bind(int index, std::string_view value) {
  // A null pointer would bind NULL; empty text must stay text.
  const char* data = value.data() != nullptr ? value.data() : "";
  check(sqlite3_db_handle(handle_.get()),
        sqlite3_bind_text64(handle_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_db_handle(handle_.get()), sqlite3_bind_int64(handle_.get(), index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_db_handle(handle_.get()), sqlite3_bind_double(handle_.get(), index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_db_handle(handle_.get()), sqlite3_bind_null(handle_.get(), index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  return bind(index, nullptr);
}

bool Statement::step() {
  const int code = sqlite3_step(handle_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  sqlite3* connection = sqlite3_db_handle(handle_.get());
  // Reset before reporting so the statement holds no lock or snapshot.
  sqlite3_reset(handle_.get());
  throw_error(connection, code);
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_.get(), column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(handle_.get(), column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(handle_.get(), column); }

double Statement::real(int column) const { return sqlite3_column_double(handle_.get(), column); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(handle_.get(), column);
  return name != nullptr ? name : "";
}

int Statement::column_count() const { return sqlite3_column_count(handle_.get()); }

// ---- Database ----

Database::Database(sqlite3* connection) : connection_(connection) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

Database::~Database() {
  // Statements are finalized before the connection closes.
  cache_.clear();
}

Database Database::open(const std::filesystem::path& path, Durability durability) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.string().c_str(), &raw, flags, nullptr);
  Database database(raw);
  if (code != SQLITE_OK) throw_error(raw, code);
  sqlite3_extended_result_codes(raw, 1);
  check(raw, sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS));
  database.execute(durability == Durability::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  return database;
}

void Database::execute(std::string_view sql) {
  const std::string text(sql);
  check(handle(), sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, nullptr));
}

Statement Database::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto found = cache_.find(key); found != cache_.end()) {
    detail::StatementHandle handle = std::move(found->second);
    cache_.erase(found);
    return Statement(this, std::move(key), std::move(handle));
  }
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v3(handle(), key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  detail::StatementHandle handle(raw);
  if (code != SQLITE_OK) throw_error(this->handle(), code);
  return Statement(this, std::move(key), std::move(handle));
}

void Database::give_back(std::string sql, detail::StatementHandle handle) {
  // A statement in use twice at once was prepared twice; one copy is enough.
  cache_.try_emplace(std::move(sql), std::move(handle));
}

int Database::user_version() {
  auto statement = prepare("PRAGMA user_version");
  statement.step();
  return static_cast<int>(statement.integer(0));
}

std::int64_t Database::changes() const { return sqlite3_changes64(handle()); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

// ---- Transaction ----

Transaction::Transaction(Database& database, TransactionKind kind) : database_(database) {
  database_.execute(kind == TransactionKind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!open_) return;
  // A failed statement may already have ended the transaction.
  if (database_.in_transaction()) sqlite3_exec(database_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  database_.execute("COMMIT");
  open_ = false;
}

// ---- Migration ----

int migrate_database(Database& database) {
  for (;;) {
    // The version is read inside the write transaction, so two processes
    // starting together never apply the same step twice.
    Transaction transaction(database, TransactionKind::Write);
    const int current = database.user_version();
    if (current >= LATEST_SCHEMA_VERSION) {
      transaction.commit();
      return current;
    }
    const int next = current < 0 ? 1 : current + 1;
    apply_step(database, next);
    database.execute("PRAGMA user_version = " + std::to_string(next));
    transaction.commit();
  }
}

}  // namespace zorvik
