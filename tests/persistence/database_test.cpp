#include "zorvik/persistence/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"

namespace zorvik {
namespace {

// The schema as this test knows it, step by step, written independently of
// the program's own statements: files of every older version are built from
// it, and a file built from all of it is the reference that a migrated file
// must match column for column and index for index.
const std::vector<std::vector<std::string>>& reference_steps() {
  static const std::vector<std::vector<std::string>> steps{
      {},  // version 0: an empty file
      {
          "CREATE TABLE conversations (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, title TEXT)",
          "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL, "
          "role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT NULL)",
          "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
          "tags TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL)",
          "CREATE TABLE audit (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, "
          "payload TEXT NOT NULL, created_at TEXT NOT NULL)",
      },
      {"ALTER TABLE conversations ADD COLUMN updated_at TEXT"},
      {
          "CREATE INDEX idx_messages_conversation ON messages(conversation_id, id)",
          "CREATE INDEX idx_audit_type_created ON audit(event_type, created_at)",
      },
      {
          "CREATE TABLE tasks (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, mode TEXT NOT NULL, "
          "research_mode INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, started_at TEXT, completed_at TEXT, conversation_id TEXT, result TEXT, "
          "error TEXT, attempt INTEGER NOT NULL DEFAULT 0, timeout_seconds REAL NOT NULL, "
          "max_tool_calls INTEGER NOT NULL, tool_calls_used INTEGER NOT NULL DEFAULT 0, "
          "mutating_tools_used INTEGER NOT NULL DEFAULT 0, resumable INTEGER NOT NULL DEFAULT 1)",
          "CREATE TABLE task_events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, "
          "event_type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)",
          "CREATE TABLE task_checkpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, "
          "name TEXT NOT NULL, payload TEXT NOT NULL, safe_to_resume INTEGER NOT NULL, created_at TEXT NOT NULL)",
          "CREATE TABLE task_dependencies (task_id TEXT NOT NULL, depends_on TEXT NOT NULL, "
          "PRIMARY KEY(task_id, depends_on))",
          "CREATE INDEX idx_tasks_state_updated ON tasks(state, updated_at)",
          "CREATE INDEX idx_task_events_task_sequence ON task_events(task_id, sequence)",
          "CREATE INDEX idx_task_checkpoints_task ON task_checkpoints(task_id, id)",
      },
      {
          "CREATE TABLE conversation_context (conversation_id TEXT PRIMARY KEY, "
          "active_goal TEXT NOT NULL DEFAULT '', last_assistant TEXT NOT NULL DEFAULT '', "
          "continuity_notes TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL)",
          "CREATE INDEX idx_memories_created ON memories(created_at, id)",
      },
      {
          "CREATE TABLE repository_files (id INTEGER PRIMARY KEY AUTOINCREMENT, repository_id TEXT NOT NULL, "
          "root TEXT NOT NULL, path TEXT NOT NULL, content_hash TEXT NOT NULL, language TEXT NOT NULL, "
          "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, token_count INTEGER NOT NULL, terms TEXT NOT NULL, "
          "content TEXT NOT NULL, indexed_at TEXT NOT NULL, UNIQUE(repository_id, path))",
          "CREATE TABLE repository_symbols (id INTEGER PRIMARY KEY AUTOINCREMENT, repository_id TEXT NOT NULL, "
          "file_id INTEGER NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, line INTEGER NOT NULL, "
          "end_line INTEGER NOT NULL, signature TEXT NOT NULL DEFAULT '')",
          "CREATE TABLE repository_edges (id INTEGER PRIMARY KEY AUTOINCREMENT, repository_id TEXT NOT NULL, "
          "file_id INTEGER NOT NULL, source TEXT NOT NULL, target TEXT NOT NULL, kind TEXT NOT NULL, "
          "line INTEGER NOT NULL)",
          "CREATE TABLE repository_cache (cache_key TEXT PRIMARY KEY, kind TEXT NOT NULL, "
          "value_hash TEXT NOT NULL, payload TEXT NOT NULL, hits INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, accessed_at TEXT NOT NULL)",
          "CREATE INDEX idx_repository_files_repo ON repository_files(repository_id, path)",
          "CREATE INDEX idx_repository_symbols_repo_name ON repository_symbols(repository_id, name)",
          "CREATE INDEX idx_repository_edges_repo_target ON repository_edges(repository_id, target)",
          "CREATE INDEX idx_repository_cache_kind ON repository_cache(kind, accessed_at)",
      },
      {
          "CREATE TABLE team_runs (id TEXT PRIMARY KEY, objective TEXT NOT NULL, state TEXT NOT NULL, "
          "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, started_at TEXT, completed_at TEXT, result TEXT, "
          "error TEXT, wall_seconds REAL NOT NULL DEFAULT 0, serial_seconds REAL NOT NULL DEFAULT 0)",
          "CREATE TABLE team_steps (run_id TEXT NOT NULL, id TEXT NOT NULL, role TEXT NOT NULL, "
          "prompt TEXT NOT NULL, dependencies TEXT NOT NULL, priority INTEGER NOT NULL, "
          "max_tool_calls INTEGER NOT NULL, timeout_seconds REAL NOT NULL, read_files TEXT NOT NULL, "
          "write_files TEXT NOT NULL, state TEXT NOT NULL, result TEXT, error TEXT, started_at TEXT, "
          "completed_at TEXT, duration_seconds REAL NOT NULL DEFAULT 0, PRIMARY KEY(run_id, id))",
          "CREATE TABLE team_events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, "
          "step_id TEXT, event_type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)",
          "CREATE INDEX idx_team_runs_state ON team_runs(state, updated_at)",
          "CREATE INDEX idx_team_steps_run_state ON team_steps(run_id, state)",
          "CREATE INDEX idx_team_events_run ON team_events(run_id, sequence)",
      },
      {
          "CREATE TABLE model_metrics (task_type TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, "
          "samples INTEGER NOT NULL DEFAULT 0, successes INTEGER NOT NULL DEFAULT 0, "
          "total_latency_seconds REAL NOT NULL DEFAULT 0, total_cost_usd REAL NOT NULL DEFAULT 0, "
          "quality_samples INTEGER NOT NULL DEFAULT 0, total_quality REAL NOT NULL DEFAULT 0, "
          "updated_at TEXT NOT NULL, PRIMARY KEY(task_type, provider, model))",
          "CREATE INDEX idx_model_metrics_task ON model_metrics(task_type, samples DESC)",
      },
      {
          "CREATE TABLE plugin_installs (plugin_id TEXT NOT NULL, version TEXT NOT NULL, publisher TEXT NOT NULL, "
          "permissions TEXT NOT NULL, installed_at TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
          "PRIMARY KEY(plugin_id, version))",
          "CREATE TABLE organization_members (organization_id TEXT NOT NULL, user_id TEXT NOT NULL, "
          "role TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY(organization_id, user_id))",
          "CREATE TABLE organization_policies (organization_id TEXT PRIMARY KEY, policy TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE TABLE sync_state (device_id TEXT PRIMARY KEY, cursor TEXT, updated_at TEXT NOT NULL)",
      },
      {
          "CREATE TABLE task_approvals (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, "
          "tool TEXT NOT NULL, arguments TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', "
          "requested_at TEXT NOT NULL, answered_at TEXT)",
          "CREATE INDEX idx_task_approvals_task ON task_approvals(task_id, state)",
      },
      {"ALTER TABLE messages ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}'"},
      {
          "CREATE INDEX idx_repository_symbols_file ON repository_symbols(file_id)",
          "CREATE INDEX idx_repository_edges_file ON repository_edges(file_id)",
          "CREATE TABLE repository_state (repository_id TEXT PRIMARY KEY, root TEXT NOT NULL, "
          "generation INTEGER NOT NULL DEFAULT 0, files INTEGER NOT NULL DEFAULT 0, "
          "characters INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)",
      },
  };
  return steps;
}

// Rows a file of each version holds before it is migrated: the statements
// of version N run on a file of version N or later.
const std::vector<std::vector<std::string>>& seed_rows() {
  static const std::vector<std::vector<std::string>> rows{
      {},
      {
          "INSERT INTO conversations(id, created_at, title) VALUES "
          "('c1', '2025-01-01T00:00:00+00:00', 'first'), ('c2', '2025-01-02T00:00:00.5+00:00', NULL)",
          "INSERT INTO messages(conversation_id, role, content, created_at) VALUES "
          "('c1', 'user', 'مرحبا', '2025-01-01T00:00:01+00:00'), ('c1', 'assistant', 'hi', "
          "'2025-01-01T00:00:02+00:00')",
          "INSERT INTO memories(text, created_at) VALUES ('note', '2025-01-01T00:00:00+00:00')",
          "INSERT INTO audit(event_type, payload, created_at) VALUES ('tool_call', '{}', '2025-01-01T00:00:00+00:00')",
      },
      {"INSERT INTO conversations(id, created_at, title, updated_at) VALUES "
       "('c3', '2025-01-03T00:00:00+00:00', 't', '2025-02-01T00:00:00+00:00')"},
      {},
      {"INSERT INTO tasks(id, prompt, mode, state, created_at, updated_at, timeout_seconds, max_tool_calls) "
       "VALUES ('t1', 'p', 'auto', 'paused', 'x', 'y', 60, 10)"},
      {"INSERT INTO conversation_context(conversation_id, active_goal, updated_at) VALUES ('c1', 'goal', 'z')"},
      {"INSERT INTO repository_files(repository_id, root, path, content_hash, language, size, mtime_ns, "
       "token_count, terms, content, indexed_at) VALUES ('r', '/r', 'a.py', 'h', 'python', 1, 2, 3, '{}', 'x', 'n')"},
      {"INSERT INTO team_runs(id, objective, state, created_at, updated_at) VALUES ('run', 'o', 'planned', 'a', 'b')"},
      {"INSERT INTO model_metrics(task_type, provider, model, samples, updated_at) "
       "VALUES ('general', 'ollama', 'm', 3, 'u')"},
  };
  return rows;
}

// A file at the given version, built from the reference schema, holding the
// seed rows of every version up to it.
void build_file(const std::filesystem::path& path, int version) {
  auto database = Database::open(path);
  Transaction transaction(database);
  for (int step = 1; step <= version; ++step) {
    for (const auto& statement : reference_steps()[step]) database.execute(statement);
  }
  for (int step = 1; step <= version && step < static_cast<int>(seed_rows().size()); ++step) {
    for (const auto& statement : seed_rows()[step]) database.execute(statement);
  }
  database.execute("PRAGMA user_version = " + std::to_string(version));
  transaction.commit();
}

std::vector<std::string> column_values(Database& database, const std::string& sql) {
  auto rows = database.prepare(sql);
  std::vector<std::string> values;
  while (rows.step()) {
    std::string line;
    for (int column = 0; column < rows.column_count(); ++column) {
      if (column > 0) line += "|";
      line += rows.is_null(column) ? "NULL" : rows.text(column);
    }
    values.push_back(line);
  }
  return values;
}

// Every table with its columns (name, type, not-null, default, key position,
// AUTOINCREMENT) and every index with its origin, uniqueness and key columns
// in order with their direction; SQLite's own tables aside.
std::vector<std::string> describe_schema(Database& database) {
  std::vector<std::string> lines;
  auto tables = column_values(database,
                              "SELECT name, instr(upper(sql), 'AUTOINCREMENT') > 0 FROM sqlite_master "
                              "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  for (const auto& table_line : tables) {
    const std::string table = table_line.substr(0, table_line.find('|'));
    lines.push_back("table " + table_line);
    for (const auto& column : column_values(database, "SELECT name, upper(type), \"notnull\", dflt_value, pk "
                                                      "FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      lines.push_back("  column " + column);
    }
    for (const auto& index : column_values(database, "SELECT name, origin, \"unique\" FROM pragma_index_list('" +
                                                         table + "') ORDER BY origin, name")) {
      const std::string name = index.substr(0, index.find('|'));
      // Automatic indexes carry generated names; keep only their shape.
      std::string shown = name.rfind("sqlite_autoindex_", 0) == 0 ? index.substr(name.size()) : index;
      for (const auto& key : column_values(database, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name +
                                                         "') WHERE key = 1 ORDER BY seqno")) {
        shown += " " + key;
      }
      lines.push_back("  index " + shown);
    }
  }
  return lines;
}

std::vector<std::string> reference_schema(const std::filesystem::path& folder) {
  const auto path = folder / "reference.db";
  build_file(path, LATEST_SCHEMA_VERSION);
  auto database = Database::open(path);
  return describe_schema(database);
}

std::int64_t count(Database& database, const std::string& sql) {
  auto statement = database.prepare(sql);
  statement.step();
  return statement.integer(0);
}

class MigrationTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return home_.path() / name; }
  testing::TempDir home_;
};

TEST_F(MigrationTest, EmptyFileGetsEveryTableColumnAndIndex) {
  auto database = Database::open(file("zorvik.db"));
  EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(database.user_version(), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(count(database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            23);
  EXPECT_EQ(count(database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 17);
  EXPECT_EQ(describe_schema(database), reference_schema(home_.path()));
}

TEST_F(MigrationTest, EveryOlderVersionWithRowsReachesTheLatestSchemaAndKeepsItsRows) {
  const auto reference = reference_schema(home_.path());
  for (int version = 1; version < LATEST_SCHEMA_VERSION; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    const auto path = file("v" + std::to_string(version) + ".db");
    build_file(path, version);
    auto database = Database::open(path);
    std::vector<std::vector<std::string>> before;
    const std::vector<std::string> tables{"messages", "memories", "audit", "tasks", "conversation_context",
                                          "repository_files", "team_runs", "model_metrics"};
    // The columns a file of that version has; later columns are checked below.
    const auto rows_of = [](const std::string& table) {
      const std::string columns = table == "messages" ? "id, conversation_id, role, content, created_at" : "*";
      return "SELECT " + columns + " FROM " + table + " ORDER BY rowid";
    };
    for (const auto& table : tables) {
      before.push_back(database.prepare("SELECT name FROM sqlite_master WHERE name = ?1").bind(1, table).step()
                           ? column_values(database, rows_of(table))
                           : std::vector<std::string>{});
    }

    EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);

    EXPECT_EQ(database.user_version(), LATEST_SCHEMA_VERSION);
    EXPECT_EQ(describe_schema(database), reference);
    for (std::size_t index = 0; index < tables.size(); ++index) {
      SCOPED_TRACE(tables[index]);
      EXPECT_EQ(column_values(database, rows_of(tables[index])), before[index]);
    }
    // Messages from before version 11 carry no metadata yet.
    EXPECT_EQ(column_values(database, "SELECT DISTINCT metadata FROM messages"), std::vector<std::string>{"{}"});
    const std::vector<std::string> expected_conversations =
        version == 1 ? std::vector<std::string>{"c1|2025-01-01T00:00:00+00:00|first|2025-01-01T00:00:00+00:00",
                                                "c2|2025-01-02T00:00:00.5+00:00|NULL|2025-01-02T00:00:00.5+00:00"}
                     : std::vector<std::string>{"c1|2025-01-01T00:00:00+00:00|first|NULL",
                                                "c2|2025-01-02T00:00:00.5+00:00|NULL|NULL",
                                                "c3|2025-01-03T00:00:00+00:00|t|2025-02-01T00:00:00+00:00"};
    // From version 2 on the back-fill no longer runs: rows written by a
    // version 2 program keep what they hold.
    EXPECT_EQ(column_values(database, "SELECT id, created_at, title, updated_at FROM conversations ORDER BY id"),
              expected_conversations);
  }
}

TEST_F(MigrationTest, VersionOneWithUpdatedAtAlreadyPresentFillsOnlyTheNulls) {
  const auto path = file("partial.db");
  {
    auto database = Database::open(path);
    for (const auto& statement : reference_steps()[1]) database.execute(statement);
    database.execute("ALTER TABLE conversations ADD COLUMN updated_at TEXT");
    database.execute(
        "INSERT INTO conversations(id, created_at, updated_at) VALUES ('a', 'created-a', NULL), "
        "('b', 'created-b', 'updated-b')");
    database.execute("PRAGMA user_version = 1");
  }
  auto database = Database::open(path);
  EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(count(database, "SELECT COUNT(*) FROM pragma_table_info('conversations') WHERE name = 'updated_at'"), 1);
  EXPECT_EQ(column_values(database, "SELECT id, updated_at FROM conversations ORDER BY id"),
            (std::vector<std::string>{"a|created-a", "b|updated-b"}));
}

TEST_F(MigrationTest, StepCutShortBeforeItsStampIsCompleted) {
  // Version 3 stamped, but the tasks table of version 4 already made.
  const auto path = file("cut.db");
  build_file(path, 3);
  {
    auto database = Database::open(path);
    database.execute(reference_steps()[4][0]);
  }
  auto database = Database::open(path);
  EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(describe_schema(database), reference_schema(home_.path()));
}

TEST_F(MigrationTest, RunningTwiceChangesNothing) {
  auto database = Database::open(file("twice.db"));
  EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);
  const auto schema = describe_schema(database);
  EXPECT_EQ(migrate_database(database), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(describe_schema(database), schema);
}

TEST_F(MigrationTest, NewerFileIsLeftAsItIs) {
  const auto path = file("newer.db");
  {
    auto database = Database::open(path);
    database.execute("CREATE TABLE future (x TEXT)");
    database.execute("PRAGMA user_version = 12");
  }
  auto database = Database::open(path);
  EXPECT_EQ(migrate_database(database), 12);
  EXPECT_EQ(database.user_version(), 12);
  EXPECT_EQ(column_values(database, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"future"}));
}

TEST_F(MigrationTest, DamagedFileRaisesTheDatabaseError) {
  const auto path = file("damaged.db");
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fputs("this is not a database file, only text that is long enough to read as a header...........", out);
    std::fclose(out);
  }
  EXPECT_THROW(
      {
        auto database = Database::open(path);
        migrate_database(database);
      },
      DatabaseError);
}

TEST(DatabaseTest, ConnectionWaitsFiveSecondsForALock) {
  testing::TempDir folder;
  auto database = Database::open(folder.path() / "x.db");
  EXPECT_EQ(count(database, "PRAGMA busy_timeout"), 5000);
}

TEST(DatabaseTest, TextIsBoundAsTextAndStatementsAreReusable) {
  testing::TempDir folder;
  auto database = Database::open(folder.path() / "x.db");
  database.execute("CREATE TABLE t (v TEXT)");
  const std::vector<std::string> values{"'); DROP TABLE t; --", "a\"b", "100% _x_", std::string("nul\0byte", 8), ""};
  for (const auto& value : values) database.prepare("INSERT INTO t(v) VALUES (?1)").bind(1, value).run();
  database.prepare("INSERT INTO t(v) VALUES (?1)").bind(1, std::string_view()).run();
  std::vector<std::string> stored;
  auto rows = database.prepare("SELECT v FROM t ORDER BY rowid");
  while (rows.step()) stored.push_back(rows.text(0));
  std::vector<std::string> expected = values;
  expected.push_back("");
  EXPECT_EQ(stored, expected);
  auto nulls = database.prepare("SELECT COUNT(*) FROM t WHERE v IS NULL");
  nulls.step();
  EXPECT_EQ(nulls.integer(0), 0);  // an empty view is empty text, not NULL
}

TEST(DatabaseTest, TransactionWithoutCommitRollsBack) {
  testing::TempDir folder;
  auto database = Database::open(folder.path() / "x.db");
  database.execute("CREATE TABLE t (v INTEGER)");
  {
    Transaction transaction(database);
    database.execute("INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(database.in_transaction());
  EXPECT_EQ(count(database, "SELECT COUNT(*) FROM t"), 0);
  {
    Transaction transaction(database);
    database.execute("INSERT INTO t VALUES (2)");
    transaction.commit();
  }
  EXPECT_EQ(count(database, "SELECT COUNT(*) FROM t"), 1);
}

TEST(DatabaseTest, InvalidSqlRaisesDatabaseError) {
  testing::TempDir folder;
  auto database = Database::open(folder.path() / "x.db");
  EXPECT_THROW(database.prepare("SELEKT 1"), DatabaseError);
  EXPECT_THROW(database.execute("INSERT INTO missing VALUES (1)"), DatabaseError);
}

}  // namespace
}  // namespace zorvik
