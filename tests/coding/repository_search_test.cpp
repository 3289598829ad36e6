// Search, context packs and the cache over real indexes. The in-memory
// search is compared with the reference ranking on random queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "coding/repository_fixture.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/source_paths.hpp"

namespace zorvik::testing {
namespace {

namespace stdfs = std::filesystem;

class RepositorySearchTest : public RepositoryTest {
 protected:
  Json search(const std::string& query, long long limit = 12) { return index().search(repo().path(), query, limit); }
  Json pack(const std::string& query, std::optional<long long> budget = std::nullopt) {
    return index().context_pack(repo().path(), query, budget);
  }
  static std::vector<std::string> paths_of(const Json& items) {
    std::vector<std::string> paths;
    for (const Json& item : items) paths.push_back(item["path"].get<std::string>());
    return paths;
  }
};

std::string numbered_lines(int count, const std::string& marker_line = "", int marker_at = 0) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i == marker_at ? marker_line : "line " + std::to_string(i)) + "\n";
  return text;
}

TEST_F(RepositorySearchTest, SymbolAndPathBonuses) {
  repo().write("x.py", "def context_pack(): pass\n");
  repo().write("xy/notes.md", "nothing here\n");
  index().index(repo().path());
  // BM25 with idf ln 2 (one file of two), length 3 against an average of
  // 2.5: 0.6359; the exact name adds 5.0.
  Json items = search("how does context_pack work?");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(),
            R"({"path":"x.py","language":"python","score":5.6359,"line":1,"symbol":"context_pack","kind":"function"})");
  // A term inside a longer name adds 2.5; no term of the file matches.
  items = search("pack");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["score"], 2.5);
  // A term inside the path adds 1.75; the first line holding a term is shown.
  items = search("xy");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], "xy/notes.md");
  EXPECT_EQ(items[0]["score"], 1.75);
  EXPECT_EQ(items[0]["symbol"], nullptr);
}

TEST_F(RepositorySearchTest, QueriesWithoutTermsAndLimits) {
  for (int i = 0; i < 60; ++i) repo().write("f" + std::to_string(100 + i) + ".md", "shared word\n");
  repo().write("arabic.md", "نص عربي للبحث\n");
  index().index(repo().path());
  for (const std::string query : {"", "!!! ... ???", "a b c 1 2"}) EXPECT_EQ(search(query), Json::array()) << query;
  EXPECT_EQ(paths_of(search("عربي")), (std::vector<std::string>{"arabic.md"}));
  // Equal scores go by path; the limit is clamped to 1..50.
  EXPECT_EQ(paths_of(search("shared", 0)), (std::vector<std::string>{"f100.md"}));
  EXPECT_EQ(search("shared", -3).size(), 1u);
  EXPECT_EQ(search("shared", 100).size(), 50u);
  EXPECT_EQ(paths_of(search("shared", 3)), (std::vector<std::string>{"f100.md", "f101.md", "f102.md"}));
  const std::string long_query(10000, 'q');
  EXPECT_EQ(search("shared " + long_query).size(), 12u);
}

TEST_F(RepositorySearchTest, SearchIndexesAnEmptyIndexOnce) {
  repo().write("lazy.py", "def lazy(): pass\n");
  EXPECT_EQ(paths_of(search("lazy")), (std::vector<std::string>{"lazy.py"}));
  stdfs::create_directories(root() / "empty");
  EXPECT_EQ(index().search(root() / "empty", "lazy"), Json::array());
}

TEST_F(RepositorySearchTest, AReindexIsSeenByTheNextSearch) {
  repo().write("a.py", "def alpha(): pass\n");
  index().index(repo().path());
  EXPECT_EQ(search("beta"), Json::array());
  repo().write("a.py", "def beta(): pass\n");
  index().index(repo().path());
  EXPECT_EQ(search("beta").size(), 1u);
  EXPECT_EQ(search("alpha"), Json::array());
}

// A tree of N generated files: shared words, names that nest inside each
// other, paths that hold words, mixed case and Arabic.
void generate_tree(const stdfs::path& folder, int files, std::mt19937& random) {
  const std::vector<std::string> words = {"parse", "Parser", "token", "index", "search", "cache", "pack",
                                          "context", "load", "store", "بحث", "فهرس", "x", "io", "run_all"};
  auto pick = [&](std::size_t n) { return words[random() % n]; };
  for (int i = 0; i < files; ++i) {
    std::string content;
    for (int line = 0; line < 6; ++line) {
      const std::string a = pick(words.size());
      const std::string b = pick(words.size());
      content += line % 3 == 0 ? "def " + a + "_" + b + "(x):\n" : "    " + a + " = " + b + " + " + a + "\n";
    }
    const std::string name = pick(10) + "/" + pick(10) + std::to_string(i) + (i % 4 == 0 ? ".md" : ".py");
    stdfs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name) << content;
  }
}

TEST_F(RepositorySearchTest, InMemorySearchEqualsTheReferenceRanking) {
  stdfs::copy(stdfs::path(ZORVIK_SOURCE_ROOT) / "tests/coding/fixtures/polyglot", repo().path(),
              stdfs::copy_options::recursive);
  std::mt19937 random(7);
  generate_tree(repo().path() / "gen", 120, random);
  index().index(repo().path());
  const std::vector<std::string> pieces = {"parse", "PARSER", "tok", "index_search", "pack", "context pack",
                                           "Store", "fetch", "Vec2::length", "Widget", "بحث", "فهرس الملفات",
                                           "x", "io", "run_all", "gen", "src", "helper", "(", "?", "Cache", "main"};
  for (int round = 0; round < 200; ++round) {
    std::string query;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) query += pieces[random() % pieces.size()] + (random() % 3 == 0 ? "" : " ");
    const long long limit = 1 + static_cast<long long>(random() % 50);
    ASSERT_EQ(index().search(repo().path(), query, limit), index().search_reference(repo().path(), query, limit))
        << query;
  }
}

TEST_F(RepositorySearchTest, SnippetsAroundTheMatchingLine) {
  repo().write("short.md", numbered_lines(10, "needle here", 5));
  repo().write("long.md", numbered_lines(110, "haystack needle2", 100));
  index().index(repo().path());
  Json items = pack("needle")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["line"], 5);
  EXPECT_EQ(items[0]["start_line"], 1);
  EXPECT_EQ(items[0]["end_line"], 10);
  items = pack("needle2")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["start_line"], 88);
  EXPECT_EQ(items[0]["end_line"], 110);
  const std::string snippet = items[0]["snippet"];
  EXPECT_EQ(snippet.substr(0, 15), "   88 | line 88");
  EXPECT_NE(snippet.find("\n  100 | haystack needle2\n"), std::string::npos);
}

TEST_F(RepositorySearchTest, SnippetLinesAreLineFeedLines) {
  // Form feed, lone CR and U+2028 stay inside their line, as they do for the
  // symbol lines.
  repo().write("odd.py", "a = 1\f\r\xe2\x80\xa8 b = 2\nc = 3\ndef target(): pass\n");
  index().index(repo().path());
  const Json item = pack("target")["items"][0];
  EXPECT_EQ(item["line"], 3);
  EXPECT_EQ(item["end_line"], 3);
  EXPECT_EQ(item["snippet"], "    1 | a = 1\f\r\xe2\x80\xa8 b = 2\n    2 | c = 3\n    3 | def target(): pass");
}

TEST_F(RepositorySearchTest, BudgetsAndReduction) {
  repo().write("big.md", "needle needle needle " + std::string(1500, 'w') + "\n");
  repo().write("small.md", "needle\n");
  index().index(repo().path());
  // The first snippet is taken however long, and fills the budget.
  Json result = pack("needle", 1000);
  ASSERT_EQ(result["items"].size(), 1u);
  EXPECT_EQ(result["items"][0]["path"], "big.md");
  EXPECT_EQ(result["selected_chars"], 1529);
  // Below the floor and above the ceiling, budgets are clamped.
  EXPECT_EQ(pack("needle", -5)["items"].size(), 1u);
  result = pack("needle", 1000000000);
  EXPECT_EQ(result["items"].size(), 2u);
  EXPECT_EQ(result["selected_chars"], 1529 + 14);
  EXPECT_EQ(result["full_repository_chars"], 1522 + 7);
  EXPECT_EQ(result["context_reduction_percent"], 0.0);  // the snippets' numbers make them longer than the files
  EXPECT_EQ(result["traceable"], true);
  EXPECT_EQ(pack("")["items"], Json::array());
  EXPECT_EQ(pack("")["context_reduction_percent"], 100.0);
}

TEST_F(RepositorySearchTest, CacheEntriesHitsAndEviction) {
  index().cache_put("summary", "a", "h1", "payload");
  EXPECT_EQ(index().cache_get("summary", "a", "h2"), std::nullopt);
  EXPECT_EQ(query_number("SELECT hits FROM repository_cache"), 0);
  EXPECT_EQ(index().cache_get("summary", "a", "h1"), "payload");
  index().cache_put(std::string(50, 'k'), "a", "h1", "other");
  EXPECT_EQ(query_text("SELECT length(kind) FROM repository_cache WHERE payload = 'other'"), "40");
  index().cache_put("summary", "a", "h3", "new");
  EXPECT_EQ(query_text("SELECT hits || payload FROM repository_cache WHERE kind = 'summary'"), "1new");

  settings_.repository.cache_max_entries = 100;
  for (int i = 0; i < 98; ++i) index().cache_put("fill", std::to_string(i), "h", "p");
  index().cache_get("summary", "a", "h3");  // read last: not the oldest any more
  index().cache_put("fill", "new", "h", "p");
  EXPECT_EQ(query_number("SELECT COUNT(*) FROM repository_cache"), 100);
  EXPECT_EQ(index().cache_get("summary", "a", "h3"), "new");
  EXPECT_EQ(query_number("SELECT COUNT(*) FROM repository_cache WHERE payload = 'other'"), 0);
}

}  // namespace
}  // namespace zorvik::testing
