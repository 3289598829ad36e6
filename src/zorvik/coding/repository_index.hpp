// The repository index: a local, incremental map of a source repository in
// the application database (every eligible text file with its content and
// term counts, the symbols it declares, its import and call edges), the
// ranked search over it and the context packs built from the search.
//
// An index run walks the tree, then reads, hashes and parses the files on
// all cores without holding the database's write lock, and writes what
// changed in one short transaction that re-checks each stored hash first.
// Only one run per repository is under way in a process at a time. Files
// whose content is unchanged cost a read and a hash and write nothing.
//
// Search keeps, per repository, an in-memory state (postings for BM25 and
// n-gram indexes over symbol names and paths) keyed by the repository's
// index generation, which every writing run raises; the ranking equals the
// reference ranking that reads and scores every row (`search_reference`).
//
// Lines are numbered by line feeds only, in symbols and snippets alike.
//
// Thread-safety: every member may be called from any thread; each operation
// opens its own database connection. The database schema must exist
// (migrate_database).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

class CodingWorkspace;
class Database;
class PolicyEngine;
struct Settings;
namespace repository_search {
struct SearchState;
}

inline constexpr std::string_view NOT_A_REPOSITORY_FOLDER_MESSAGE = "مسار المستودع ليس مجلداً";

// BM25 constants.
inline constexpr double BM25_K1 = 1.5;
inline constexpr double BM25_B = 0.75;

// The tokens of `text`, left to right without overlap, case-folded: ASCII
// identifiers of two or more characters and runs of two or more characters
// of the Arabic block. A token may begin right after digits.
std::vector<std::string> repository_tokens(std::string_view text);

// The language id of a file name by its extension, or nothing.
std::optional<std::string> repository_language(std::string_view file_name);

// The first 24 hex digits of the SHA-256 of the root under the platform's
// path rule.
std::string repository_id(const std::filesystem::path& root);

// True for a folder name (case-folded) that the walk never enters.
bool is_excluded_repository_folder(std::string_view folded_name);

// The contribution of one query term to a file's BM25 score.
double bm25_term(double count, double document_frequency, double documents, double length, double average_length);

// The 1-based line of `content` (split at line feeds) whose case-folded text
// first contains one of `terms`; 1 when none does.
long long first_matching_line(std::string_view content, const std::vector<std::string>& terms);

// Deletes every row of the repository rooted at `root` (files, symbols,
// edges, state) from the database file, when the file exists. Returns the
// number of file rows removed. Throws DatabaseError.
long long forget_repository_rows(const std::filesystem::path& database, const std::filesystem::path& root);

class RepositoryIntelligence {
 public:
  // Called with files read so far and files found, from any worker thread.
  using Progress = std::function<void(std::size_t read, std::size_t found)>;

  // Borrows both; they must outlive this object.
  RepositoryIntelligence(const Settings& settings, const PolicyEngine& policy);
  ~RepositoryIntelligence();
  RepositoryIntelligence(const RepositoryIntelligence&) = delete;
  RepositoryIntelligence& operator=(const RepositoryIntelligence&) = delete;

  // The repository root of `path`: a file stands for its folder, git's top
  // level when inside a work tree. Throws PolicyError, or CodingError "مسار
  // المستودع ليس مجلداً".
  std::filesystem::path root(const std::filesystem::path& path) const;

  // Brings the index up to date: the statistics of `stats` followed by
  // changed_files, unchanged_files, removed_files, skipped_files,
  // scanned_chars, duration_ms, parser, lsp_servers, incremental and
  // truncated (the walk stopped at repository.max_files). CancelledError when
  // `stop` fires before the write; nothing is written then.
  Json index(const std::filesystem::path& path, const Progress& progress = {}, std::stop_token stop = {});

  // repository, repository_id, files, symbols, edges, characters.
  Json stats(const std::filesystem::path& path) const;

  // Drops every row of the repository of `path` (which may be gone):
  // repository, repository_id, removed_files.
  Json forget(const std::filesystem::path& path);

  // Ranked files for a free-text query: path, language, score, line, symbol,
  // kind. `limit` is clamped to 1..50.
  Json search(const std::filesystem::path& path, std::string_view query, long long limit = 12);

  // The same ranking computed from every stored row, as the ranking is
  // defined; kept to check the in-memory search against.
  Json search_reference(const std::filesystem::path& path, std::string_view query, long long limit = 12);

  // Numbered snippets of the best results within a character budget
  // (clamped to 1000..120000; absent or 0: repository.context_char_budget).
  Json context_pack(const std::filesystem::path& path, std::string_view query,
                    std::optional<long long> char_budget = std::nullopt);

  // The stored payload when the entry exists with this value hash (counted
  // as a hit), else nothing.
  std::optional<std::string> cache_get(std::string_view kind, std::string_view key, std::string_view value_hash);
  // Stores the payload and trims the cache to repository.cache_max_entries.
  void cache_put(std::string_view kind, std::string_view key, std::string_view value_hash, std::string_view payload);

  // "tree-sitter+native": the grammars are linked into the program.
  static std::string parser_label();
  // The language servers found on the search path (none is started).
  static std::vector<std::string> lsp_servers();

 struct Ranked;

 private:
  struct SearchCache;

  std::vector<Ranked> ranked(const std::filesystem::path& root, std::string_view query, std::size_t limit,
                             bool reference);
  std::vector<Ranked> rank_in_memory(const repository_search::SearchState& state, const std::vector<std::string>& terms,
                                     const std::string& folded_query, std::size_t limit) const;
  std::vector<Ranked> rank_from_rows(Database& database, const std::string& repository,
                                     const std::vector<std::string>& terms, const std::string& folded_query,
                                     std::size_t limit) const;
  std::shared_ptr<const repository_search::SearchState> current_state(Database& database,
                                                                      const std::string& repository) const;
  static std::int64_t count_files(Database& database, const std::string& repository);
  static void add_lines(Database& database, std::vector<Ranked>& ranked, const std::vector<std::string>& terms);

  const Settings& settings_;
  const PolicyEngine& policy_;
  std::unique_ptr<CodingWorkspace> workspace_;
  std::unique_ptr<SearchCache> search_cache_;
};

}  // namespace zorvik
