// The repository index on real corpora against the programs that do the
// same work: a full index against universal-ctags over the same files, a
// re-index with nothing changed against sha256sum of the same files, the
// search against SQLite FTS5's bm25() over the same contents, and the
// context pack's median. Corpora: the C/C++ sources of the npm package
// duckdb@1.4.4 (fetched with `npm pack` into bench/corpora on first use) and
// Python's standard library. Ours and the peers run interleaved.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/source_paths.hpp"
#include "zorvik/tools/policy.hpp"

namespace stdfs = std::filesystem;
using namespace zorvik;

namespace {

const std::vector<std::string> QUERIES = {
    "parse expression", "hash join build side", "BufferManager allocate", "vector cast string to integer",
    "catalog entry schema", "transaction commit rollback", "physical plan operator", "aggregate function sum",
    "string compression dictionary", "parquet reader column", "window function frame", "optimizer filter pushdown",
    "ClientContext query", "DataChunk append", "checkpoint storage", "bind table reference",
    "regexp match", "json extension", "timestamp interval arithmetic", "decimal overflow",
    "thread pool task scheduler", "pragma settings", "arrow conversion", "row group scan",
    "sort merge", "list lambda", "ExpressionExecutor execute", "LogicalOperator children",
    "index art node", "WAL replay", "enum type", "collation compare", "http file system",
    "secret manager", "copy to csv", "sniffer dialect", "union by name", "struct extract",
    "random seed", "memory limit", "temp directory spill", "progress bar", "profiler output",
    "open file", "import module path", "def __init__ self", "class error exception",
    "unicode normalize", "socket connect timeout", "json decoder",
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Milliseconds of a shell command, or nothing when it fails.
std::optional<double> time_shell(const std::string& command) {
  const double started = time::monotonic_seconds();
  const int status = std::system(command.c_str());
  if (status != 0) return std::nullopt;
  return (time::monotonic_seconds() - started) * 1000.0;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::optional<stdfs::path> duckdb_corpus(const stdfs::path& scratch) {
  const stdfs::path corpora = stdfs::path(ZORVIK_SOURCE_ROOT) / "bench/corpora";
  const stdfs::path archive = corpora / "duckdb-1.4.4.tgz";
  stdfs::create_directories(corpora);
  if (!stdfs::exists(archive) &&
      std::system(("cd " + quoted(corpora.string()) + " && npm pack duckdb@1.4.4 --silent > /dev/null").c_str()) != 0) {
    return std::nullopt;
  }
  if (std::system(("tar -xzf " + quoted(archive.string()) + " -C " + quoted(scratch.string())).c_str()) != 0) {
    return std::nullopt;
  }
  return scratch / "package";
}

struct Corpus {
  std::string name;
  stdfs::path folder;
};

class Run {
 public:
  Run(const Corpus& corpus, const stdfs::path& home) : corpus_(corpus) {
    settings_.policy.read_roots = {corpus.folder, home};
    settings_.memory.database = home / "index.db";
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
  }

  // A full index into a fresh database; milliseconds.
  double full_index() {
    stdfs::remove(settings_.memory.database);
    stdfs::remove(settings_.memory.database.string() + "-wal");
    stdfs::remove(settings_.memory.database.string() + "-shm");
    Database database = Database::open(settings_.memory.database);
    migrate_database(database);
    intelligence_ = std::make_unique<RepositoryIntelligence>(settings_, *policy_);
    const double started = time::monotonic_seconds();
    last_ = intelligence_->index(corpus_.folder);
    return (time::monotonic_seconds() - started) * 1000.0;
  }

  double reindex() {
    const double started = time::monotonic_seconds();
    last_ = intelligence_->index(corpus_.folder);
    return (time::monotonic_seconds() - started) * 1000.0;
  }

  long long generation() {
    Database database = Database::open(settings_.memory.database);
    auto statement = database.prepare("SELECT generation FROM repository_state");
    return statement.step() ? statement.integer(0) : -1;
  }

  // The indexed files, one relative path a line, for the peers.
  stdfs::path write_file_list(const stdfs::path& list) {
    Database database = Database::open(settings_.memory.database);
    auto statement = database.prepare("SELECT path FROM repository_files ORDER BY id");
    std::ofstream out(list);
    while (statement.step()) out << statement.text(0) << "\n";
    return list;
  }

  void fill_fts(const stdfs::path& fts_path) {
    Database fts = Database::open(fts_path);
    fts.execute("CREATE VIRTUAL TABLE docs USING fts5(path, content)");
    Database database = Database::open(settings_.memory.database);
    auto rows = database.prepare("SELECT path, content FROM repository_files");
    Transaction transaction(fts);
    while (rows.step()) {
      fts.prepare("INSERT INTO docs (path, content) VALUES (?1, ?2)").bind_all(rows.text(0), rows.text(1)).run();
    }
    transaction.commit();
  }

  RepositoryIntelligence& intelligence() { return *intelligence_; }
  const Json& last() const { return last_; }

 private:
  Corpus corpus_;
  Settings settings_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<RepositoryIntelligence> intelligence_;
  Json last_;
};

std::string fts_query(const std::string& query) {
  std::string match;
  for (const std::string& token : repository_tokens(query)) match += (match.empty() ? "\"" : " OR \"") + token + "\"";
  return match;
}

void bench_corpus(const Corpus& corpus, const stdfs::path& scratch) {
  const std::string label = "repository index (" + corpus.name + ")";
  const stdfs::path home = scratch / ("home-" + corpus.name);
  stdfs::create_directories(home);
  Run run(corpus, home);
  run.full_index();  // warms the page cache and gives the file list
  const stdfs::path list = run.write_file_list(home / "files.txt");
  std::cout << corpus.name << ": " << run.last()["files"] << " files, " << run.last()["symbols"] << " symbols, "
            << run.last()["characters"] << " characters\n";
  const std::string in_corpus = "cd " + quoted(corpus.folder.string()) + " && ";
  std::vector<double> ours_full, ctags, ours_again, hashing;
  for (int round = 0; round < 2; ++round) {
    if (auto peer = time_shell(in_corpus + "ctags -f /dev/null -L " + quoted(list.string()) + " 2>/dev/null")) {
      ctags.push_back(*peer);
    }
    ours_full.push_back(run.full_index());
  }
  const long long generation = run.generation();
  long long changed = 0;
  for (int round = 0; round < 3; ++round) {
    if (auto peer = time_shell(in_corpus + "tr '\\n' '\\0' < " + quoted(list.string()) +
                               " | xargs -0 sha256sum > /dev/null")) {
      hashing.push_back(*peer);
    }
    ours_again.push_back(run.reindex());
    changed += run.last()["changed_files"].get<long long>() + run.last()["removed_files"].get<long long>();
  }
  std::cout << "  full index " << median(ours_full) << " ms (ctags " << (ctags.empty() ? -1 : median(ctags))
            << " ms); re-index " << median(ours_again) << " ms (sha256sum " << (hashing.empty() ? -1 : median(hashing))
            << " ms); rows written on re-index: " << (changed == 0 && run.generation() == generation ? 0 : 1) << "\n";
  if (ctags.empty()) {
    bench::report_skipped(label + ": full index", "ctags failed");
  } else {
    bench::ratio_at_most(label + ": full index", median(ours_full), "ms", {"universal-ctags", median(ctags)}, 2.0);
  }
  if (!hashing.empty()) {
    bench::ratio_at_most(label + ": re-index, nothing changed", median(ours_again), "ms",
                         {"sha256sum", median(hashing)}, 1.2);
  }
  bench::at_most(label + ": rows written by a re-index", changed == 0 && run.generation() == generation ? 0 : 1,
                 "rows", 0);

  // Search: the first call builds the in-memory state.
  double started = time::monotonic_seconds();
  run.intelligence().search(corpus.folder, QUERIES[0]);
  std::cout << "  search state built in " << (time::monotonic_seconds() - started) * 1000.0 << " ms\n";
  const stdfs::path fts_path = home / "fts.db";
  stdfs::remove(fts_path);
  run.fill_fts(fts_path);
  Database fts = Database::open(fts_path);
  std::vector<double> searches, fts_times, packs;
  for (int pass = 0; pass < 5; ++pass) {
    for (const std::string& query : QUERIES) {
      started = time::monotonic_seconds();
      run.intelligence().search(corpus.folder, query);
      searches.push_back((time::monotonic_seconds() - started) * 1000.0);
      started = time::monotonic_seconds();
      auto statement = fts.prepare("SELECT path, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 12");
      statement.bind_all(fts_query(query));
      while (statement.step()) {
      }
      fts_times.push_back((time::monotonic_seconds() - started) * 1000.0);
    }
  }
  for (const std::string& query : QUERIES) {
    started = time::monotonic_seconds();
    run.intelligence().context_pack(corpus.folder, query);
    packs.push_back((time::monotonic_seconds() - started) * 1000.0);
  }
  std::cout << "  search p50 " << percentile(searches, 0.5) << " ms, p95 " << percentile(searches, 0.95)
            << " ms (FTS5 p50 " << percentile(fts_times, 0.5) << " ms); context pack p50 " << percentile(packs, 0.5)
            << " ms\n";
  bench::at_most(label + ": search p50", percentile(searches, 0.5), "ms", 1.0,
                 {"SQLite FTS5 bm25() p50", percentile(fts_times, 0.5)});
  bench::at_most(label + ": search p95", percentile(searches, 0.95), "ms", 3.0);
  bench::report({label + ": context pack p50", percentile(packs, 0.5), "ms", {}, "", std::nullopt});
}

}  // namespace

int main() {
  zorvik::testing::TempDir scratch;
  std::vector<Corpus> corpora;
  if (const std::optional<stdfs::path> duckdb = duckdb_corpus(scratch.path())) {
    corpora.push_back({"duckdb", *duckdb});
  } else {
    bench::report_skipped("repository index (duckdb)", "npm pack duckdb@1.4.4 failed");
  }
  if (stdfs::is_directory("/usr/lib/python3.11")) corpora.push_back({"python3.11", "/usr/lib/python3.11"});
  for (const Corpus& corpus : corpora) bench_corpus(corpus, scratch.path());
  return 0;
}
