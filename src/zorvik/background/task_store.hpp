// background/: durable tasks (this header: their records and the store that
// keeps them in the tasks, task_events, task_checkpoints and
// task_dependencies tables) and, beside them, agent teams. Background work
// takes the agent's turn as a callable, so this folder sits below agent/ and
// includes only platform/, core/, persistence/, models/ and tools/.
//
// Thread-safety: every member of TaskStore may be called from any thread at
// once. Each operation runs on a connection no other thread uses meanwhile
// (kept open in a small pool) and commits before it returns; every write is
// one BEGIN IMMEDIATE transaction, so concurrent writers never see a half
// done change. Failures: DatabaseError (a lock held past the five-second
// busy wait included) and TaskNotFoundError propagate; a failed operation
// commits nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

struct AgentEvent;

// A prompt is cut to this many characters when a task is created.
inline constexpr std::size_t TASK_PROMPT_LIMIT = 50000;
// Failure texts stored on a task are cut to this many characters.
inline constexpr std::size_t TASK_ERROR_LIMIT = 2000;
// The error of a task that a process left running when it ended.
inline constexpr std::string_view INTERRUPTED_ERROR = "توقفت العملية السابقة قبل الإكمال";

enum class TaskState { Planned, Running, WaitingApproval, Paused, Completed, Failed, Cancelled };

// "planned", "running", "waiting_approval", "paused", "completed", "failed",
// "cancelled".
std::string_view task_state_name(TaskState state);
// Throws ValidationError for any other text.
TaskState parse_task_state(std::string_view name);

// No task (or dependency) has the id. The message is the id in single
// quotes, as the page shows it.
class TaskNotFoundError : public KeyNotFoundError {
 public:
  explicit TaskNotFoundError(const std::string& task_id) : KeyNotFoundError("'" + task_id + "'") {}
};

// A task operation refused in the task's current state (a resume of a
// completed task, a run whose dependency is unfinished, ...).
class TaskError : public Error {
 public:
  explicit TaskError(const std::string& message, ErrorKind kind = ErrorKind::InvalidArgument)
      : Error(message, kind) {}
  std::string_view type_name() const override { return "TaskError"; }
};

// One tasks row with its dependencies, members in the order of its JSON form.
struct TaskRecord {
  std::string id;
  std::string prompt;
  std::string mode = "auto";
  bool research_mode = false;
  TaskState state = TaskState::Planned;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> conversation_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::int64_t attempt = 0;
  double timeout_seconds = 0;
  std::int64_t max_tool_calls = 0;
  std::int64_t tool_calls_used = 0;
  bool mutating_tools_used = false;
  bool resumable = true;
  std::vector<std::string> dependencies;

  // The 19 members in order, the state as its string, absent texts null.
  Json to_json() const;
};

// One stored event of a task.
struct TaskEvent {
  std::int64_t sequence = 0;
  std::string type;
  Json payload;  // an object
  std::string created_at;
  Json to_json() const;  // {"sequence", "type", "payload", "created_at"}
};

// The columns update() may change, and their values (a text, a number, a
// boolean or null). The state is given as a TaskState.
enum class TaskColumn {
  State,
  StartedAt,
  CompletedAt,
  ConversationId,
  Result,
  Error,
  Attempt,
  ToolCallsUsed,
  MutatingToolsUsed,
  Resumable
};
using TaskValue = std::variant<std::nullptr_t, std::string, std::int64_t, bool, TaskState>;
using TaskChanges = std::vector<std::pair<TaskColumn, TaskValue>>;

struct NewTask {
  std::string prompt;  // already cut
  std::string mode = "auto";
  bool research_mode = false;
  double timeout_seconds = 3600;
  std::int64_t max_tool_calls = 80;
  std::vector<std::string> dependencies;  // ids of existing tasks, each once
  std::optional<std::string> conversation_id;
};

// One approval a task asked for while nobody was there to answer at once
// (a task running in the background): it waits in the store until a
// process answers it, or until its task stops waiting.
struct TaskApproval {
  std::int64_t id = 0;
  std::string task_id;
  std::string tool;
  Json arguments;  // as events show them: secrets redacted, long texts cut
  std::string state = "pending";  // "pending", "approved", "refused" or "withdrawn"
  std::string requested_at;
  std::optional<std::string> answered_at;

  // {"id", "task_id", "tool", "arguments", "state", "requested_at",
  // "answered_at"}, the last null while it is pending.
  Json to_json() const;
};

// What a recorded event did to its task, for the engine.
struct RecordedEvent {
  std::int64_t sequence = 0;
  TaskRecord record;  // after the event's changes
};

class TaskStore {
 public:
  // Uses the database file at `database` (migrated already by the memory
  // store); opens nothing yet.
  explicit TaskStore(std::filesystem::path database, Durability durability = Durability::Normal);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  const std::filesystem::path& database() const { return database_; }

  // Inserts a "planned" task (both times now) and its dependency rows in
  // one transaction and returns it as read back. Throws TaskNotFoundError
  // for an unknown dependency (nothing written).
  TaskRecord create(const NewTask& task);
  // Throws TaskNotFoundError.
  TaskRecord get(std::string_view task_id);
  // The `limit` most recently updated tasks, latest first.
  std::vector<TaskRecord> list(std::int64_t limit = 50);
  // Sets the columns and updated_at in one transaction; nothing for an empty
  // list. Throws TaskNotFoundError (nothing written) for an unknown task.
  TaskRecord update(std::string_view task_id, const TaskChanges& changes);
  // Like update(), but only while the task is in one of `from`; returns
  // nothing (and writes nothing) when it is not.
  std::optional<TaskRecord> update_if(std::string_view task_id, const std::vector<TaskState>& from,
                                      const TaskChanges& changes);

  // Inserts the event's row; returns its sequence number.
  std::int64_t append_event(const AgentEvent& event);
  // Events with a sequence above `after`, ascending, at most `limit`.
  std::vector<TaskEvent> events(std::string_view task_id, std::int64_t after = 0, std::int64_t limit = 200);
  void checkpoint(std::string_view task_id, std::string_view name, const Json& payload, bool safe);

  // The event's row, the change it makes to its task (approval waits, the
  // sensitive-call mark, the tool count) and its checkpoint, in one
  // transaction: all are stored, or nothing is. Throws TaskNotFoundError
  // when the event's task does not exist (nothing written).
  RecordedEvent record_event(const AgentEvent& event);

  // Stores a pending approval of the task, withdrawing any the task left
  // pending before (a task asks one at a time). Throws TaskNotFoundError.
  TaskApproval request_approval(std::string_view task_id, std::string_view tool, const Json& arguments);
  // The approval of that id (its current state); throws KeyNotFoundError.
  TaskApproval approval(std::int64_t approval_id);
  // The task's pending approvals, oldest first.
  std::vector<TaskApproval> pending_approvals(std::string_view task_id);
  // Answers the task's pending approval; nothing when none is pending.
  std::optional<TaskApproval> answer_approval(std::string_view task_id, bool approved);
  // Marks the approval "withdrawn" when it is still pending: its task no
  // longer waits for it.
  void withdraw_approval(std::int64_t approval_id);

  // Ids of the tasks in "running" or "waiting_approval".
  std::vector<std::string> interrupted_ids();
  // Marks the tasks "paused" with INTERRUPTED_ERROR, in one transaction,
  // those still in "running" or "waiting_approval", and withdraws their
  // pending approvals; returns how many tasks changed.
  std::int64_t mark_interrupted(const std::vector<std::string>& task_ids);
  // Marks every task in "running" or "waiting_approval" that way, also one
  // a live process still runs, and withdraws every pending approval;
  // returns the number of tasks changed. The engine's
  // initialize() spares live runs and is the one the program uses.
  std::int64_t recover_interrupted();

 private:
  class Lease;
  Lease connection();

  const std::filesystem::path database_;
  const Durability durability_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Database>> idle_;
};

}  // namespace zorvik
