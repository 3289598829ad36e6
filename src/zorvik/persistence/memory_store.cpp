/*
 * Stores conversations, messages, a per-conversation working context, free-text memories, audit
 * events and per-model routing metrics in an SQLite database (WAL journal, rowids, upserts). Each
 * public MemoryStore method checks out a connection through a Lease for one operation; when the
 * lease ends, the connection goes back to an idle list unless close_connections stopped pooling or
 * the list is full. Create the store through open, which creates the directories, sets WAL mode
 * and migrates the schema before any other call. Writes that span several statements run inside a
 * Transaction that is committed at the end. Recall across conversations scores recent messages in
 * memory with per-query token searchers, while search and find use LIKE in SQL, and audit writes
 * both a table row and a JSON line in a file.
 */
#include "zorvik/persistence/memory_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "zorvik/core/config.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// Exact normalized forms that is_acknowledgement accepts after case folding, turning punctuation
// into spaces and collapsing whitespace, so each entry must be lower case with single spaces.
constexpr std::array<std::string_view, 13> ACKNOWLEDGEMENTS{
    "ok",   "yes",   "okay",  "نعم",        "نفذ",          "ابدأ",    "تمام",
    "نفذي", "ابدئي", "موافق", "موافق ابدأ", "نعم من فضلك", "go ahead",
};
// A normalized text that begins with this prefix also counts as an acknowledgement, provided it is
// no longer than SHORT_ACKNOWLEDGEMENT_LIMIT code points.
constexpr std::string_view ACKNOWLEDGEMENT_PREFIX = "نعم";
// Used twice: as the early cutoff on word characters and as the code-point length cap for the
// prefix rule.
constexpr std::size_t SHORT_ACKNOWLEDGEMENT_LIMIT = 18;

// Compared exactly against folded tokens, and only after the length filter in query_tokens.
constexpr std::array<std::string_view, 12> STOP_WORDS{
    "عن", "في", "مع", "من", "إلى", "الى", "على", "هذا", "هذه", "التي", "الذي", "هناك",
};

constexpr std::size_t MAX_QUERY_TOKENS = 10;
constexpr std::size_t MIN_TOKEN_LENGTH = 3;
// Only this many newest user and assistant messages are scored; older ones never reach recall.
constexpr std::int64_t RECALL_CANDIDATES = 400;
constexpr std::size_t EXCERPT_LIMIT = 3000;
// The working context is rebuilt from this many newest messages of the conversation.
constexpr std::int64_t WORKING_CONTEXT_MESSAGES = 24;
constexpr std::size_t CONTINUITY_REQUESTS = 5;
constexpr std::size_t PREVIEW_LIMIT = 120;
constexpr std::size_t MAX_RECALL_WORDS = 6;
// Upper bound that search_conversations and find_conversations clamp the caller's limit to; the
// lower bound is one.
constexpr std::int64_t MAX_SEARCH_RESULTS = 200;

// A letter or digit of any script, or the underscore. Combining marks are
// not word characters.
bool is_word_character(char32_t code_point) {
  if (code_point == U'_') return true;
  // An empty category is taken as not a word character.
  const std::string_view category = text::general_category(code_point);
  return !category.empty() && (category[0] == 'L' || category[0] == 'N');
}

// Returns true at the first word character past the limit, so with limit 18 a text holding 19
// letters gives true, and punctuation or spaces never count.
bool has_more_word_characters(std::string_view value, std::size_t limit) {
  std::size_t count = 0;
  for (const char32_t code_point : text::decode(value)) {
    if (is_word_character(code_point) && ++count > limit) return true;
  }
  return false;
}

// Every code point of the block joins a word run, letters or not.
bool is_arabic_block(char32_t code_point) { return code_point >= 0x0600 && code_point <= 0x06FF; }

bool is_stop_word(std::string_view word) {
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end();
}

// The case-folded query's word runs (Arabic marks stay inside a word) that
// are longer than two characters and not stop words; at most ten, in order.
std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::u32string run;
  // Run length is counted in code points, so Arabic marks kept in the run count toward the
  // three-character minimum.
  const auto flush = [&] {
    if (run.size() >= MIN_TOKEN_LENGTH) {
      std::string token = text::encode(run);
      if (!is_stop_word(token)) tokens.push_back(std::move(token));
    }
    run.clear();
  };
  for (const char32_t code_point : text::decode(text::fold_case(query))) {
    if (is_word_character(code_point) || is_arabic_block(code_point)) {
      run.push_back(code_point);
      continue;
    }
    flush();
    // Stops reading the query once ten tokens are held; the run is already cleared, so the final
    // flush adds nothing.
    if (tokens.size() >= MAX_QUERY_TOKENS) break;
  }
  flush();
  if (tokens.size() > MAX_QUERY_TOKENS) tokens.resize(MAX_QUERY_TOKENS);
  return tokens;
}

// Splits into runs of non-space code points, with punctuation left attached; empty or all-space
// input gives no words.
std::vector<std::string> split_whitespace(std::string_view value) {
  std::vector<std::string> words;
  std::u32string word;
  for (const char32_t code_point : text::decode(value)) {
    if (!text::is_space(code_point)) {
      word.push_back(code_point);
      continue;
    }
    if (!word.empty()) words.push_back(text::encode(word));
    word.clear();
  }
  if (!word.empty()) words.push_back(text::encode(word));
  return words;
}

// An empty title is treated the same as a missing one.
std::string title_or(const std::optional<std::string>& title, std::string_view fallback) {
  if (!title || title->empty()) return std::string(fallback);
  return *title;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Every process-wide append to an audit file goes through this lock, so two
// threads never interleave their lines.
std::mutex& audit_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Deleter for unique_ptr, so the file is closed on every early throw in append_line.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Maps errno to the exception type callers can tell apart, and puts the path and the system's
// message in the text.
[[noreturn]] void throw_file_error(const std::filesystem::path& path, int error) {
  const std::string message = "cannot append to " + path.string() + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) throw PermissionDeniedError(message);
  if (error == ENOENT) throw FileNotFoundError(message);
  throw OsError(message);
}

// Appends the line with one unbuffered write under the process-wide lock.
void append_line(const std::filesystem::path& path, const std::string& line) {
  std::lock_guard lock(audit_file_mutex());
  // The file is opened in append mode for each line and closed again, so nothing stays open
  // between audit calls.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "ab"));
  if (!file) throw_file_error(path, errno);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  // A short write throws with the errno left by fwrite.
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) throw_file_error(path, errno);
  // release hands the handle over so the deleter cannot close it a second time, and a failed close
  // is still reported.
  if (std::fclose(file.release()) != 0) throw_file_error(path, errno);
}

// Reads "role, content, created_at, id, metadata".
StoredMessage read_message(const Statement& row) {
  return {row.text(0), row.text(1), row.text(2), row.integer(3), row.text(4)};
}

// ASCII letters lowered, every other byte kept: the case rule of LIKE, with
// byte offsets unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The query as a LIKE pattern that matches it literally anywhere.
std::string contains_pattern(std::string_view query) {
  std::string pattern = "%";
  for (const char c : query) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// `text` cut around the first match of `lowered_query`, or nothing.
std::optional<std::array<std::string, 3>> cut_around(std::string_view text, std::string_view lowered_query,
                                                     std::size_t context_chars) {
  // ascii_lower keeps byte offsets, so the position found in the lowered copy indexes the original
  // text directly.
  const std::size_t at = ascii_lower(text).find(lowered_query);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view head = text.substr(0, at);
  const std::string_view rest = text.substr(at + lowered_query.size());
  std::string before = text::tail(head, context_chars);
  // The ellipsis is added only when context was actually dropped; for example, "Hello World again"
  // with query "world" and three context characters gives "…lo ", "World", " ag…".
  if (before.size() < head.size()) before = "…" + before;
  std::string after = text::cut(rest, context_chars);
  if (after.size() < rest.size()) after += "…";
  // The middle part is taken from the original text, so it keeps the case the text had.
  return std::array<std::string, 3>{std::move(before), std::string(text.substr(at, lowered_query.size())),
                                    std::move(after)};
}

// Reads the columns of list_conversations in order: a null title becomes the default, and the
// latest message content is cut to PREVIEW_LIMIT as the preview.
ConversationSummary read_listed(const Statement& row) {
  ConversationSummary summary;
  summary.id = row.text(0);
  summary.title = title_or(row.optional_text(1), DEFAULT_CONVERSATION_TITLE);
  summary.created_at = row.text(2);
  summary.updated_at = row.optional_text(3);
  summary.message_count = row.integer(4);
  summary.preview = text::cut(row.text(5), PREVIEW_LIMIT);
  return summary;
}

// One message that scored at least one token in recall, along with its conversation title and time
// for sorting and labelling.
struct Candidate {
  std::string content;
  std::optional<std::string> title;
  std::string created_at;
  std::size_t score = 0;
};

// The text case-folded. Scoring folds hundreds of messages per query, so
// text made only of ASCII and the Arabic block (U+0600..U+06FF, two-byte
// sequences led by 0xD8..0xDB), which fold to ASCII lower case and to
// themselves, is folded here directly; any other text takes the full
// Unicode folding.
std::string fold_for_matching(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t index = 0; index < value.size();) {
    const auto byte = static_cast<unsigned char>(value[index]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
      ++index;
      continue;
    }
    // A lead byte at the end of the string, or one not followed by a continuation byte, counts as
    // non-Arabic.
    const bool arabic = byte >= 0xD8 && byte <= 0xDB && index + 1 < value.size() &&
                        (static_cast<unsigned char>(value[index + 1]) & 0xC0) == 0x80;
    // On the first byte outside the fast path, the partial output is discarded and the whole value
    // is folded in full.
    if (!arabic) return text::fold_case(value);
    out.append(value.substr(index, 2));
    index += 2;
  }
  return out;
}

// The query's tokens, each with a Horspool search table built once per query.
// std::string::find looks for a token's first byte and compares from there,
// and an Arabic token's lead byte (0xD8 or 0xD9) is every other byte of
// Arabic text: scoring 400 candidates that way was the turn's largest cost.
class TokenMatcher {
 public:
  explicit TokenMatcher(const std::vector<std::string>& tokens) {
    searchers_.reserve(tokens.size());
    // Each searcher keeps iterators into the caller's token strings, so the tokens vector must
    // outlive the matcher.
    for (const auto& token : tokens) searchers_.emplace_back(token.begin(), token.end());
  }

  // How many of the tokens occur in the case-folded content.
  std::size_t score(std::string_view content) const {
    const std::string folded = fold_for_matching(content);
    std::size_t score = 0;
    for (const auto& searcher : searchers_) {
      if (std::search(folded.begin(), folded.end(), searcher) != folded.end()) ++score;
    }
    return score;
  }

 private:
  std::vector<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searchers_;
};

// Keeps the last five requests, each as a "- " line cut to CONTINUITY_NOTE_LIMIT, then cuts the
// joined text; with seven requests, indices 2 to 6 are used, and no requests give an empty string.
std::string continuity_notes(const std::vector<std::string>& requests) {
  const std::size_t first = requests.size() > CONTINUITY_REQUESTS ? requests.size() - CONTINUITY_REQUESTS : 0;
  std::string notes;
  for (std::size_t index = first; index < requests.size(); ++index) {
    if (!notes.empty()) notes += '\n';
    notes += "- " + text::cut(requests[index], CONTINUITY_NOTE_LIMIT);
  }
  return text::cut(notes, CONTINUITY_NOTES_LIMIT);
}

}  // namespace

// ---- Records ----

MemoryStoreOptions MemoryStoreOptions::from_settings(const Settings& settings) {
  MemoryStoreOptions options;
  options.database = settings.memory.database;
  options.audit_log = settings.memory.audit_log;
  return options;
}

// Leaves out id and metadata.
Json StoredMessage::to_json() const {
  Json out = Json::object();
  out["role"] = role;
  out["content"] = content;
  out["created_at"] = created_at;
  return out;
}

Json StoredMessage::to_page_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["role"] = role;
  out["content"] = content;
  out["created_at"] = created_at;
  // Metadata that does not parse, or that parses to something other than an object, is emitted as
  // an empty object.
  auto decoded = json::try_parse(metadata);
  out["metadata"] = decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
  return out;
}

// The match details are nested under "match"; role is null for title matches.
Json ConversationMatch::to_json() const {
  Json match = Json::object({{"field", field},
                             {"role", role ? Json(*role) : Json(nullptr)},
                             {"before", before},
                             {"text", text},
                             {"after", after}});
  return Json::object({{"conversation_id", conversation_id},
                       {"title", title},
                       {"updated_at", updated_at ? Json(*updated_at) : Json(nullptr)},
                       {"match", std::move(match)}});
}

Json WorkingContext::to_json() const {
  Json out = Json::object();
  out["active_goal"] = active_goal;
  out["last_assistant"] = last_assistant;
  out["continuity_notes"] = continuity_notes;
  out["updated_at"] = updated_at;
  return out;
}

Json ConversationSummary::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = optional_json(title);
  out["created_at"] = created_at;
  out["updated_at"] = optional_json(updated_at);
  // Count and preview are omitted when unset, as in search_conversations results.
  if (message_count) out["message_count"] = *message_count;
  if (preview) out["preview"] = *preview;
  return out;
}

// Emits the stored running sums; no averages are computed here.
Json ModelMetric::to_json() const {
  Json out = Json::object();
  out["task_type"] = task_type;
  out["provider"] = provider;
  out["model"] = model;
  out["samples"] = samples;
  out["successes"] = successes;
  out["total_latency_seconds"] = total_latency_seconds;
  out["total_cost_usd"] = total_cost_usd;
  out["quality_samples"] = quality_samples;
  out["total_quality"] = total_quality;
  out["updated_at"] = updated_at;
  return out;
}

// ---- Connections ----

// A connection checked out of the pool for one operation; handed back (or
// closed when the pool is full) when the lease goes.
class MemoryStore::Lease {
 public:
  Lease(MemoryStore& store, std::unique_ptr<Database> database) : store_(store), database_(std::move(database)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Runs even while an exception unwinds. Methods declare their Transaction after the lease, so
  // the transaction ends before the connection is handed back.
  ~Lease() { store_.give_back(std::move(database_)); }
  // Lease has no copy or move, so it is initialized directly from connection() through guaranteed
  // copy elision.
  Database& operator*() const { return *database_; }
  Database* operator->() const { return database_.get(); }

 private:
  MemoryStore& store_;
  std::unique_ptr<Database> database_;
};

MemoryStore::MemoryStore(MemoryStoreOptions options) : options_(std::move(options)) {}

MemoryStore::~MemoryStore() = default;

// Only construction through open runs initialize; if initialize throws, the unique_ptr frees the
// half-built store.
std::unique_ptr<MemoryStore> MemoryStore::open(MemoryStoreOptions options) {
  auto store = std::make_unique<MemoryStore>(std::move(options));
  store->initialize();
  return store;
}

// The pool lock is held only while popping, so opening a new database never blocks other threads.
// Idle connections are reused last-in first-out, and nothing caps how many connections are open at
// once.
MemoryStore::Lease MemoryStore::connection() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      auto database = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(database));
    }
  }
  return Lease(*this, std::make_unique<Database>(Database::open(options_.database, options_.durability)));
}

void MemoryStore::give_back(std::unique_ptr<Database> database) {
  // A connection left inside a transaction (which only a bug could cause)
  // is closed, never reused.
  if (!database || database->in_transaction()) return;
  std::lock_guard lock(pool_mutex_);
  // A connection not pushed here is destroyed when the parameter goes out of scope, so once
  // pooling_ is false every returned connection is closed.
  if (pooling_ && idle_.size() < options_.idle_connections) idle_.push_back(std::move(database));
}

// The idle connections are swapped out under the lock and destroyed after it is released, when
// closing goes out of scope; leases still checked out close when they return.
void MemoryStore::close_connections() {
  std::vector<std::unique_ptr<Database>> closing;
  {
    std::lock_guard lock(pool_mutex_);
    pooling_ = false;
    closing.swap(idle_);
  }
}

void MemoryStore::initialize() {
  std::filesystem::create_directories(options_.database.parent_path());
  std::filesystem::create_directories(options_.audit_log.parent_path());
  auto database = connection();
  // SQLite keeps WAL mode in the database file, so setting it once on the first connection covers
  // the later ones.
  database->execute("PRAGMA journal_mode=WAL");
  migrate_database(*database);
}

// ---- Conversations and messages ----

std::string MemoryStore::new_conversation(const std::optional<std::string>& title) {
  const std::string id = ids::uuid4();
  const std::string now = time::now_iso();
  auto database = connection();
  database->prepare("INSERT INTO conversations(id, created_at, updated_at, title) VALUES (?1, ?2, ?2, ?3)")
      .bind_all(id, now, title)
      .run();
  return id;
}

std::int64_t MemoryStore::add_message(std::string_view conversation_id, std::string_view role,
                                      std::string_view content, std::string_view metadata) {
  const std::string now = time::now_iso();
  // Content is cut to MESSAGE_CONTENT_LIMIT before it is stored.
  const std::string stored = text::cut(content, MESSAGE_CONTENT_LIMIT);
  auto database = connection();
  // Insert and touch share one transaction, so a stored message always comes with the
  // conversation's new updated_at.
  Transaction transaction(*database);
  database
      ->prepare("INSERT INTO messages(conversation_id, role, content, created_at, metadata) "
                "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind_all(conversation_id, role, stored, now, metadata)
      .run();
  // The new message's rowid, read before commit; the following UPDATE does not change it.
  const std::int64_t id = database->last_insert_rowid();
  database->prepare("UPDATE conversations SET updated_at = ?2 WHERE id = ?1").bind_all(conversation_id, now).run();
  transaction.commit();
  return id;
}

// Deletes the given message and every later one in the conversation, since ids grow with
// insertion; for ids 5, 6 and 7, passing 6 removes two.
std::int64_t MemoryStore::remove_messages_from(std::string_view conversation_id, std::int64_t message_id) {
  auto database = connection();
  Transaction transaction(*database);
  database->prepare("DELETE FROM messages WHERE conversation_id = ?1 AND id >= ?2")
      .bind_all(conversation_id, message_id)
      .run();
  // Read inside the transaction, straight after the DELETE; zero when nothing matched.
  const std::int64_t removed = database->changes();
  transaction.commit();
  return removed;
}

std::optional<StoredMessage> MemoryStore::last_message(std::string_view conversation_id, std::string_view role) {
  auto database = connection();
  auto query = database->prepare(
      "SELECT role, content, created_at, id, metadata FROM messages WHERE conversation_id = ?1 AND role = ?2 "
      "ORDER BY id DESC LIMIT 1");
  query.bind_all(conversation_id, role);
  if (!query.step()) return std::nullopt;
  return read_message(query);
}

// Ties on updated_at fall back to created_at; the text ordering relies on now_iso strings sorting
// chronologically.
std::optional<std::string> MemoryStore::latest_conversation() {
  auto database = connection();
  auto query = database->prepare("SELECT id FROM conversations ORDER BY updated_at DESC, created_at DESC LIMIT 1");
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

// Takes a Database& so callers inside a transaction can reuse their connection. Fetches
// newest-first by id and reverses, so with limit 3 and ids 1 to 5 it returns 3, 4, 5.
std::vector<StoredMessage> MemoryStore::newest_messages(Database& database, std::string_view conversation_id,
                                                        std::int64_t limit) {
  auto query = database.prepare(
      "SELECT role, content, created_at, id, metadata FROM messages WHERE conversation_id = ?1 "
      "ORDER BY id DESC LIMIT ?2");
  query.bind(1, conversation_id).bind(2, limit);
  std::vector<StoredMessage> messages;
  while (query.step()) messages.push_back(read_message(query));
  std::reverse(messages.begin(), messages.end());
  return messages;
}

std::vector<StoredMessage> MemoryStore::get_messages(std::string_view conversation_id, std::int64_t limit) {
  auto database = connection();
  return newest_messages(*database, conversation_id, limit);
}

std::vector<StoredMessage> MemoryStore::context_messages(std::string_view conversation_id, std::int64_t limit,
                                                         std::int64_t char_budget) {
  std::vector<StoredMessage> fetched;
  {
    auto database = connection();
    // Always fetches at least two messages; the lease ends with this block, before the budget
    // walk.
    fetched = newest_messages(*database, conversation_id, std::max<std::int64_t>(2, limit));
  }
  const std::size_t budget = static_cast<std::size_t>(std::max<std::int64_t>(1, char_budget));
  std::size_t total = 0;
  std::size_t taken = 0;
  // Walks from newest to oldest and always keeps the newest, even over budget. With budget 100 and
  // lengths 50, 40, 70 (oldest first), only the 70-character message stays, because adding 40
  // makes 110.
  for (auto it = fetched.rbegin(); it != fetched.rend(); ++it) {
    const std::size_t length = text::length(it->content);
    if (taken > 0 && total + length > budget) break;
    total += length;
    ++taken;
  }
  // Drops the older messages and keeps the taken ones in oldest-first order.
  fetched.erase(fetched.begin(), fetched.end() - static_cast<std::ptrdiff_t>(taken));
  return fetched;
}

// ---- Working context ----

void MemoryStore::update_working_context(std::string_view conversation_id) {
  auto database = connection();
  // Reads then writes: the write lock is taken first so the read sees the
  // latest messages and the upsert cannot fail on a stale snapshot.
  Transaction transaction(*database);
  std::vector<std::string> user_texts;
  std::vector<std::string> requests;
  std::string last_assistant;
  // Messages arrive oldest first, so the last assignment leaves the latest assistant reply, and
  // requests keep their order.
  for (const auto& message : newest_messages(*database, conversation_id, WORKING_CONTEXT_MESSAGES)) {
    std::string trimmed = text::trim(message.content);
    if (trimmed.empty()) continue;
    // Roles other than assistant and user do not affect the context.
    if (message.role == "assistant") {
      last_assistant = std::move(trimmed);
    } else if (message.role == "user") {
      // Acknowledgements count as user text but never as requests.
      if (!is_acknowledgement(trimmed)) requests.push_back(trimmed);
      user_texts.push_back(std::move(trimmed));
    }
  }
  // The goal is the latest non-acknowledgement request, else the latest user text, else empty. For
  // "Write a report", then a reply, then "ok", the goal is "Write a report".
  std::string active_goal;
  if (!requests.empty()) {
    active_goal = requests.back();
  } else if (!user_texts.empty()) {
    active_goal = user_texts.back();
  }
  // The upsert writes a row even when no messages qualify, with empty fields.
  database
      ->prepare(
          "INSERT INTO conversation_context(conversation_id, active_goal, last_assistant, continuity_notes, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(conversation_id) DO UPDATE SET "
          "active_goal = excluded.active_goal, last_assistant = excluded.last_assistant, "
          "continuity_notes = excluded.continuity_notes, updated_at = excluded.updated_at")
      .bind_all(conversation_id, text::cut(active_goal, ACTIVE_GOAL_LIMIT),
                text::cut(last_assistant, LAST_ASSISTANT_LIMIT), continuity_notes(requests), time::now_iso())
      .run();
  transaction.commit();
}

// Returns nullopt for a conversation whose context was never updated.
std::optional<WorkingContext> MemoryStore::get_working_context(std::string_view conversation_id) {
  auto database = connection();
  auto query = database->prepare(
      "SELECT active_goal, last_assistant, continuity_notes, updated_at FROM conversation_context "
      "WHERE conversation_id = ?1");
  query.bind(1, conversation_id);
  if (!query.step()) return std::nullopt;
  return WorkingContext{query.text(0), query.text(1), query.text(2), query.text(3)};
}

// ---- Recall across conversations ----

bool MemoryStore::is_acknowledgement(std::string_view value) {
  // Case folding turns a letter or digit into letters (and marks), never into
  // nothing, so a text with more of them than a short acknowledgement holds
  // is none; this spares folding every long message of the working context.
  if (has_more_word_characters(value, SHORT_ACKNOWLEDGEMENT_LIMIT)) return false;
  std::u32string cleaned;
  // Every character that is neither a word character nor a space becomes a space before
  // collapsing, so "Go   ahead" normalizes to "go ahead" and matches.
  for (const char32_t code_point : text::decode(text::fold_case(value))) {
    const bool keep = is_word_character(code_point) || text::is_space(code_point);
    cleaned.push_back(keep ? code_point : U' ');
  }
  const std::string normalized = text::collapse_whitespace(text::encode(cleaned));
  if (std::find(ACKNOWLEDGEMENTS.begin(), ACKNOWLEDGEMENTS.end(), normalized) != ACKNOWLEDGEMENTS.end()) {
    return true;
  }
  // The prefix rule also catches short texts that begin with the prefix but are not in the list.
  return text::length(normalized) <= SHORT_ACKNOWLEDGEMENT_LIMIT &&
         text::starts_with(normalized, ACKNOWLEDGEMENT_PREFIX);
}

std::vector<std::string> MemoryStore::recall_conversation_messages(
    std::string_view query, const std::optional<std::string>& exclude_conversation_id, std::int64_t limit) {
  // A non-positive limit returns nothing, before any tokenizing or database work.
  if (limit <= 0) return {};
  const std::vector<std::string> tokens = query_tokens(query);
  // A query that is itself an acknowledgement recalls nothing, even if it yields tokens.
  if (tokens.empty() || is_acknowledgement(query)) return {};

  const TokenMatcher matcher(tokens);
  std::vector<Candidate> candidates;
  {
    auto database = connection();
    // When no conversation is excluded, ?1 IS NULL makes the exclusion a no-op.
    auto rows = database->prepare(
        "SELECT m.content, c.title, m.created_at FROM messages m JOIN conversations c ON c.id = m.conversation_id "
        "WHERE m.role IN ('user', 'assistant') AND (?1 IS NULL OR m.conversation_id <> ?1) "
        "ORDER BY m.id DESC LIMIT ?2");
    rows.bind(1, exclude_conversation_id).bind(2, RECALL_CANDIDATES);
    while (rows.step()) {
      std::string content = rows.text(0);
      const std::size_t score = matcher.score(content);
      if (score > 0) candidates.push_back({std::move(content), rows.optional_text(1), rows.text(2), score});
    }
  }
  // Higher score first, then newer created_at; the stable sort keeps the newest-id order among
  // full ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& left, const Candidate& right) {
    if (left.score != right.score) return left.score > right.score;
    return left.created_at > right.created_at;
  });

  std::vector<std::string> excerpts;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (static_cast<std::int64_t>(excerpts.size()) >= limit) break;
    // Duplicates are detected after trim and cut and are skipped without counting toward the
    // limit.
    std::string excerpt = text::cut(text::trim(candidate.content), EXCERPT_LIMIT);
    if (!seen.insert(excerpt).second) continue;
    excerpts.push_back("[" + title_or(candidate.title, EARLIER_CONVERSATION_TITLE) + "] " + excerpt);
  }
  return excerpts;
}

// ---- Listing, search, rename, delete ----

std::vector<ConversationSummary> MemoryStore::list_conversations(std::int64_t limit) {
  auto database = connection();
  auto rows = database->prepare(
      "SELECT c.id, c.title, c.created_at, c.updated_at, "
      "(SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id), "
      "(SELECT m.content FROM messages m WHERE m.conversation_id = c.id ORDER BY m.id DESC LIMIT 1) "
      "FROM conversations c ORDER BY c.updated_at DESC LIMIT ?1");
  rows.bind(1, limit);
  std::vector<ConversationSummary> summaries;
  while (rows.step()) summaries.push_back(read_listed(rows));
  return summaries;
}

std::vector<ConversationSummary> MemoryStore::search_conversations(std::string_view query, std::int64_t limit) {
  const std::string trimmed = text::trim(query);
  // A blank query falls back to the plain listing, which does not clamp the limit.
  if (trimmed.empty()) return list_conversations(limit);
  auto database = connection();
  auto rows = database->prepare(
      "SELECT c.id, c.title, c.created_at, c.updated_at FROM conversations c "
      "WHERE c.title LIKE ?1 OR EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id "
      "AND m.content LIKE ?1) ORDER BY c.updated_at DESC LIMIT ?2");
  rows.bind(1, "%" + trimmed + "%").bind(2, std::clamp<std::int64_t>(limit, 1, MAX_SEARCH_RESULTS));
  std::vector<ConversationSummary> found;
  while (rows.step()) {
    // Count and preview are left empty, so to_json omits them.
    found.push_back({rows.text(0), rows.optional_text(1), rows.text(2), rows.optional_text(3), {}, {}});
  }
  return found;
}

std::vector<ConversationMatch> MemoryStore::find_conversations(std::string_view query, std::int64_t limit,
                                                               std::size_t context_chars) {
  const std::string trimmed = text::trim(query);
  if (trimmed.empty()) return {};
  // The lowered query locates the match in cut_around, using the same ASCII-only case rule LIKE
  // applies.
  const std::string lowered = ascii_lower(trimmed);
  auto database = connection();
  // The newest matching message of each conversation whose title does not
  // match, found in the same pass.
  auto rows = database->prepare(
      "SELECT c.id, c.title, c.updated_at, "
      "CASE WHEN c.title LIKE ?1 ESCAPE '\\' THEN NULL ELSE "
      "(SELECT m.id FROM messages m WHERE m.conversation_id = c.id AND m.content LIKE ?1 ESCAPE '\\' "
      "ORDER BY m.id DESC LIMIT 1) END AS message_id "
      "FROM conversations c WHERE c.title LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM messages m "
      "WHERE m.conversation_id = c.id AND m.content LIKE ?1 ESCAPE '\\') "
      "ORDER BY c.updated_at DESC LIMIT ?2");
  rows.bind(1, contains_pattern(trimmed)).bind(2, std::clamp<std::int64_t>(limit, 1, MAX_SEARCH_RESULTS));
  std::vector<ConversationMatch> found;
  while (rows.step()) {
    ConversationMatch match;
    match.conversation_id = rows.text(0);
    match.title = title_or(rows.optional_text(1), DEFAULT_CONVERSATION_TITLE);
    match.updated_at = rows.optional_text(2);
    std::optional<std::array<std::string, 3>> cut;
    // A null message_id comes from the CASE, meaning the title matched; a matching title is never
    // null, so cutting match.title finds it.
    if (rows.is_null(3)) {
      match.field = "title";
      cut = cut_around(match.title, lowered, context_chars);
    } else {
      match.field = "content";
      // A second statement runs on the same connection while rows is still being stepped.
      auto message = database->prepare("SELECT role, content FROM messages WHERE id = ?1");
      message.bind(1, rows.integer(3));
      if (message.step()) {
        match.role = message.text(0);
        cut = cut_around(message.text(1), lowered, context_chars);
      }
    }
    // When nothing is found, before, text and after keep their default values.
    if (cut) {
      match.before = std::move((*cut)[0]);
      match.text = std::move((*cut)[1]);
      match.after = std::move((*cut)[2]);
    }
    found.push_back(std::move(match));
  }
  return found;
}

bool MemoryStore::has_conversation(std::string_view conversation_id) {
  auto database = connection();
  auto rows = database->prepare("SELECT 1 FROM conversations WHERE id = ?1");
  rows.bind(1, conversation_id);
  // True exactly when a row with that id exists.
  return rows.step();
}

void MemoryStore::rename_conversation(std::string_view conversation_id, std::string_view title) {
  // The title is trimmed and cut, and an empty result becomes the default title. Bumping
  // updated_at moves the conversation to the top of listings; an unknown id changes no row and
  // raises nothing.
  std::string stored = text::cut(text::trim(title), CONVERSATION_TITLE_LIMIT);
  if (stored.empty()) stored = DEFAULT_CONVERSATION_TITLE;
  auto database = connection();
  database->prepare("UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1")
      .bind_all(conversation_id, stored, time::now_iso())
      .run();
}

void MemoryStore::delete_conversation(std::string_view conversation_id) {
  auto database = connection();
  // Messages, context and conversation go in one transaction, so a failure leaves all three as
  // they were.
  Transaction transaction(*database);
  database->prepare("DELETE FROM messages WHERE conversation_id = ?1").bind(1, conversation_id).run();
  // The working context holds the conversation's prompts and last answer:
  // deleting for good takes it too.
  database->prepare("DELETE FROM conversation_context WHERE conversation_id = ?1").bind(1, conversation_id).run();
  database->prepare("DELETE FROM conversations WHERE id = ?1").bind(1, conversation_id).run();
  transaction.commit();
}

// ---- Memories ----

void MemoryStore::remember(std::string_view value, std::string_view tags) {
  // Both text and tags are cut to their limits before insert.
  auto database = connection();
  database->prepare("INSERT INTO memories(text, tags, created_at) VALUES (?1, ?2, ?3)")
      .bind_all(text::cut(value, MEMORY_TEXT_LIMIT), text::cut(tags, MEMORY_TAGS_LIMIT), time::now_iso())
      .run();
}

// Example: "my cat Tom" keeps "cat" and "Tom", giving "text LIKE ?1 OR text LIKE ?2 ORDER BY id
// DESC LIMIT ?3"; a memory matching any one word is returned, newest first.
std::vector<std::string> MemoryStore::recall(std::string_view query, std::int64_t limit) {
  std::vector<std::string> words;
  for (auto& word : split_whitespace(query)) {
    // At most six words of three or more code points are kept; shorter words do not use up a slot.
    if (words.size() >= MAX_RECALL_WORDS) break;
    if (text::length(word) >= MIN_TOKEN_LENGTH) words.push_back(std::move(word));
  }
  if (words.empty()) return {};

  std::string sql = "SELECT text FROM memories WHERE ";
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (index > 0) sql += " OR ";
    sql += "text LIKE ?" + std::to_string(index + 1);
  }
  sql += " ORDER BY id DESC LIMIT ?" + std::to_string(words.size() + 1);

  auto database = connection();
  auto rows = database->prepare(sql);
  // Parameters are numbered from one in the same order the placeholders were written, and the
  // limit takes the last number.
  int parameter = 0;
  for (const auto& word : words) rows.bind(++parameter, "%" + word + "%");
  rows.bind(++parameter, limit);
  std::vector<std::string> texts;
  while (rows.step()) texts.push_back(rows.text(0));
  return texts;
}

// ---- Audit trail ----

void MemoryStore::audit(std::string_view event_type, const Json& payload) {
  // Only the database copy of the payload is cut; the file line carries the full payload, and both
  // share one timestamp.
  const std::string stored = text::cut(json::dump_spaced(payload), AUDIT_PAYLOAD_LIMIT);
  const std::string now = time::now_iso();
  {
    // The lease ends with this block, so no connection is held during the file append. If the
    // append throws, the table row is already written.
    auto database = connection();
    database->prepare("INSERT INTO audit(event_type, payload, created_at) VALUES (?1, ?2, ?3)")
        .bind_all(event_type, stored, now)
        .run();
  }
  Json line = Json::object();
  line["at"] = now;
  line["type"] = event_type;
  line["payload"] = payload;
  append_line(options_.audit_log, json::dump_spaced(line) + "\n");
}

// Records the event under its type name, with the event's JSON as payload.
void MemoryStore::audit(const AgentEvent& event) { audit(event_type_name(event.type), event.to_json()); }

// ---- Routing metrics ----

std::vector<ModelMetric> MemoryStore::model_metrics(std::string_view task_type) {
  auto database = connection();
  // Returns rows for the task type and for 'general', most-sampled first; passing 'general'
  // returns only those.
  auto rows = database->prepare(
      "SELECT task_type, provider, model, samples, successes, total_latency_seconds, total_cost_usd, "
      "quality_samples, total_quality, updated_at FROM model_metrics WHERE task_type IN (?1, 'general') "
      "ORDER BY samples DESC");
  rows.bind(1, task_type);
  std::vector<ModelMetric> metrics;
  while (rows.step()) {
    metrics.push_back({rows.text(0), rows.text(1), rows.text(2), rows.integer(3), rows.integer(4), rows.real(5),
                       rows.real(6), rows.integer(7), rows.real(8), rows.text(9)});
  }
  return metrics;
}

// The upsert adds to running sums, and negative latency or cost is stored as zero. Calls with
// quality 0.8 and then none give samples 2, quality_samples 1 and total_quality 0.8.
void MemoryStore::record_model_metric(std::string_view task_type, std::string_view provider, std::string_view model,
                                      double latency_seconds, bool success, double cost_usd,
                                      std::optional<double> quality) {
  auto database = connection();
  database
      ->prepare(
          "INSERT INTO model_metrics(task_type, provider, model, samples, successes, total_latency_seconds, "
          "total_cost_usd, quality_samples, total_quality, updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT(task_type, provider, model) DO UPDATE SET samples = samples + 1, "
          "successes = successes + excluded.successes, "
          "total_latency_seconds = total_latency_seconds + excluded.total_latency_seconds, "
          "total_cost_usd = total_cost_usd + excluded.total_cost_usd, "
          "quality_samples = quality_samples + excluded.quality_samples, "
          "total_quality = total_quality + excluded.total_quality, updated_at = excluded.updated_at")
      .bind_all(task_type, provider, model, success ? 1 : 0, std::max(0.0, latency_seconds), std::max(0.0, cost_usd),
                quality ? 1 : 0, quality.value_or(0.0), time::now_iso())
      .run();
}

}  // namespace zorvik
