// The agent's long-term memory and record keeper: conversations and their
// messages, saved notes ("memories"), the working context kept per
// conversation, the audit trail (a table and the append-only file
// logs/audit.jsonl) and the per-model routing metrics.
//
// Thread-safety: every member may be called from any thread at once. Each
// operation runs on a connection that no other thread uses meanwhile and
// commits before it returns; connections are kept open between operations
// (with their prepared statements) in a small pool owned by the store.
// Writers coordinate only through the write-ahead log and the five-second
// busy wait. Appends to the audit file are serialised by one lock of the
// process, each line written with one write.
//
// Failures: database errors (DatabaseError, a lock held past the busy wait
// included) and file errors (OsError) propagate unchanged; a failed
// operation commits nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

struct AgentEvent;
struct Settings;

// Limits applied on write, in characters (code points).
inline constexpr std::size_t MESSAGE_CONTENT_LIMIT = 50000;
inline constexpr std::size_t MEMORY_TEXT_LIMIT = 10000;
inline constexpr std::size_t MEMORY_TAGS_LIMIT = 500;
inline constexpr std::size_t CONVERSATION_TITLE_LIMIT = 120;
inline constexpr std::size_t AUDIT_PAYLOAD_LIMIT = 50000;
inline constexpr std::size_t ACTIVE_GOAL_LIMIT = 8000;
inline constexpr std::size_t LAST_ASSISTANT_LIMIT = 12000;
inline constexpr std::size_t CONTINUITY_NOTE_LIMIT = 2000;
inline constexpr std::size_t CONTINUITY_NOTES_LIMIT = 10000;

// Shown for a conversation that has no title.
inline constexpr std::string_view DEFAULT_CONVERSATION_TITLE = "محادثة جديدة";
// Names the source of an excerpt whose conversation has no title.
inline constexpr std::string_view EARLIER_CONVERSATION_TITLE = "محادثة سابقة";

struct MemoryStoreOptions {
  std::filesystem::path database;   // the SQLite file, absolute
  std::filesystem::path audit_log;  // the JSON Lines audit file, absolute
  // Connections kept open for later operations. 0 opens a fresh connection
  // for every operation and closes it afterwards.
  std::size_t idle_connections = 8;
  // Normal: a commit survives a crash of the program but may be lost to a
  // power cut; Full flushes every commit to the disk (one flush each).
  Durability durability = Durability::Normal;

  // The paths of memory.database and memory.audit_log (already resolved).
  static MemoryStoreOptions from_settings(const Settings& settings);
};

struct StoredMessage {
  std::string role;
  std::string content;
  std::string created_at;
  std::int64_t id = 0;
  // What the program recorded with it as JSON text, e.g. the model that
  // answered and whether the answer was stopped.
  std::string metadata = "{}";
  Json to_json() const;  // {"role", "content", "created_at"}
  // to_json with "id" and "metadata": the form the page shows.
  Json to_page_json() const;
};

// Where a search found a conversation: its title, or the content of its
// newest matching message, cut around the match.
struct ConversationMatch {
  std::string conversation_id;
  std::string title;
  std::optional<std::string> updated_at;
  std::string field;                // "title" or "content"
  std::optional<std::string> role;  // the message's, for a content match
  std::string before;
  std::string text;
  std::string after;
  // {"conversation_id", "title", "updated_at", "match": {"field", "role", "before", "text", "after"}}
  Json to_json() const;
};

struct WorkingContext {
  std::string active_goal;
  std::string last_assistant;
  std::string continuity_notes;
  std::string updated_at;
  Json to_json() const;  // {"active_goal", "last_assistant", "continuity_notes", "updated_at"}
};

// A conversation as listed or found. Listing fills every member (the title
// defaults to DEFAULT_CONVERSATION_TITLE); a search leaves the title as
// stored (possibly absent) and fills neither message_count nor preview.
struct ConversationSummary {
  std::string id;
  std::optional<std::string> title;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::int64_t> message_count;
  std::optional<std::string> preview;
  // {"id", "title", "created_at", "updated_at"} and, when filled,
  // "message_count" and "preview".
  Json to_json() const;
};

struct ModelMetric {
  std::string task_type;
  std::string provider;
  std::string model;
  std::int64_t samples = 0;
  std::int64_t successes = 0;
  double total_latency_seconds = 0;
  double total_cost_usd = 0;
  std::int64_t quality_samples = 0;
  double total_quality = 0;
  std::string updated_at;
  Json to_json() const;  // the ten columns, in table order
};

class MemoryStore {
 public:
  // Builds the store without touching the disk; initialize() prepares it.
  explicit MemoryStore(MemoryStoreOptions options);
  // A store that is initialized and ready. Throws as initialize() does.
  static std::unique_ptr<MemoryStore> open(MemoryStoreOptions options);

  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore();

  // Creates the parent folders of the database and the audit file, switches
  // the database to write-ahead logging and migrates its schema. Must finish
  // before any other operation; calling it again does no harm.
  void initialize();

  const MemoryStoreOptions& options() const { return options_; }

  // Closes the idle connections and keeps none from now on: an operation
  // still running opens and closes its own (at shutdown).
  void close_connections();

  // A new conversation with a fresh UUID; returns the id.
  std::string new_conversation(const std::optional<std::string>& title = std::nullopt);
  // Stores the message (content cut to MESSAGE_CONTENT_LIMIT) and marks the
  // conversation updated, together. The conversation is not checked.
  // Returns the message's id.
  std::int64_t add_message(std::string_view conversation_id, std::string_view role, std::string_view content,
                           std::string_view metadata = "{}");
  // Removes the conversation's messages from `message_id` on (that one
  // included); returns how many left.
  std::int64_t remove_messages_from(std::string_view conversation_id, std::int64_t message_id);
  // The conversation's newest message of that role, or nothing.
  std::optional<StoredMessage> last_message(std::string_view conversation_id, std::string_view role);
  // The most recently updated conversation's id, or nothing.
  std::optional<std::string> latest_conversation();
  // The newest `limit` messages, oldest first.
  std::vector<StoredMessage> get_messages(std::string_view conversation_id, std::int64_t limit = 30);
  // The newest messages that fit the character budget, oldest first; the
  // newest message is always included.
  std::vector<StoredMessage> context_messages(std::string_view conversation_id, std::int64_t limit = 80,
                                              std::int64_t char_budget = 60000);

  // Rebuilds the conversation's working context from its newest messages.
  void update_working_context(std::string_view conversation_id);
  std::optional<WorkingContext> get_working_context(std::string_view conversation_id);

  // Excerpts of other conversations related to the query, as
  // "[title] excerpt", best match first.
  std::vector<std::string> recall_conversation_messages(std::string_view query,
                                                        const std::optional<std::string>& exclude_conversation_id,
                                                        std::int64_t limit = 4);

  // True for a short agreement ("ok", "نعم", "go ahead!") that carries no
  // request of its own.
  static bool is_acknowledgement(std::string_view text);

  std::vector<ConversationSummary> list_conversations(std::int64_t limit = 50);
  // Conversations whose title or messages contain the query (LIKE rules:
  // ASCII case ignored, "%" and "_" are wildcards); a blank query lists.
  std::vector<ConversationSummary> search_conversations(std::string_view query, std::int64_t limit = 30);
  // Conversations whose title or message contents contain the query (case
  // ignored for ASCII letters; "%" and "_" match themselves), newest first,
  // each with where it matched: the title first, else the newest matching
  // message, cut to `context_chars` either side. A blank query finds nothing.
  std::vector<ConversationMatch> find_conversations(std::string_view query, std::int64_t limit = 50,
                                                    std::size_t context_chars = 40);
  // True when a conversation row with this id exists.
  bool has_conversation(std::string_view conversation_id);
  // Unknown ids change nothing and raise nothing.
  void rename_conversation(std::string_view conversation_id, std::string_view title);
  // Deletes the messages, the working context and the conversation row in
  // one transaction; the audit trail and any task or team rows naming it
  // stay.
  void delete_conversation(std::string_view conversation_id);

  void remember(std::string_view text, std::string_view tags = "");
  // Texts of the memories containing any of the query's words, newest first.
  std::vector<std::string> recall(std::string_view query, std::int64_t limit = 5);

  // Writes one audit record: a row of the audit table (payload JSON cut to
  // AUDIT_PAYLOAD_LIMIT), committed first, then one whole line of the audit
  // file with the uncut payload. When the file append fails the row stays
  // and the error propagates.
  void audit(std::string_view event_type, const Json& payload);
  // Audits an agent event under its type name with its JSON form as payload.
  void audit(const AgentEvent& event);

  // Rows for the task type and for "general", most samples first.
  std::vector<ModelMetric> model_metrics(std::string_view task_type);
  void record_model_metric(std::string_view task_type, std::string_view provider, std::string_view model,
                           double latency_seconds, bool success, double cost_usd = 0.0,
                           std::optional<double> quality = std::nullopt);

 private:
  class Lease;
  Lease connection();
  void give_back(std::unique_ptr<Database> database);
  std::vector<StoredMessage> newest_messages(Database& database, std::string_view conversation_id,
                                             std::int64_t limit);

  const MemoryStoreOptions options_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Database>> idle_;
  bool pooling_ = true;
};

}  // namespace zorvik
