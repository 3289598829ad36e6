// Shared inside the repository index module: the in-memory search state of
// one repository, built from its rows at one index generation. Immutable
// once built; held through shared_ptr so a search keeps its state while a
// newer one replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvik/coding/repository_index.hpp"

namespace zorvik {

class Database;

namespace repository_search {

// The ids of the strings that contain a needle of two or more bytes, found
// through their byte bigrams and trigrams and checked with a plain search.
class NgramIndex {
 public:
  NgramIndex() = default;
  explicit NgramIndex(std::vector<std::string> strings);

  // Ascending ids of the strings containing `needle`.
  std::vector<std::uint32_t> containing(std::string_view needle) const;
  const std::string& at(std::uint32_t id) const { return strings_[id]; }
  std::size_t size() const { return strings_.size(); }

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> grams_;
};

struct Document {
  std::int64_t file_id = 0;
  std::string path;
  std::string language;
  double length = 1;  // max(token count, 1)
};

struct Symbol {
  std::uint32_t document = 0;
  std::uint32_t name_id = 0;  // into SearchState::names (case-folded)
  std::string name;
  std::string kind;
  std::int64_t line = 1;
};

struct Posting {
  std::uint32_t document;
  std::uint32_t count;
};

struct SearchState {
  std::int64_t generation = 0;
  std::vector<Document> documents;
  double average_length = 1;
  std::unordered_map<std::string, std::vector<Posting>> postings;
  std::vector<Symbol> symbols;                           // in stored order
  NgramIndex names;                                      // distinct case-folded symbol names
  std::vector<std::vector<std::uint32_t>> name_symbols;  // name id -> symbol indexes, ascending
  std::unordered_map<std::string_view, std::uint32_t> name_ids;
  std::vector<std::size_t> name_lengths;  // distinct byte lengths of the names
  NgramIndex paths;                       // case-folded paths, by document
};

// Reads every row of the repository (inside the caller's transaction).
std::shared_ptr<const SearchState> build_state(Database& database, std::string_view repository,
                                               std::int64_t generation);

}  // namespace repository_search

struct RepositoryIntelligence::SearchCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const repository_search::SearchState>> states;
  // Folder -> the git top level found for it, reused while no ".git" appears
  // between them and the top level keeps its own.
  std::unordered_map<std::string, std::filesystem::path> roots;
};

}  // namespace zorvik
