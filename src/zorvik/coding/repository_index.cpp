#include "zorvik/coding/repository_index.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "zorvik/coding/coding_error.hpp"
#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/coding/repository_rows.hpp"
#include "zorvik/coding/repository_search_state.hpp"
#include "zorvik/coding/source_outline.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/platform/file_info.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/drive_analyzer.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

// Beyond the drive analyzer's set: folders that hold copies, environments or
// generated material rather than the project's own sources.
constexpr std::array<std::string_view, 7> EXTRA_EXCLUDED_FOLDERS = {
    "logs", "venv", "external", "_internal", "reference", "references", ".venv"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> LANGUAGES = {{
    {".py", "python"},   {".js", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},
    {".tsx", "typescript"}, {".php", "php"},    {".go", "go"},          {".rs", "rust"},
    {".java", "java"},   {".kt", "kotlin"},     {".cs", "csharp"},      {".c", "c"},
    {".h", "c"},         {".cpp", "cpp"},       {".hpp", "cpp"},        {".rb", "ruby"},
    {".md", "markdown"}, {".toml", "toml"},     {".json", "json"},      {".yaml", "yaml"},
    {".yml", "yaml"},
}};

constexpr std::array<std::string_view, 4> LANGUAGE_SERVERS = {"pyright-langserver", "typescript-language-server",
                                                              "rust-analyzer", "gopls"};

// The extension from the last dot, case-folded; a name whose only dot starts
// it has none.
std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::fold_case(name.substr(dot));
}

// --- The walk ---

struct WalkEntry {
  stdfs::path absolute;
  std::string relative;
  std::string extension;
  std::string language;
};

struct Walk {
  std::vector<WalkEntry> files;
  std::size_t skipped = 0;  // links leaving the roots, unreadable names, special files
  bool truncated = false;
};

class Walker {
 public:
  Walker(const PolicyEngine& policy, stdfs::path root, std::size_t max_files)
      : policy_(policy), root_(std::move(root)), max_files_(max_files) {}

  Walk run() {
    std::vector<std::pair<stdfs::path, std::string>> folders = {{root_, ""}};
    while (!folders.empty() && !walk_.truncated) {
      auto [folder, relative] = std::move(folders.back());
      folders.pop_back();
      visit(folder, relative, folders);
    }
    return std::move(walk_);
  }

 private:
  void visit(const stdfs::path& folder, const std::string& relative,
             std::vector<std::pair<stdfs::path, std::string>>& folders) {
    std::vector<fs::DirectoryEntry> entries;
    try {
      entries = fs::list_entries(folder);
    } catch (const OsError&) {
      return;  // a folder that cannot be listed holds nothing we can read
    }
    // Code-point order everywhere, so a walk cut at max_files always keeps
    // the same files.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<stdfs::path, std::string>> subfolders;
    for (const fs::DirectoryEntry& entry : entries) {
      if (entry.kind == fs::EntryKind::Directory) {
        if (wanted_folder(folder / entry.name, entry.name)) {
          subfolders.emplace_back(folder / entry.name, relative + entry.name + "/");
        }
        continue;
      }
      consider_file(folder / entry.name, relative + entry.name, entry);
      if (walk_.truncated) return;
    }
    folders.insert(folders.end(), std::make_move_iterator(subfolders.rbegin()),
                   std::make_move_iterator(subfolders.rend()));
  }

  bool wanted_folder(const stdfs::path& path, std::string_view name) const {
    return !is_excluded_repository_folder(text::fold_case(text::sanitize_utf8(name))) &&
           !PolicyEngine::is_sensitive_resolved_path(path);
  }

  void consider_file(const stdfs::path& path, const std::string& relative, const fs::DirectoryEntry& entry) {
    const std::string extension = extension_of(text::sanitize_utf8(entry.name));
    const std::optional<std::string> language = repository_language(entry.name);
    if (!language) return;
    if (entry.kind == fs::EntryKind::RegularFile && PolicyEngine::is_sensitive_resolved_path(path)) return;
    if (walk_.files.size() >= max_files_) {
      walk_.truncated = true;
      return;
    }
    if (!text::is_valid_utf8(relative) || !readable_file(path, entry.kind)) {
      ++walk_.skipped;
      return;
    }
    walk_.files.push_back({path, relative, extension, *language});
  }

  // A link is read only when it ends inside the roots at a readable file; a
  // FIFO, socket or device never is.
  bool readable_file(const stdfs::path& path, fs::EntryKind kind) const {
    if (kind == fs::EntryKind::RegularFile) return true;
    if (kind != fs::EntryKind::SymbolicLink) return false;
    try {
      policy_.assert_readable(path);
      return true;
    } catch (const OsError&) {
      return false;  // outside the roots, sensitive, a loop or dangling
    }
  }

  const PolicyEngine& policy_;
  stdfs::path root_;
  std::size_t max_files_;
  Walk walk_;
};

// --- Reading and parsing (no database access) ---

enum class FileState { Skipped, Unchanged, Changed };

struct FileOutcome {
  FileState state = FileState::Skipped;
  std::int64_t characters = 0;
  std::string hash;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t token_count = 0;
  std::string terms;
  std::string content;
  SourceOutline outline;
};

std::int64_t modification_ns(const stdfs::path& path) {
  std::error_code error;
  const auto written = stdfs::last_write_time(path, error);
  if (error) return 0;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

// `{"term": count, ...}` in order of first occurrence. Terms are identifiers
// or Arabic letters, so nothing needs escaping.
std::string terms_json(const std::vector<std::string>& tokens, std::int64_t& token_count) {
  std::unordered_map<std::string_view, std::size_t> positions;
  std::vector<std::pair<std::string_view, std::int64_t>> counts;
  for (const std::string& token : tokens) {
    const auto [it, inserted] = positions.try_emplace(token, counts.size());
    if (inserted) counts.emplace_back(token, 0);
    ++counts[it->second].second;
  }
  token_count = static_cast<std::int64_t>(tokens.size());
  std::string json = "{";
  for (const auto& [term, count] : counts) {
    if (json.size() > 1) json += ", ";
    json += '"';
    json += term;
    json += "\": ";
    json += std::to_string(count);
  }
  return json + "}";
}

// Code points of text known to be valid UTF-8: the bytes that do not
// continue a sequence. An unchanged re-index costs little more than a read
// and a hash, so this runs over every file.
std::int64_t valid_utf8_length(std::string_view valid) {
  std::int64_t count = 0;
  for (const char c : valid) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

FileOutcome read_file(const WalkEntry& entry, const std::string* stored_hash, std::uint64_t max_bytes) {
  FileOutcome outcome;
  std::string bytes;
  try {
    bytes = fs::read_regular_file_prefix(entry.absolute, max_bytes);
  } catch (const OsError&) {
    return outcome;  // gone, special, unreadable: skipped, earlier rows kept
  }
  if (bytes.size() > max_bytes) return outcome;
  outcome.size = static_cast<std::int64_t>(bytes.size());
  outcome.content = text::is_valid_utf8(bytes) ? std::move(bytes) : text::sanitize_utf8(bytes);
  outcome.characters = valid_utf8_length(outcome.content);
  outcome.hash = hashing::sha256_hex(outcome.content);
  if (stored_hash != nullptr && *stored_hash == outcome.hash) {
    outcome.state = FileState::Unchanged;
    outcome.content.clear();
    return outcome;
  }
  outcome.state = FileState::Changed;
  outcome.mtime_ns = modification_ns(entry.absolute);
  outcome.terms = terms_json(repository_tokens(outcome.content), outcome.token_count);
  outcome.outline = extract_outline(entry.language, outcome.content, entry.extension);
  return outcome;
}

std::vector<FileOutcome> read_all(const std::vector<WalkEntry>& files,
                                  const std::unordered_map<std::string, std::string>& stored, std::uint64_t max_bytes,
                                  const RepositoryIntelligence::Progress& progress, std::stop_token stop) {
  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex progress_mutex;
  auto work = [&] {
    for (std::size_t i = next++; i < files.size() && !stop.stop_requested(); i = next++) {
      const auto found = stored.find(files[i].relative);
      outcomes[i] = read_file(files[i], found == stored.end() ? nullptr : &found->second, max_bytes);
      const std::size_t finished = ++done;
      if (progress && (finished % 64 == 0 || finished == files.size())) {
        const std::lock_guard lock(progress_mutex);
        progress(finished, files.size());
      }
    }
  };
  const unsigned helpers = std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u) - 1;
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < helpers && i + 1 < files.size(); ++i) threads.emplace_back(work);
  work();
  threads.clear();
  if (stop.stop_requested()) throw CancelledError();
  return outcomes;
}

// --- Writing ---

struct Counts {
  std::int64_t changed = 0;
  std::int64_t unchanged = 0;
  std::int64_t removed = 0;
  std::int64_t skipped = 0;
  std::int64_t scanned_chars = 0;
};

void delete_file_rows(Database& database, std::int64_t file_id) {
  database.prepare("DELETE FROM repository_symbols WHERE file_id = ?1").bind_all(file_id).run();
  database.prepare("DELETE FROM repository_edges WHERE file_id = ?1").bind_all(file_id).run();
  database.prepare("DELETE FROM repository_files WHERE id = ?1").bind_all(file_id).run();
}

struct StoredFile {
  std::int64_t id = 0;
  std::string hash;
};

std::optional<StoredFile> stored_file(Database& database, std::string_view repository, std::string_view path) {
  auto statement =
      database.prepare("SELECT id, content_hash FROM repository_files WHERE repository_id = ?1 AND path = ?2");
  statement.bind_all(repository, path);
  if (!statement.step()) return std::nullopt;
  return StoredFile{statement.integer(0), statement.text(1)};
}

void insert_file(Database& database, std::string_view repository, const std::string& root, const WalkEntry& entry,
                 const FileOutcome& outcome, const std::string& now) {
  database
      .prepare(
          "INSERT INTO repository_files (repository_id, root, path, content_hash, language, size, mtime_ns, "
          "token_count, terms, content, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind_all(repository, root, entry.relative, outcome.hash, entry.language, outcome.size, outcome.mtime_ns,
                outcome.token_count, outcome.terms, outcome.content, now)
      .run();
  const std::int64_t file_id = database.last_insert_rowid();
  for (const SourceSymbol& symbol : outcome.outline.symbols) {
    database
        .prepare(
            "INSERT INTO repository_symbols (repository_id, file_id, name, kind, line, end_line, signature) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(repository, file_id, symbol.name, symbol.kind, static_cast<std::int64_t>(symbol.line),
                  static_cast<std::int64_t>(symbol.end_line), symbol.signature)
        .run();
  }
  for (const SourceEdge& edge : outcome.outline.edges) {
    database
        .prepare(
            "INSERT INTO repository_edges (repository_id, file_id, source, target, kind, line) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(repository, file_id, edge.source, edge.target, edge.kind, static_cast<std::int64_t>(edge.line))
        .run();
  }
}

std::unordered_map<std::string, std::string> stored_hashes(Database& database, std::string_view repository) {
  std::unordered_map<std::string, std::string> hashes;
  auto statement = database.prepare("SELECT path, content_hash FROM repository_files WHERE repository_id = ?1");
  statement.bind_all(repository);
  while (statement.step()) hashes.emplace(statement.text(0), statement.text(1));
  return hashes;
}

std::int64_t count_rows(Database& database, std::string_view table, std::string_view repository) {
  auto statement = database.prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE repository_id = ?1");
  statement.bind_all(repository);
  statement.step();
  return statement.integer(0);
}

// Characters of the files whose stored rows stay although this run did not
// read them (skipped files).
std::int64_t kept_characters(Database& database, std::string_view repository,
                             const std::unordered_set<std::string>& read_paths) {
  std::int64_t total = 0;
  auto statement = database.prepare("SELECT path, content FROM repository_files WHERE repository_id = ?1");
  statement.bind_all(repository);
  while (statement.step()) {
    if (!read_paths.contains(statement.text(0))) total += static_cast<std::int64_t>(text::length(statement.text(1)));
  }
  return total;
}

void write_state(Database& database, std::string_view repository, const std::string& root, std::int64_t characters,
                 const std::string& now) {
  database
      .prepare(
          "INSERT INTO repository_state (repository_id, root, generation, files, characters, updated_at) "
          "VALUES (?1, ?2, 1, (SELECT COUNT(*) FROM repository_files WHERE repository_id = ?1), ?3, ?4) "
          "ON CONFLICT(repository_id) DO UPDATE SET root = excluded.root, generation = generation + 1, "
          "files = excluded.files, characters = excluded.characters, updated_at = excluded.updated_at")
      .bind_all(repository, root, characters, now)
      .run();
}

std::vector<std::int64_t> unseen_files(Database& database, std::string_view repository,
                                       const std::unordered_set<std::string>& seen) {
  std::vector<std::int64_t> gone;
  auto listed = database.prepare("SELECT id, path FROM repository_files WHERE repository_id = ?1");
  listed.bind_all(repository);
  while (listed.step()) {
    if (!seen.contains(listed.text(1))) gone.push_back(listed.integer(0));
  }
  return gone;
}

// One short write transaction: each changed file's stored hash is checked
// again (another run may have written the same text meanwhile), then the
// files not seen by the walk go.
void apply(Database& database, std::string_view repository, const std::string& root, const Walk& walk,
           const std::vector<FileOutcome>& outcomes, Counts& counts) {
  const std::string now = time::now_iso();
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> read_paths;
  std::int64_t characters = 0;
  bool wrote = false;
  Transaction transaction(database, TransactionKind::Write);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const WalkEntry& entry = walk.files[i];
    const FileOutcome& outcome = outcomes[i];
    seen.insert(entry.relative);
    if (outcome.state == FileState::Skipped) continue;
    read_paths.insert(entry.relative);
    characters += outcome.characters;
    if (outcome.state == FileState::Unchanged) continue;
    const std::optional<StoredFile> stored = stored_file(database, repository, entry.relative);
    if (stored && stored->hash == outcome.hash) {
      ++counts.unchanged;
      --counts.changed;
      continue;
    }
    if (stored) delete_file_rows(database, stored->id);
    insert_file(database, repository, root, entry, outcome, now);
    wrote = true;
  }
  const std::vector<std::int64_t> gone = unseen_files(database, repository, seen);
  for (const std::int64_t file_id : gone) delete_file_rows(database, file_id);
  counts.removed = static_cast<std::int64_t>(gone.size());
  wrote = wrote || !gone.empty();
  if (wrote || !repository_rows::generation(database, repository)) {
    characters += kept_characters(database, repository, read_paths);
    write_state(database, repository, root, characters, now);
  }
  transaction.commit();
}

// One index run per repository at a time in this process.
std::mutex& repository_mutex(const std::string& repository) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  const std::lock_guard lock(table_mutex);
  auto& slot = mutexes[repository];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Json stats_of(Database& database, const std::string& root, const std::string& repository) {
  Json result = Json::object();
  result["repository"] = root;
  result["repository_id"] = repository;
  Transaction snapshot(database, TransactionKind::Read);
  result["files"] = count_rows(database, "repository_files", repository);
  result["symbols"] = count_rows(database, "repository_symbols", repository);
  result["edges"] = count_rows(database, "repository_edges", repository);
  result["characters"] = repository_rows::characters(database, repository);
  snapshot.commit();
  return result;
}

bool is_identifier_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_part(unsigned char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// U+0600..U+06FF is encoded as D8 80 .. DB BF.
bool is_arabic_at(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) >= 0xD8 &&
         static_cast<unsigned char>(text[i]) <= 0xDB && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
}

}  // namespace

// --- Free helpers ---

std::vector<std::string> repository_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_identifier_start(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_identifier_part(static_cast<unsigned char>(text[end]))) ++end;
      if (end - i >= 2) {
        std::string token(text.substr(i, end - i));
        for (char& ch : token) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        tokens.push_back(std::move(token));
      }
      i = end;
      continue;
    }
    if (is_arabic_at(text, i)) {
      std::size_t end = i;
      while (is_arabic_at(text, end)) end += 2;
      if (end - i >= 4) tokens.emplace_back(text.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
  }
  return tokens;
}

std::optional<std::string> repository_language(std::string_view file_name) {
  const std::string extension = extension_of(text::sanitize_utf8(file_name));
  if (extension.empty()) return std::nullopt;
  for (const auto& [known, language] : LANGUAGES) {
    if (known == extension) return std::string(language);
  }
  return std::nullopt;
}

std::string repository_id(const stdfs::path& root) { return hashing::sha256_hex(fs::path_key(root)).substr(0, 24); }

bool is_excluded_repository_folder(std::string_view folded_name) {
  return is_excluded_directory(folded_name) ||
         std::find(EXTRA_EXCLUDED_FOLDERS.begin(), EXTRA_EXCLUDED_FOLDERS.end(), folded_name) !=
             EXTRA_EXCLUDED_FOLDERS.end();
}

long long forget_repository_rows(const stdfs::path& database_path, const stdfs::path& root) {
  std::error_code error;
  if (!stdfs::exists(database_path, error)) return 0;
  const std::string repository = repository_id(root);
  Database database = repository_rows::connect(database_path);
  Transaction transaction(database, TransactionKind::Write);
  for (const char* table : {"repository_symbols", "repository_edges"}) {
    database.prepare("DELETE FROM " + std::string(table) + " WHERE repository_id = ?1").bind_all(repository).run();
  }
  database.prepare("DELETE FROM repository_files WHERE repository_id = ?1").bind_all(repository).run();
  const long long removed = database.changes();
  database.prepare("DELETE FROM repository_state WHERE repository_id = ?1").bind_all(repository).run();
  transaction.commit();
  return removed;
}

// --- RepositoryIntelligence ---

RepositoryIntelligence::RepositoryIntelligence(const Settings& settings, const PolicyEngine& policy)
    : settings_(settings),
      policy_(policy),
      workspace_(std::make_unique<CodingWorkspace>(settings, policy)),
      search_cache_(std::make_unique<SearchCache>()) {}

RepositoryIntelligence::~RepositoryIntelligence() = default;

namespace {

bool has_git_entry(const stdfs::path& folder) {
  std::error_code error;
  return stdfs::exists(folder / ".git", error);
}

// The root found for `folder` still holds: git's top level keeps its ".git"
// and none appeared in a folder between them; a folder outside any work tree
// still has no ".git" in it or above it.
bool top_level_holds(const stdfs::path& folder, const stdfs::path& top) {
  const bool in_work_tree = has_git_entry(top);
  if (!in_work_tree && folder != top) return false;
  for (stdfs::path current = folder;; current = current.parent_path()) {
    if (in_work_tree && current == top) return true;
    if (has_git_entry(current)) return false;
    if (current == current.parent_path()) return !in_work_tree;
  }
}

}  // namespace

stdfs::path RepositoryIntelligence::root(const stdfs::path& path) const {
  stdfs::path folder = policy_.assert_readable(path);
  std::error_code error;
  if (stdfs::is_regular_file(folder, error)) folder = folder.parent_path();
  if (!stdfs::is_directory(folder, error)) throw CodingError(std::string(NOT_A_REPOSITORY_FOLDER_MESSAGE));
  // Asking git costs a process per call; a search should not.
  std::optional<stdfs::path> known;
  {
    const std::lock_guard lock(search_cache_->mutex);
    const auto found = search_cache_->roots.find(folder.string());
    if (found != search_cache_->roots.end()) known = found->second;
  }
  if (known && top_level_holds(folder, *known)) return policy_.assert_readable(*known);
  const stdfs::path top = workspace_->repository_root(folder, false);
  if (top_level_holds(folder, top)) {
    const std::lock_guard lock(search_cache_->mutex);
    search_cache_->roots[folder.string()] = top;
  }
  return top;
}

Json RepositoryIntelligence::index(const stdfs::path& path, const Progress& progress, std::stop_token stop) {
  const double started = time::monotonic_seconds();
  const stdfs::path top = root(path);
  const std::string root_text = top.string();
  const std::string repository = repository_id(top);
  const std::lock_guard run_lock(repository_mutex(repository));
  const Walk walk = Walker(policy_, top, static_cast<std::size_t>(std::max(settings_.repository.max_files, 1LL))).run();
  Database database = repository_rows::connect(settings_.memory.database);
  const std::vector<FileOutcome> outcomes =
      read_all(walk.files, stored_hashes(database, repository),
               static_cast<std::uint64_t>(std::max(settings_.repository.max_file_bytes, 0LL)), progress, stop);
  Counts counts;
  counts.skipped = static_cast<std::int64_t>(walk.skipped);
  for (const FileOutcome& outcome : outcomes) {
    if (outcome.state == FileState::Skipped) ++counts.skipped;
    if (outcome.state == FileState::Unchanged) ++counts.unchanged;
    if (outcome.state == FileState::Changed) ++counts.changed;
    counts.scanned_chars += outcome.characters;
  }
  apply(database, repository, root_text, walk, outcomes, counts);
  Json result = stats_of(database, root_text, repository);
  result["changed_files"] = counts.changed;
  result["unchanged_files"] = counts.unchanged;
  result["removed_files"] = counts.removed;
  result["skipped_files"] = counts.skipped;
  result["scanned_chars"] = counts.scanned_chars;
  result["duration_ms"] = numbers::round_decimal((time::monotonic_seconds() - started) * 1000.0, 1);
  result["parser"] = parser_label();
  result["lsp_servers"] = lsp_servers();
  result["incremental"] = true;
  result["truncated"] = walk.truncated;
  return result;
}

Json RepositoryIntelligence::stats(const stdfs::path& path) const {
  const stdfs::path top = root(path);
  Database database = repository_rows::connect(settings_.memory.database);
  return stats_of(database, top.string(), repository_id(top));
}

Json RepositoryIntelligence::forget(const stdfs::path& path) {
  // A moved or deleted folder is forgotten under the path it had.
  std::error_code error;
  const stdfs::path absolute = stdfs::absolute(path, error).lexically_normal();
  const stdfs::path top = stdfs::exists(absolute, error) ? root(absolute) : policy_.assert_readable(absolute);
  std::string top_text = top.string();
  while (top_text.size() > 1 && top_text.back() == '/') top_text.pop_back();
  const std::lock_guard run_lock(repository_mutex(repository_id(top_text)));
  Json result = Json::object();
  result["repository"] = top_text;
  result["repository_id"] = repository_id(top_text);
  result["removed_files"] = forget_repository_rows(settings_.memory.database, top_text);
  return result;
}

std::optional<std::string> RepositoryIntelligence::cache_get(std::string_view kind, std::string_view key,
                                                             std::string_view value_hash) {
  const std::string cache_key = hashing::sha256_hex(std::string(kind) + std::string(1, '\0') + std::string(key));
  Database database = repository_rows::connect(settings_.memory.database);
  Transaction transaction(database, TransactionKind::Write);
  std::string payload;
  {
    auto lookup = database.prepare("SELECT value_hash, payload FROM repository_cache WHERE cache_key = ?1");
    lookup.bind_all(cache_key);
    if (!lookup.step() || lookup.text(0) != value_hash) return std::nullopt;
    payload = lookup.text(1);
  }
  database.prepare("UPDATE repository_cache SET hits = hits + 1, accessed_at = ?2 WHERE cache_key = ?1")
      .bind_all(cache_key, time::now_iso())
      .run();
  transaction.commit();
  return payload;
}

void RepositoryIntelligence::cache_put(std::string_view kind, std::string_view key, std::string_view value_hash,
                                       std::string_view payload) {
  const std::string cache_key = hashing::sha256_hex(std::string(kind) + std::string(1, '\0') + std::string(key));
  const std::string now = time::now_iso();
  Database database = repository_rows::connect(settings_.memory.database);
  Transaction transaction(database, TransactionKind::Write);
  database
      .prepare(
          "INSERT INTO repository_cache (cache_key, kind, value_hash, payload, hits, created_at, accessed_at) "
          "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5) ON CONFLICT(cache_key) DO UPDATE SET value_hash = excluded.value_hash, "
          "payload = excluded.payload, accessed_at = excluded.accessed_at")
      .bind_all(cache_key, text::cut(kind, 40), value_hash, payload, now)
      .run();
  database
      .prepare(
          "DELETE FROM repository_cache WHERE cache_key IN (SELECT cache_key FROM repository_cache "
          "ORDER BY accessed_at, rowid LIMIT max((SELECT COUNT(*) FROM repository_cache) - ?1, 0))")
      .bind_all(static_cast<std::int64_t>(settings_.repository.cache_max_entries))
      .run();
  transaction.commit();
}

std::string RepositoryIntelligence::parser_label() { return "tree-sitter+native"; }

std::vector<std::string> RepositoryIntelligence::lsp_servers() {
  std::vector<std::string> found;
  for (const std::string_view name : LANGUAGE_SERVERS) {
    if (process::find_program(name)) found.emplace_back(name);
  }
  return found;
}

}  // namespace zorvik
