// Search, context packs and the rows both read. The in-memory state follows
// the index generation; the reference ranking reads every row per query.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/coding/repository_rows.hpp"
#include "zorvik/coding/repository_search_state.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

// --- Rows ---

namespace repository_rows {

Database connect(const stdfs::path& database) { return Database::open(database); }

std::optional<std::int64_t> generation(Database& database, std::string_view repository) {
  auto statement = database.prepare("SELECT generation FROM repository_state WHERE repository_id = ?1");
  statement.bind_all(repository);
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

std::int64_t characters(Database& database, std::string_view repository) {
  {
    auto state = database.prepare("SELECT characters FROM repository_state WHERE repository_id = ?1");
    state.bind_all(repository);
    if (state.step()) return state.integer(0);
  }
  std::int64_t total = 0;
  auto contents = database.prepare("SELECT content FROM repository_files WHERE repository_id = ?1");
  contents.bind_all(repository);
  while (contents.step()) total += static_cast<std::int64_t>(text::length(contents.text(0)));
  return total;
}

std::vector<std::pair<std::string, std::int64_t>> parse_terms(std::string_view json_text) {
  std::vector<std::pair<std::string, std::int64_t>> terms;
  // The index writes a plain form; anything else goes through the full parser.
  if (json_text.find('\\') != std::string_view::npos) {
    const std::optional<Json> parsed = json::try_parse(json_text);
    if (parsed && parsed->is_object()) {
      for (const auto& [term, count] : parsed->items()) {
        if (count.is_number_integer()) terms.emplace_back(term, count.get<std::int64_t>());
      }
    }
    return terms;
  }
  std::size_t i = 0;
  while ((i = json_text.find('"', i)) != std::string_view::npos) {
    const std::size_t end = json_text.find('"', i + 1);
    if (end == std::string_view::npos) break;
    const std::size_t colon = json_text.find(':', end);
    if (colon == std::string_view::npos) break;
    std::size_t digit = colon + 1;
    while (digit < json_text.size() && json_text[digit] == ' ') ++digit;
    std::int64_t count = 0;
    while (digit < json_text.size() && json_text[digit] >= '0' && json_text[digit] <= '9') {
      count = count * 10 + (json_text[digit++] - '0');
    }
    terms.emplace_back(std::string(json_text.substr(i + 1, end - i - 1)), count);
    i = digit;
  }
  return terms;
}

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < content.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace repository_rows

// --- Scoring shared by both rankings ---

double bm25_term(double count, double document_frequency, double documents, double length, double average_length) {
  const double idf = std::log(1.0 + (documents - document_frequency + 0.5) / (document_frequency + 0.5));
  return idf * count * (BM25_K1 + 1.0) /
         (count + BM25_K1 * (1.0 - BM25_B + BM25_B * length / std::max(average_length, 1.0)));
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string folded_line(std::string_view line) {
  if (!is_ascii(line)) return text::fold_case(line);
  std::string folded(line);
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return folded;
}

bool contains_any(std::string_view haystack, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return haystack.find(needle) != std::string_view::npos; });
}

std::vector<std::string> distinct(const std::vector<std::string>& terms) {
  std::vector<std::string> unique;
  for (const std::string& term : terms) {
    if (std::find(unique.begin(), unique.end(), term) == unique.end()) unique.push_back(term);
  }
  return unique;
}

}  // namespace

long long first_matching_line(std::string_view content, const std::vector<std::string>& terms) {
  const std::vector<std::string_view> lines = repository_rows::split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (contains_any(folded_line(lines[i]), terms)) return static_cast<long long>(i) + 1;
  }
  return 1;
}

// --- The in-memory state ---

namespace repository_search {
namespace {

constexpr std::uint32_t BIGRAM_FLAG = 1u << 24;

std::uint32_t trigram(std::string_view s, std::size_t i) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8) |
         static_cast<unsigned char>(s[i + 2]);
}

std::uint32_t bigram(std::string_view s, std::size_t i) {
  return BIGRAM_FLAG | (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 8) |
         static_cast<unsigned char>(s[i + 1]);
}

}  // namespace

NgramIndex::NgramIndex(std::vector<std::string> strings) : strings_(std::move(strings)) {
  for (std::uint32_t id = 0; id < strings_.size(); ++id) {
    const std::string& s = strings_[id];
    auto add = [&](std::uint32_t gram) {
      std::vector<std::uint32_t>& ids = grams_[gram];
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    };
    for (std::size_t i = 0; i + 1 < s.size(); ++i) add(bigram(s, i));
    for (std::size_t i = 0; i + 2 < s.size(); ++i) add(trigram(s, i));
  }
}

std::vector<std::uint32_t> NgramIndex::containing(std::string_view needle) const {
  if (needle.size() < 2) return {};
  // The rarest gram of the needle gives the fewest candidates to check.
  const std::vector<std::uint32_t>* rarest = nullptr;
  auto consider = [&](std::uint32_t gram) {
    const auto found = grams_.find(gram);
    static const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t>* ids = found == grams_.end() ? &none : &found->second;
    if (rarest == nullptr || ids->size() < rarest->size()) rarest = ids;
  };
  if (needle.size() == 2) consider(bigram(needle, 0));
  for (std::size_t i = 0; i + 2 < needle.size() && (rarest == nullptr || !rarest->empty()); ++i) {
    consider(trigram(needle, i));
  }
  std::vector<std::uint32_t> matches;
  for (const std::uint32_t id : *rarest) {
    if (strings_[id].find(needle) != std::string::npos) matches.push_back(id);
  }
  return matches;
}

std::shared_ptr<const SearchState> build_state(Database& database, std::string_view repository,
                                               std::int64_t generation) {
  auto state = std::make_shared<SearchState>();
  state->generation = generation;
  std::unordered_map<std::int64_t, std::uint32_t> document_of;
  std::vector<std::string> folded_paths;
  double total_length = 0;
  {
    auto files = database.prepare(
        "SELECT id, path, language, token_count, terms FROM repository_files WHERE repository_id = ?1 ORDER BY id");
    files.bind_all(repository);
    while (files.step()) {
      const auto document = static_cast<std::uint32_t>(state->documents.size());
      Document entry{files.integer(0), files.text(1), files.text(2),
                     static_cast<double>(std::max<std::int64_t>(files.integer(3), 1))};
      total_length += entry.length;
      document_of.emplace(entry.file_id, document);
      folded_paths.push_back(text::fold_case(entry.path));
      for (auto& [term, count] : repository_rows::parse_terms(files.text(4))) {
        if (count > 0) state->postings[term].push_back({document, static_cast<std::uint32_t>(count)});
      }
      state->documents.push_back(std::move(entry));
    }
  }
  if (!state->documents.empty()) state->average_length = total_length / static_cast<double>(state->documents.size());
  state->paths = NgramIndex(std::move(folded_paths));

  std::unordered_map<std::string, std::uint32_t> name_index;
  std::vector<std::string> names;
  auto symbols = database.prepare(
      "SELECT file_id, name, kind, line FROM repository_symbols WHERE repository_id = ?1 ORDER BY id");
  symbols.bind_all(repository);
  while (symbols.step()) {
    const auto document = document_of.find(symbols.integer(0));
    if (document == document_of.end()) continue;
    std::string folded = text::fold_case(symbols.text(1));
    const auto [slot, inserted] = name_index.try_emplace(folded, static_cast<std::uint32_t>(names.size()));
    if (inserted) names.push_back(std::move(folded));
    state->symbols.push_back({document->second, slot->second, symbols.text(1), symbols.text(2), symbols.integer(3)});
  }
  state->names = NgramIndex(std::move(names));
  state->name_symbols.resize(state->names.size());
  for (std::uint32_t i = 0; i < state->symbols.size(); ++i) state->name_symbols[state->symbols[i].name_id].push_back(i);
  std::unordered_set<std::size_t> lengths;
  for (std::uint32_t id = 0; id < state->names.size(); ++id) {
    state->name_ids.emplace(state->names.at(id), id);
    lengths.insert(state->names.at(id).size());
  }
  state->name_lengths.assign(lengths.begin(), lengths.end());
  std::sort(state->name_lengths.begin(), state->name_lengths.end());
  return state;
}

}  // namespace repository_search

// --- Ranking ---

struct RepositoryIntelligence::Ranked {
  std::int64_t file_id = 0;
  std::string path;
  std::string language;
  double score = 0;
  std::optional<std::int64_t> symbol_line;
  std::optional<std::string> symbol;
  std::optional<std::string> kind;
  std::int64_t line = 1;
};

namespace {

bool ranks_before(double score_a, const std::string& path_a, double score_b, const std::string& path_b) {
  if (score_a != score_b) return score_a > score_b;
  return path_a < path_b;
}

double symbol_bonus(std::string_view folded_query, std::string_view folded_name) {
  return folded_query.find(folded_name) != std::string_view::npos ? 5.0 : 2.5;
}

}  // namespace

std::vector<RepositoryIntelligence::Ranked> RepositoryIntelligence::rank_in_memory(
    const repository_search::SearchState& state, const std::vector<std::string>& terms,
    const std::string& folded_query, std::size_t limit) const {
  using repository_search::Posting;
  const std::size_t count = state.documents.size();
  const auto documents = static_cast<double>(count);
  std::vector<double> scores(count, 0.0);
  for (const std::string& term : terms) {
    const auto found = state.postings.find(term);
    if (found == state.postings.end()) continue;
    const auto frequency = static_cast<double>(found->second.size());
    for (const Posting& posting : found->second) {
      scores[posting.document] += bm25_term(posting.count, frequency, documents,
                                            state.documents[posting.document].length, state.average_length);
    }
  }
  // The first symbol of each file (in stored order) whose name contains a
  // term or occurs in the query.
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> first_symbol(count, NONE);
  auto take_name = [&](std::uint32_t name_id) {
    for (const std::uint32_t index : state.name_symbols[name_id]) {
      std::uint32_t& slot = first_symbol[state.symbols[index].document];
      slot = std::min(slot, index);
    }
  };
  const std::vector<std::string> unique_terms = distinct(terms);
  for (const std::string& term : unique_terms) {
    for (const std::uint32_t name_id : state.names.containing(term)) take_name(name_id);
  }
  std::unordered_set<std::uint32_t> named_in_query;
  for (const std::size_t length : state.name_lengths) {
    if (length > folded_query.size()) break;
    for (std::size_t at = 0; at + length <= folded_query.size(); ++at) {
      const auto found = state.name_ids.find(std::string_view(folded_query).substr(at, length));
      if (found != state.name_ids.end() && named_in_query.insert(found->second).second) take_name(found->second);
    }
  }
  std::vector<char> path_match(count, 0);
  for (const std::string& term : unique_terms) {
    for (const std::uint32_t document : state.paths.containing(term)) path_match[document] = 1;
  }
  struct Candidate {
    double score;
    std::uint32_t document;
    std::uint32_t symbol;
    double rounded = 0;
  };
  std::vector<Candidate> candidates;
  for (std::size_t document = 0; document < count; ++document) {
    double score = scores[document];
    const std::uint32_t symbol = first_symbol[document];
    if (symbol != NONE) score += symbol_bonus(folded_query, state.names.at(state.symbols[symbol].name_id));
    if (path_match[document]) score += 1.75;
    if (score > 0) candidates.push_back({score, static_cast<std::uint32_t>(document), symbol});
  }
  // Rounding is monotonic, so only files within 0.0001 of the limit-th best
  // raw score can rank among the first after rounding; rounding (a printf)
  // is the costly step, and only those need it.
  if (candidates.size() > limit) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit - 1), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    const double floor = candidates[limit - 1].score - 1e-4;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& candidate) { return candidate.score < floor; }),
                     candidates.end());
  }
  for (Candidate& candidate : candidates) candidate.rounded = numbers::round_decimal(candidate.score, 4);
  const std::size_t kept = std::min(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                    [&](const Candidate& a, const Candidate& b) {
                      return ranks_before(a.rounded, state.documents[a.document].path, b.rounded,
                                          state.documents[b.document].path);
                    });
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < kept; ++i) {
    const Candidate& candidate = candidates[i];
    const repository_search::Document& entry = state.documents[candidate.document];
    Ranked item{entry.file_id, entry.path, entry.language, candidate.rounded, {}, {}, {}, 1};
    if (candidate.symbol != NONE) {
      const repository_search::Symbol& symbol = state.symbols[candidate.symbol];
      item.symbol_line = symbol.line;
      item.symbol = symbol.name;
      item.kind = symbol.kind;
    }
    ranked.push_back(std::move(item));
  }
  return ranked;
}

// Every row read and scored, as the ranking is defined.
std::vector<RepositoryIntelligence::Ranked> RepositoryIntelligence::rank_from_rows(
    Database& database, const std::string& repository, const std::vector<std::string>& terms,
    const std::string& folded_query, std::size_t limit) const {
  struct Row {
    Ranked item;
    double length = 1;
    std::unordered_map<std::string, std::int64_t> terms;
    std::string folded_path;
    std::string content;
  };
  std::vector<Row> rows;
  std::unordered_map<std::int64_t, std::size_t> row_of;
  {
    auto files = database.prepare(
        "SELECT id, path, language, token_count, terms, content FROM repository_files WHERE repository_id = ?1 "
        "ORDER BY id");
    files.bind_all(repository);
    while (files.step()) {
      Row row;
      row.item = Ranked{files.integer(0), files.text(1), files.text(2), 0, {}, {}, {}, 1};
      row.length = static_cast<double>(std::max<std::int64_t>(files.integer(3), 1));
      for (auto& [term, count] : repository_rows::parse_terms(files.text(4))) row.terms[term] += count;
      row.folded_path = text::fold_case(row.item.path);
      row.content = files.text(5);
      row_of.emplace(row.item.file_id, rows.size());
      rows.push_back(std::move(row));
    }
  }
  struct StoredSymbol {
    std::string name;
    std::string kind;
    std::int64_t line;
  };
  std::vector<std::vector<StoredSymbol>> symbols(rows.size());
  {
    auto statement = database.prepare(
        "SELECT file_id, name, kind, line FROM repository_symbols WHERE repository_id = ?1 ORDER BY id");
    statement.bind_all(repository);
    while (statement.step()) {
      const auto found = row_of.find(statement.integer(0));
      if (found != row_of.end()) symbols[found->second].push_back({statement.text(1), statement.text(2), statement.integer(3)});
    }
  }
  std::unordered_map<std::string, double> frequency;
  double total_length = 0;
  for (const Row& row : rows) {
    total_length += row.length;
    for (const auto& [term, count] : row.terms) {
      if (count > 0) frequency[term] += 1;
    }
  }
  const auto documents = static_cast<double>(rows.size());
  const double average_length = rows.empty() ? 1 : total_length / documents;
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    double score = 0;
    for (const std::string& term : terms) {
      const auto found = row.terms.find(term);
      if (found == row.terms.end() || found->second <= 0) continue;
      score += bm25_term(static_cast<double>(found->second), frequency[term], documents, row.length, average_length);
    }
    for (const StoredSymbol& symbol : symbols[i]) {
      const std::string folded = text::fold_case(symbol.name);
      if (folded_query.find(folded) == std::string::npos && !contains_any(folded, terms)) continue;
      score += symbol_bonus(folded_query, folded);
      row.item.symbol_line = symbol.line;
      row.item.symbol = symbol.name;
      row.item.kind = symbol.kind;
      break;
    }
    if (contains_any(row.folded_path, terms)) score += 1.75;
    if (score <= 0) continue;
    row.item.score = numbers::round_decimal(score, 4);
    row.item.line = row.item.symbol_line.value_or(first_matching_line(row.content, terms));
    ranked.push_back(std::move(row.item));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return ranks_before(a.score, a.path, b.score, b.path); });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::shared_ptr<const repository_search::SearchState> RepositoryIntelligence::current_state(
    Database& database, const std::string& repository) const {
  const std::optional<std::int64_t> generation = repository_rows::generation(database, repository);
  if (generation) {
    const std::lock_guard lock(search_cache_->mutex);
    const auto found = search_cache_->states.find(repository);
    if (found != search_cache_->states.end() && found->second->generation == *generation) return found->second;
  }
  std::shared_ptr<const repository_search::SearchState> state =
      repository_search::build_state(database, repository, generation.value_or(-1));
  if (generation) {
    const std::lock_guard lock(search_cache_->mutex);
    search_cache_->states[repository] = state;
  }
  return state;
}

namespace {

std::size_t clamp_limit(long long limit) { return static_cast<std::size_t>(std::clamp(limit, 1LL, 50LL)); }

Json item_json(const RepositoryIntelligence::Ranked& item);

}  // namespace

std::vector<RepositoryIntelligence::Ranked> RepositoryIntelligence::ranked(const stdfs::path& top,
                                                                           std::string_view query, std::size_t limit,
                                                                           bool reference) {
  const std::vector<std::string> terms = repository_tokens(query);
  if (terms.empty()) return {};
  const std::string repository = repository_id(top);
  const std::string folded_query = text::fold_case(text::sanitize_utf8(query));
  Database database = repository_rows::connect(settings_.memory.database);
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      // One snapshot for the state's rows and the contents read for lines.
      Transaction snapshot(database, TransactionKind::Read);
      if (reference) {
        std::vector<Ranked> result = rank_from_rows(database, repository, terms, folded_query, limit);
        if (!result.empty() || count_files(database, repository) > 0) return result;
      } else {
        const std::shared_ptr<const repository_search::SearchState> state = current_state(database, repository);
        if (!state->documents.empty()) {
          std::vector<Ranked> result = rank_in_memory(*state, terms, folded_query, limit);
          add_lines(database, result, terms);
          return result;
        }
      }
    }
    if (attempt == 0) index(top);
  }
  return {};
}

std::int64_t RepositoryIntelligence::count_files(Database& database, const std::string& repository) {
  auto statement = database.prepare("SELECT COUNT(*) FROM repository_files WHERE repository_id = ?1");
  statement.bind_all(repository);
  statement.step();
  return statement.integer(0);
}

void RepositoryIntelligence::add_lines(Database& database, std::vector<Ranked>& ranked,
                                       const std::vector<std::string>& terms) {
  for (Ranked& item : ranked) {
    if (item.symbol_line) {
      item.line = *item.symbol_line;
      continue;
    }
    auto statement = database.prepare("SELECT content FROM repository_files WHERE id = ?1");
    statement.bind_all(item.file_id);
    item.line = statement.step() ? first_matching_line(statement.text(0), terms) : 1;
  }
}

Json RepositoryIntelligence::search(const stdfs::path& path, std::string_view query, long long limit) {
  Json items = Json::array();
  for (const Ranked& item : ranked(root(path), query, clamp_limit(limit), false)) items.push_back(item_json(item));
  return items;
}

Json RepositoryIntelligence::search_reference(const stdfs::path& path, std::string_view query, long long limit) {
  Json items = Json::array();
  for (const Ranked& item : ranked(root(path), query, clamp_limit(limit), true)) items.push_back(item_json(item));
  return items;
}

namespace {

Json item_json(const RepositoryIntelligence::Ranked& item) {
  Json entry = Json::object();
  entry["path"] = item.path;
  entry["language"] = item.language;
  entry["score"] = item.score;
  entry["line"] = item.line;
  entry["symbol"] = item.symbol ? Json(*item.symbol) : Json(nullptr);
  entry["kind"] = item.kind ? Json(*item.kind) : Json(nullptr);
  return entry;
}

constexpr long long SNIPPET_LINES_BEFORE = 12;
constexpr long long SNIPPET_LINES_AFTER = 18;

struct Snippet {
  long long start_line = 1;
  long long end_line = 0;
  std::string text;
};

Snippet snippet_around(std::string_view content, long long line) {
  const std::vector<std::string_view> lines = repository_rows::split_lines(content);
  const auto count = static_cast<long long>(lines.size());
  const long long center = std::clamp(line, 1LL, std::max(count, 1LL));
  Snippet snippet;
  snippet.start_line = std::max(1LL, center - SNIPPET_LINES_BEFORE);
  snippet.end_line = std::min(count, center + SNIPPET_LINES_AFTER);
  for (long long number = snippet.start_line; number <= snippet.end_line; ++number) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%5lld | ", number);
    if (number > snippet.start_line) snippet.text += '\n';
    snippet.text += prefix;
    snippet.text += lines[static_cast<std::size_t>(number - 1)];
  }
  return snippet;
}

}  // namespace

Json RepositoryIntelligence::context_pack(const stdfs::path& path, std::string_view query,
                                          std::optional<long long> char_budget) {
  const stdfs::path top = root(path);
  const std::string repository = repository_id(top);
  const long long wanted = char_budget && *char_budget != 0 ? *char_budget : settings_.repository.context_char_budget;
  const long long budget = std::clamp(wanted, 1000LL, 120000LL);
  const std::vector<Ranked> results = ranked(top, query, 30, false);
  Database database = repository_rows::connect(settings_.memory.database);
  const std::int64_t full = repository_rows::characters(database, repository);
  Json items = Json::array();
  long long used = 0;
  for (const Ranked& result : results) {
    auto statement =
        database.prepare("SELECT content, content_hash FROM repository_files WHERE repository_id = ?1 AND path = ?2");
    statement.bind_all(repository, result.path);
    if (!statement.step()) continue;  // re-indexed away since the search
    Snippet snippet = snippet_around(statement.text(0), result.line);
    const auto cost = static_cast<long long>(text::length(snippet.text));
    if (!items.empty() && used + cost > budget) continue;
    Json item = item_json(result);
    item["start_line"] = snippet.start_line;
    item["end_line"] = snippet.end_line;
    item["content_hash"] = statement.text(1);
    item["snippet"] = std::move(snippet.text);
    items.push_back(std::move(item));
    used += cost;
    if (used >= budget) break;
  }
  Json pack = Json::object();
  pack["repository"] = top.string();
  pack["query"] = std::string(query);
  pack["items"] = std::move(items);
  pack["selected_chars"] = used;
  pack["full_repository_chars"] = full;
  pack["context_reduction_percent"] =
      full == 0 ? 0.0 : numbers::round_decimal(std::max(0.0, (1.0 - static_cast<double>(used) / static_cast<double>(full)) * 100.0), 2);
  pack["traceable"] = true;
  return pack;
}

}  // namespace zorvik
