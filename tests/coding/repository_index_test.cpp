// The repository index on real trees: incremental runs, the walk's pruning,
// order and cap, hostile files, roots, forgetting, the schema's indexes and
// writers that must not wait for a walk.
#include "zorvik/coding/repository_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "coding/repository_fixture.hpp"
#include "zorvik/coding/coding_error.hpp"
#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/source_paths.hpp"

namespace zorvik::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path FIXTURE = stdfs::path(ZORVIK_SOURCE_ROOT) / "tests/coding/fixtures/polyglot";

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class RepositoryIndexTest : public RepositoryTest {
 protected:
  void copy_fixture() { stdfs::copy(FIXTURE, repo().path(), stdfs::copy_options::recursive); }
  Json run() { return index().index(repo().path()); }
  std::string repository() const { return repository_id(repo().path()); }
  long long rows(const std::string& table) const {
    return query_number("SELECT COUNT(*) FROM " + table + " WHERE repository_id = '" + repository() + "'");
  }
  std::vector<std::string> stored_paths() const {
    Database connection = database();
    auto statement = connection.prepare("SELECT path FROM repository_files ORDER BY path");
    std::vector<std::string> paths;
    while (statement.step()) paths.push_back(statement.text(0));
    return paths;
  }
};

TEST(RepositoryTokens, FindIdentifiersAndArabicRuns) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"3abc x y_ HTTPServer", {"abc", "y_", "httpserver"}},
      {"a1 _ __ a-b", {"a1", "__"}},
      {"مرحبا بك و 42", {"مرحبا", "بك"}},
      {"اسمContext_pack", {"اسم", "context_pack"}},
      {"!!! ... ???", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(repository_tokens(text), tokens) << text;
}

TEST(RepositoryLanguage, ExtensionTableFoldsCase) {
  EXPECT_EQ(repository_language("A.PY"), "python");
  EXPECT_EQ(repository_language("view.tsx"), "typescript");
  EXPECT_EQ(repository_language("x.d.ts"), "typescript");
  EXPECT_EQ(repository_language("k.h"), "c");
  EXPECT_EQ(repository_language(".md"), std::nullopt);  // the only dot starts the name
  EXPECT_EQ(repository_language("Makefile"), std::nullopt);
  EXPECT_EQ(repository_language("notes.txt"), std::nullopt);
}

TEST_F(RepositoryIndexTest, IndexesEveryLanguageThenFindsNothingChanged) {
  copy_fixture();
  const Json first = run();
  EXPECT_EQ(first["repository"], repo().path().string());
  EXPECT_EQ(first["repository_id"], repository());
  EXPECT_EQ(first["files"], 16);
  EXPECT_EQ(first["changed_files"], 16);
  EXPECT_EQ(first["symbols"], 51);
  EXPECT_EQ(first["parser"], "tree-sitter+native");
  EXPECT_EQ(first["truncated"], false);
  EXPECT_EQ(first["symbols"], rows("repository_symbols"));
  EXPECT_EQ(first["characters"], first["scanned_chars"]);

  const std::string app = fs::read_file(repo().path() / "src/app.py");
  EXPECT_EQ(query_text("SELECT content_hash FROM repository_files WHERE path = 'src/app.py'"), hashing::sha256_hex(app));
  EXPECT_EQ(query_text("SELECT language FROM repository_files WHERE path = 'web/view.tsx'"), "typescript");
  EXPECT_EQ(query_text("SELECT substr(terms, 1, 41) FROM repository_files WHERE path = 'src/app.py'"),
            R"({"import": 2, "os": 2, "json": 1, "as": 1)");
  const std::string generation = query_text("SELECT generation || indexed_at FROM repository_state, repository_files");

  const Json second = run();
  EXPECT_EQ(second["changed_files"], 0);
  EXPECT_EQ(second["unchanged_files"], 16);
  EXPECT_EQ(second["removed_files"], 0);
  EXPECT_EQ(query_text("SELECT generation || indexed_at FROM repository_state, repository_files"), generation);
}

TEST_F(RepositoryIndexTest, ChangedRemovedAndOversizedFiles) {
  repo().write("a.py", "def a():\n    return b()\n");
  repo().write("b.py", "def b(): pass\n");
  repo().write("c.py", "class C: pass\n");
  run();
  repo().write("a.py", "def a2(): pass\n");
  stdfs::remove(repo().path() / "b.py");
  settings_.repository.max_file_bytes = 10000;
  repo().write("c.py", "class C: pass\n" + std::string(10001, '#'));
  const Json result = run();
  EXPECT_EQ(result["changed_files"], 1);
  EXPECT_EQ(result["removed_files"], 1);
  EXPECT_EQ(result["skipped_files"], 1);
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"a.py", "c.py"}));
  // The oversized file keeps its rows; the removed one leaves none behind.
  EXPECT_EQ(query_text("SELECT group_concat(name) FROM repository_symbols"), "C,a2");
  EXPECT_EQ(rows("repository_edges"), 0);
  EXPECT_EQ(result["characters"], 14 + 15);
}

TEST_F(RepositoryIndexTest, WalkPrunesExcludedAndSensitiveNames) {
  for (const std::string folder : {"Node_Modules", ".VENV", "build", "Logs", "references", "src/__pycache__"}) {
    repo().write(folder + "/x.py", "def hidden(): pass\n");
  }
  repo().write(".env", "KEY=secret\n");
  repo().write("config/secrets.json", "{\"key\": 1}\n");
  repo().write("Credentials.json", "{}\n");
  repo().write("src/keep.py", "def keep(): pass\n");
  run();
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"src/keep.py"}));
}

TEST_F(RepositoryIndexTest, CapKeepsTheFirstFilesInCodePointOrderAndSaysSo) {
  for (const std::string name : {"z/1.py", "a/2.py", "B/3.py", "root.py", "a/b/4.py", "é/5.py"}) {
    repo().write(name, "x = 1\n");
  }
  Json result = run();
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["files"], 6);
  settings_.repository.max_files = 3;
  result = run();
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["removed_files"], 3);
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"B/3.py", "a/2.py", "root.py"}));
}

TEST_F(RepositoryIndexTest, HostileFilesAreSkippedOrReadSafely) {
  const stdfs::path base = repo().path();
  ASSERT_EQ(::mkfifo((base / "pipe.py").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(base / "fifo", base / "to_fifo.py");       // a link to a FIFO inside the roots
  write_bytes(outside() / "secret.py", "leak = 1\n");
  stdfs::create_symlink(outside() / "secret.py", base / "out.py");  // leaves the roots
  stdfs::create_symlink(base / "loop_b.py", base / "loop_a.py");
  stdfs::create_symlink(base / "loop_a.py", base / "loop_b.py");
  stdfs::create_directories(outside() / "tree");
  write_bytes(outside() / "tree/far.py", "far = 1\n");
  stdfs::create_directory_symlink(outside() / "tree", base / "linked");  // a folder link is not followed
  write_bytes(base / std::string("bad\xff.py"), "x = 1\n");
  write_bytes(base / "nul.py", std::string("a = 1\0b = 2\n", 12));
  write_bytes(base / "latin.py", "name = '\xe9t\xe9'\n");
  write_bytes(base / "utf16.py", std::string("\xff\xfe" "d\0e\0f\0", 8));
  write_bytes(base / "cr.py", "a = 1\rdef f(): pass\r");
  write_bytes(base / "blank.py", std::string(499000, '\n') + "def last(): pass\n");
  std::string modifiers;
  for (int i = 0; i < 70000; ++i) modifiers += "public\n";
  write_bytes(base / "public.java", modifiers);
  write_bytes(base / "min.js", "var a=" + std::string(400000, '1') + ";function m(){}\n");
  write_bytes(base / "target.py", "t = 1\n");
  stdfs::create_symlink(base / "target.py", base / "inside_link.py");  // a link inside the roots is read

  const Json result = run();
  EXPECT_EQ(result["skipped_files"], 6);  // pipe, link to FIFO, out, both loop links, bad name
  EXPECT_EQ(stored_paths(),
            (std::vector<std::string>{"blank.py", "cr.py", "inside_link.py", "latin.py", "min.js", "nul.py",
                                      "public.java", "target.py", "utf16.py"}));
  EXPECT_EQ(query_number("SELECT length(CAST(content AS BLOB)) FROM repository_files WHERE path = 'nul.py'"), 12);
  EXPECT_EQ(query_text("SELECT content FROM repository_files WHERE path = 'latin.py'"), "name = '\uFFFDt\uFFFD'\n");
  EXPECT_EQ(query_text("SELECT line FROM repository_symbols WHERE name = 'last'"), "499001");
  EXPECT_EQ(query_text("SELECT name FROM repository_symbols WHERE file_id = "
                       "(SELECT id FROM repository_files WHERE path = 'min.js')"),
            "m");
}

TEST_F(RepositoryIndexTest, PythonWithASyntaxErrorKeepsItsTerms) {
  repo().write("broken.py", "def broken(:\n    compute()\n");
  run();
  EXPECT_EQ(query_text("SELECT terms FROM repository_files"), R"({"def": 1, "broken": 1, "compute": 1})");
  EXPECT_EQ(rows("repository_symbols") + rows("repository_edges"), 0);
}

TEST_F(RepositoryIndexTest, OtherWritersDoNotWaitForTheWalk) {
  for (int i = 0; i < 40; ++i) repo().write("f" + std::to_string(i) + ".py", "def f(): pass\n");
  int writes = 0;
  index().index(repo().path(), [&](std::size_t, std::size_t) {
    // A chat message or an audit line written while the files are read.
    Database other = database();
    Transaction transaction(other, TransactionKind::Write);
    other.execute("INSERT INTO repository_cache VALUES ('k" + std::to_string(writes++) + "', 'k', 'h', 'p', 0, 't', 't')");
    transaction.commit();
  });
  EXPECT_GT(writes, 0);
  EXPECT_EQ(rows("repository_files"), 40);
}

TEST_F(RepositoryIndexTest, ConcurrentRunsOfOneRepositoryAgree) {
  for (int i = 0; i < 30; ++i) repo().write("m" + std::to_string(i) + ".py", "import os\n");
  std::vector<Json> results(3);
  {
    std::vector<std::jthread> threads;
    for (Json& result : results) threads.emplace_back([&] { result = run(); });
  }
  long long changed = 0;
  for (const Json& result : results) changed += result["changed_files"].get<long long>();
  EXPECT_EQ(changed, 30);
  EXPECT_EQ(rows("repository_files"), 30);
  EXPECT_EQ(rows("repository_edges"), 30);
}

TEST_F(RepositoryIndexTest, RootsAndTheirRefusals) {
  repo().write("pkg/mod.py", "x = 1\n");
  EXPECT_EQ(index().root(repo().path() / "pkg/mod.py"), repo().path());
  // A repository made inside it later is seen, although the first answer is
  // remembered.
  EXPECT_EQ(index().root(repo().path() / "pkg"), repo().path());
  GitRepo nested(repo().path() / "pkg");
  EXPECT_EQ(index().root(repo().path() / "pkg"), repo().path() / "pkg");
  stdfs::remove_all(repo().path() / "pkg/.git");
  stdfs::create_directories(root() / "plain/sub");
  EXPECT_EQ(index().root(root() / "plain/sub"), root() / "plain/sub");  // no git: the folder itself
  auto message_of = [&](const stdfs::path& path) -> std::string {
    try {
      index().index(path);
    } catch (const PolicyError& error) {
      return "PolicyError";
    } catch (const CodingError& error) {
      return error.what();
    }
    return "";
  };
  EXPECT_EQ(message_of(root() / "missing"), NOT_A_REPOSITORY_FOLDER_MESSAGE);
  EXPECT_EQ(message_of(outside()), "PolicyError");
  // A read root inside the repository: git's top level lies outside it.
  settings_.policy.read_roots = {repo().path() / "pkg"};
  EXPECT_EQ(message_of(repo().path() / "pkg"), "PolicyError");
}

TEST_F(RepositoryIndexTest, ForgetDropsEveryRowEvenForAFolderThatIsGone) {
  repo().write("a.py", "import os\ndef a(): pass\n");
  run();
  stdfs::rename(repo().path(), root() / "moved");
  const Json forgotten = index().forget(repo().path());
  EXPECT_EQ(forgotten["removed_files"], 1);
  EXPECT_EQ(forgotten["repository_id"], repository());
  for (const std::string table : {"repository_files", "repository_symbols", "repository_edges", "repository_state"}) {
    EXPECT_EQ(query_number("SELECT COUNT(*) FROM " + table), 0) << table;
  }
}

TEST_F(RepositoryIndexTest, RemovingAWorktreeDropsItsRows) {
  repo().write("a.py", "def a(): pass\n");
  repo().commit("initial");
  CodingWorkspace workspace(settings_, *policy_);
  const Json created = workspace.create_worktree(repo().path(), "index me");
  const stdfs::path worktree = created["worktree"].get<std::string>();
  EXPECT_EQ(index().index(worktree)["files"], 1);
  run();
  workspace.remove_worktree(repo().path(), worktree);
  EXPECT_EQ(query_number("SELECT COUNT(*) FROM repository_files WHERE repository_id = '" +
                         repository_id(worktree) + "'"),
            0);
  EXPECT_EQ(rows("repository_files"), 1);  // the main tree's rows stay
}

TEST_F(RepositoryIndexTest, DeletesFindRowsThroughTheFileIdIndexes) {
  for (const std::string table : {"repository_symbols", "repository_edges"}) {
    Database connection = database();
    auto explain = connection.prepare("EXPLAIN QUERY PLAN DELETE FROM " + table + " WHERE file_id = 1");
    std::string plan;
    while (explain.step()) plan += explain.text(3) + "; ";
    EXPECT_NE(plan.find("USING INDEX idx_" + table + "_file"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace zorvik::testing
