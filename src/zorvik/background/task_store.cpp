/*
 * Keeps tasks, their dependencies, events, checkpoints and approvals in one database file, and
 * gives each public call its own connection leased from a small pool, so calls from different
 * threads do not share a connection. Every write that reads before it writes runs in one
 * transaction on that connection, so the check and the change see the same rows. record_event() is
 * the path by which an agent event both lands in task_events and moves its task's state or
 * counters in a single commit. update_if() is the compare-and-set on a task's state.
 * mark_interrupted() and recover_interrupted() turn runs left "running" or "waiting_approval" into
 * "paused" and withdraw their pending approvals.
 */
#include "zorvik/background/task_store.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zorvik/core/events.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// The most connections kept idle for reuse; a lease returned while the pool is full closes its
// connection instead.
constexpr std::size_t IDLE_CONNECTIONS = 4;

// Indexed by the TaskState value, so this order must match the enumerators' order for
// task_state_name() and parse_task_state() to agree.
constexpr std::array<std::string_view, 7> STATE_NAMES = {"planned",   "running", "waiting_approval", "paused",
                                                         "completed", "failed",  "cancelled"};

// The column order here is the order read_row() reads by index; a column added or moved must
// change both.
constexpr const char* SELECT_TASK =
    "SELECT id, prompt, mode, research_mode, state, created_at, updated_at, started_at, completed_at, "
    "conversation_id, result, error, attempt, timeout_seconds, max_tool_calls, tool_calls_used, "
    "mutating_tools_used, resumable FROM tasks";

// Only these columns can be written by write_changes(), and the SQL takes its column names from
// this fixed mapping, never from caller text.
std::string_view column_name(TaskColumn column) {
  switch (column) {
    case TaskColumn::State: return "state";
    case TaskColumn::StartedAt: return "started_at";
    case TaskColumn::CompletedAt: return "completed_at";
    case TaskColumn::ConversationId: return "conversation_id";
    case TaskColumn::Result: return "result";
    case TaskColumn::Error: return "error";
    case TaskColumn::Attempt: return "attempt";
    case TaskColumn::ToolCallsUsed: return "tool_calls_used";
    case TaskColumn::MutatingToolsUsed: return "mutating_tools_used";
    case TaskColumn::Resumable: return "resumable";
  }
  // Reached only for a value outside the enumerators.
  return "state";
}

// A state is stored by its name and a bool as 0 or 1; every other held type is bound as it is.
void bind_value(Statement& statement, int index, const TaskValue& value) {
  std::visit(
      [&](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, TaskState>) {
          statement.bind(index, task_state_name(held));
        } else if constexpr (std::is_same_v<Held, bool>) {
          statement.bind(index, static_cast<std::int64_t>(held ? 1 : 0));
        } else {
          statement.bind(index, held);
        }
      },
      value);
}

TaskRecord read_row(const Statement& row) {
  TaskRecord record;
  record.id = row.text(0);
  record.prompt = row.text(1);
  record.mode = row.text(2);
  // Flags are stored as integers; any non-zero value reads as true.
  record.research_mode = row.integer(3) != 0;
  // Throws ValidationError for a state name outside STATE_NAMES.
  record.state = parse_task_state(row.text(4));
  record.created_at = row.text(5);
  record.updated_at = row.text(6);
  record.started_at = row.optional_text(7);
  record.completed_at = row.optional_text(8);
  record.conversation_id = row.optional_text(9);
  record.result = row.optional_text(10);
  record.error = row.optional_text(11);
  record.attempt = row.integer(12);
  record.timeout_seconds = row.real(13);
  record.max_tool_calls = row.integer(14);
  record.tool_calls_used = row.integer(15);
  record.mutating_tools_used = row.integer(16) != 0;
  record.resumable = row.integer(17) != 0;
  return record;
}

std::vector<std::string> read_dependencies(Database& database, std::string_view task_id) {
  // Stored order: the order in which they were given at creation.
  auto statement = database.prepare("SELECT depends_on FROM task_dependencies WHERE task_id = ? ORDER BY rowid");
  statement.bind(1, task_id);
  std::vector<std::string> dependencies;
  while (statement.step()) dependencies.push_back(statement.text(0));
  return dependencies;
}

// The row statement lives in its own scope so it is finished before the dependency query is
// prepared on the same connection.
std::optional<TaskRecord> find_task(Database& database, std::string_view task_id) {
  std::optional<TaskRecord> record;
  {
    auto statement = database.prepare(std::string(SELECT_TASK) + " WHERE id = ?");
    statement.bind(1, task_id);
    if (!statement.step()) return std::nullopt;
    record = read_row(statement);
  }
  record->dependencies = read_dependencies(database, task_id);
  return record;
}

// An unknown id throws here, which lets the writers below refuse a missing task instead of
// updating no row.
TaskRecord read_task(Database& database, std::string_view task_id) {
  auto record = find_task(database, task_id);
  if (!record) throw TaskNotFoundError(std::string(task_id));
  return std::move(*record);
}

constexpr const char* SELECT_APPROVAL =
    "SELECT id, task_id, tool, arguments, state, requested_at, answered_at FROM task_approvals";

TaskApproval read_approval(const Statement& row) {
  TaskApproval approval;
  approval.id = row.integer(0);
  approval.task_id = row.text(1);
  approval.tool = row.text(2);
  // Arguments that no longer parse as JSON read as an empty object rather than failing the whole
  // read.
  approval.arguments = json::try_parse(row.text(3)).value_or(Json::object());
  approval.state = row.text(4);
  approval.requested_at = row.text(5);
  approval.answered_at = row.optional_text(6);
  return approval;
}

std::optional<TaskApproval> find_approval(Database& database, std::int64_t approval_id) {
  auto statement = database.prepare(std::string(SELECT_APPROVAL) + " WHERE id = ?");
  statement.bind(1, approval_id);
  if (!statement.step()) return std::nullopt;
  return read_approval(statement);
}

// Ends every approval of the task still "pending"; ones already answered keep their answer.
void withdraw_pending(Database& database, std::string_view task_id) {
  database
      .prepare("UPDATE task_approvals SET state = 'withdrawn', answered_at = ? WHERE task_id = ? AND state = 'pending'")
      .bind_all(time::now_iso(), task_id)
      .run();
}

// Builds one UPDATE with a placeholder per change, then binds in the same order. For example,
// changes {State: failed, Error: "timeout"} give "UPDATE tasks SET state = ?, error = ?,
// updated_at = ? WHERE id = ?", bound as 1 = "failed", 2 = "timeout", 3 = now, 4 = the id.
// updated_at is always refreshed.
void write_changes(Database& database, std::string_view task_id, const TaskChanges& changes) {
  std::string sql = "UPDATE tasks SET ";
  for (const auto& [column, value] : changes) sql += std::string(column_name(column)) + " = ?, ";
  sql += "updated_at = ? WHERE id = ?";
  auto statement = database.prepare(sql);
  int index = 0;
  for (const auto& [column, value] : changes) bind_value(statement, ++index, value);
  statement.bind(++index, time::now_iso());
  statement.bind(++index, task_id);
  statement.run();
}

void insert_checkpoint(Database& database, std::string_view task_id, std::string_view name, const Json& payload,
                       bool safe) {
  database.prepare(
              "INSERT INTO task_checkpoints(task_id, name, payload, safe_to_resume, created_at) "
              "VALUES (?, ?, ?, ?, ?)")
      .bind_all(task_id, name, json::dump(payload), static_cast<std::int64_t>(safe ? 1 : 0), time::now_iso())
      .run();
}

// An event without a task id is stored under the empty string; the returned rowid is the event's
// sequence number.
std::int64_t insert_event(Database& database, const AgentEvent& event) {
  database.prepare("INSERT INTO task_events(task_id, event_type, payload, created_at) VALUES (?, ?, ?, ?)")
      .bind_all(event.task_id.value_or(""), event_type_name(event.type), json::dump(event.payload), event.created_at)
      .run();
  return database.last_insert_rowid();
}

}  // namespace

std::string_view task_state_name(TaskState state) { return STATE_NAMES[static_cast<std::size_t>(state)]; }

// Linear search over the seven names; throws ValidationError for any other text.
TaskState parse_task_state(std::string_view name) {
  for (std::size_t index = 0; index < STATE_NAMES.size(); ++index) {
    if (STATE_NAMES[index] == name) return static_cast<TaskState>(index);
  }
  throw ValidationError("Unknown task state: " + std::string(name));
}

Json TaskRecord::to_json() const {
  const auto text_or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  return Json::object({{"id", id},
                       {"prompt", prompt},
                       {"mode", mode},
                       {"research_mode", research_mode},
                       {"state", std::string(task_state_name(state))},
                       {"created_at", created_at},
                       {"updated_at", updated_at},
                       {"started_at", text_or_null(started_at)},
                       {"completed_at", text_or_null(completed_at)},
                       {"conversation_id", text_or_null(conversation_id)},
                       {"result", text_or_null(result)},
                       {"error", text_or_null(error)},
                       {"attempt", attempt},
                       {"timeout_seconds", timeout_seconds},
                       {"max_tool_calls", max_tool_calls},
                       {"tool_calls_used", tool_calls_used},
                       {"mutating_tools_used", mutating_tools_used},
                       {"resumable", resumable},
                       {"dependencies", dependencies}});
}

Json TaskEvent::to_json() const {
  return Json::object({{"sequence", sequence}, {"type", type}, {"payload", payload}, {"created_at", created_at}});
}

// Holds one connection for the length of a store call and gives it back to the pool when it goes
// out of scope.
class TaskStore::Lease {
 public:
  Lease(TaskStore& store, std::unique_ptr<Database> database) : store_(store), database_(std::move(database)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    // A connection left inside a transaction (an exception between BEGIN and
    // the rollback) is not reused.
    if (database_->in_transaction()) return;
    std::lock_guard lock(store_.pool_mutex_);
    // Beyond the idle limit the connection is not pooled, so the unique_ptr closes it.
    if (store_.idle_.size() < IDLE_CONNECTIONS) store_.idle_.push_back(std::move(database_));
  }
  Database& operator*() const { return *database_; }
  Database* operator->() const { return database_.get(); }

 private:
  TaskStore& store_;
  std::unique_ptr<Database> database_;
};

TaskStore::TaskStore(std::filesystem::path database, Durability durability)
    : database_(std::move(database)), durability_(durability) {}

TaskStore::~TaskStore() = default;

// Reuses the most recently returned connection when one is idle; otherwise opens a new one after
// the pool mutex is released, so a slow open blocks no other caller.
TaskStore::Lease TaskStore::connection() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      auto database = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(database));
    }
  }
  return Lease(*this, std::make_unique<Database>(Database::open(database_, durability_)));
}

TaskRecord TaskStore::create(const NewTask& task) {
  auto database = connection();
  std::string id;
  {
    Transaction transaction(*database);
    // Dependencies are checked inside the transaction, so an unknown one throws before anything is
    // inserted and the uncommitted transaction writes nothing.
    for (const auto& dependency : task.dependencies) {
      auto statement = database->prepare("SELECT 1 FROM tasks WHERE id = ?");
      statement.bind(1, dependency);
      if (!statement.step()) throw TaskNotFoundError(dependency);
    }
    id = ids::uuid4();
    const std::string now = time::now_iso();
    database
        ->prepare(
            "INSERT INTO tasks(id, prompt, mode, research_mode, state, created_at, updated_at, conversation_id, "
            "timeout_seconds, max_tool_calls) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(id, task.prompt, task.mode, static_cast<std::int64_t>(task.research_mode ? 1 : 0),
                  task_state_name(TaskState::Planned), now, now, task.conversation_id, task.timeout_seconds,
                  task.max_tool_calls)
        .run();
    // Rows are inserted in the given order, which read_dependencies() restores through rowid.
    for (const auto& dependency : task.dependencies) {
      database->prepare("INSERT INTO task_dependencies(task_id, depends_on) VALUES (?, ?)")
          .bind_all(id, dependency)
          .run();
    }
    transaction.commit();
  }
  // Read back after the commit so the caller gets the stored timestamps and defaults.
  return read_task(*database, id);
}

TaskRecord TaskStore::get(std::string_view task_id) {
  auto database = connection();
  return read_task(*database, task_id);
}

std::vector<TaskRecord> TaskStore::list(std::int64_t limit) {
  auto database = connection();
  // A read transaction so the task rows and every dependency list come from the same snapshot.
  Transaction snapshot(*database, TransactionKind::Read);
  std::vector<TaskRecord> records;
  {
    // Newest change first; rowid breaks ties between tasks updated in the same instant.
    auto statement = database->prepare(std::string(SELECT_TASK) + " ORDER BY updated_at DESC, rowid DESC LIMIT ?");
    statement.bind(1, limit);
    while (statement.step()) records.push_back(read_row(statement));
  }
  for (auto& record : records) record.dependencies = read_dependencies(*database, record.id);
  snapshot.commit();
  return records;
}

TaskRecord TaskStore::update(std::string_view task_id, const TaskChanges& changes) {
  auto database = connection();
  // No changes: nothing is written and updated_at stays as it was, but an unknown id still throws.
  if (changes.empty()) return read_task(*database, task_id);
  Transaction transaction(*database);
  // Checked first because an UPDATE on a missing id would change no row and raise nothing.
  read_task(*database, task_id);
  write_changes(*database, task_id, changes);
  TaskRecord record = read_task(*database, task_id);
  transaction.commit();
  return record;
}

// Writes only when the task's current state is one of from, checked and written in one
// transaction; returns nullopt otherwise, and always for an empty from. With empty changes it
// returns the record untouched, a pure state test.
std::optional<TaskRecord> TaskStore::update_if(std::string_view task_id, const std::vector<TaskState>& from,
                                               const TaskChanges& changes) {
  auto database = connection();
  Transaction transaction(*database);
  const TaskRecord before = read_task(*database, task_id);
  // Returning here leaves the transaction uncommitted, so nothing is written.
  if (std::find(from.begin(), from.end(), before.state) == from.end()) return std::nullopt;
  if (!changes.empty()) write_changes(*database, task_id, changes);
  TaskRecord record = read_task(*database, task_id);
  transaction.commit();
  return record;
}

std::int64_t TaskStore::append_event(const AgentEvent& event) {
  auto database = connection();
  Transaction transaction(*database);
  const std::int64_t sequence = insert_event(*database, event);
  transaction.commit();
  return sequence;
}

// Pages through a task's events: those with a sequence above after, oldest first, at most limit of
// them; an unparseable payload becomes an empty object.
std::vector<TaskEvent> TaskStore::events(std::string_view task_id, std::int64_t after, std::int64_t limit) {
  auto database = connection();
  auto statement = database->prepare(
      "SELECT sequence, event_type, payload, created_at FROM task_events WHERE task_id = ? AND sequence > ? "
      "ORDER BY sequence LIMIT ?");
  statement.bind_all(task_id, after, limit);
  std::vector<TaskEvent> events;
  while (statement.step()) {
    TaskEvent event;
    event.sequence = statement.integer(0);
    event.type = statement.text(1);
    event.payload = json::try_parse(statement.text(2)).value_or(Json::object());
    event.created_at = statement.text(3);
    events.push_back(std::move(event));
  }
  return events;
}

void TaskStore::checkpoint(std::string_view task_id, std::string_view name, const Json& payload, bool safe) {
  auto database = connection();
  Transaction transaction(*database);
  insert_checkpoint(*database, task_id, name, payload, safe);
  transaction.commit();
}

// Stores the event and applies its effect on the task in one transaction, so a crash leaves either
// both or neither. The task must exist; an event without a task id looks up the empty string and
// throws TaskNotFoundError.
RecordedEvent TaskStore::record_event(const AgentEvent& event) {
  const std::string task_id = event.task_id.value_or("");
  auto database = connection();
  Transaction transaction(*database);
  const TaskRecord before = read_task(*database, task_id);
  RecordedEvent recorded;
  recorded.sequence = insert_event(*database, event);
  TaskChanges changes;
  bool checkpointed = false;
  switch (event.type) {
    case EventType::ApprovalRequested:
      changes.emplace_back(TaskColumn::State, TaskState::WaitingApproval);
      break;
    case EventType::ApprovalResolved:
      changes.emplace_back(TaskColumn::State, TaskState::Running);
      // Only an approved call makes the task non-resumable; a refusal just returns it to
      // "running".
      if (json::boolean_or(event.payload, "approved")) {
        changes.emplace_back(TaskColumn::MutatingToolsUsed, true);
        changes.emplace_back(TaskColumn::Resumable, false);
      }
      break;
    case EventType::ToolBatchCompleted:
      // Adds the batch's count, negative counts taken as 0. For example, 3 used and a count of 2
      // give 5; a count of -1 leaves 3.
      changes.emplace_back(TaskColumn::ToolCallsUsed,
                           before.tool_calls_used + std::max<std::int64_t>(0, json::integer_or(event.payload, "count")));
      checkpointed = true;
      break;
    case EventType::RouteSelected:
    case EventType::AnswerCreated:
      checkpointed = true;
      break;
    default:
      break;
  }
  if (!changes.empty()) write_changes(*database, task_id, changes);
  // The checkpoint is marked safe to resume from the task's resumable flag as it was before this
  // event.
  if (checkpointed) insert_checkpoint(*database, task_id, event_type_name(event.type), event.payload, before.resumable);
  // Events that change no column return the record already read, saving a second query.
  recorded.record = changes.empty() ? before : read_task(*database, task_id);
  transaction.commit();
  return recorded;
}

Json TaskApproval::to_json() const {
  return Json::object({{"id", id},
                       {"task_id", task_id},
                       {"tool", tool},
                       {"arguments", arguments},
                       {"state", state},
                       {"requested_at", requested_at},
                       {"answered_at", answered_at ? Json(*answered_at) : Json(nullptr)}});
}

// Withdraws the task's earlier pending approvals first, so each call leaves only the new one
// pending. Throws TaskNotFoundError for an unknown task.
TaskApproval TaskStore::request_approval(std::string_view task_id, std::string_view tool, const Json& arguments) {
  auto database = connection();
  Transaction transaction(*database);
  read_task(*database, task_id);
  withdraw_pending(*database, task_id);
  database
      ->prepare("INSERT INTO task_approvals(task_id, tool, arguments, requested_at) VALUES (?, ?, ?, ?)")
      .bind_all(task_id, tool, json::dump(arguments), time::now_iso())
      .run();
  const std::int64_t id = database->last_insert_rowid();
  // The row was just inserted in this transaction, so the lookup finds it.
  TaskApproval asked = *find_approval(*database, id);
  transaction.commit();
  return asked;
}

TaskApproval TaskStore::approval(std::int64_t approval_id) {
  auto database = connection();
  auto found = find_approval(*database, approval_id);
  // The message is the id in single quotes.
  if (!found) throw KeyNotFoundError("'" + std::to_string(approval_id) + "'");
  return std::move(*found);
}

std::vector<TaskApproval> TaskStore::pending_approvals(std::string_view task_id) {
  auto database = connection();
  auto statement = database->prepare(std::string(SELECT_APPROVAL) +
                                     " WHERE task_id = ? AND state = 'pending' ORDER BY id");
  statement.bind(1, task_id);
  std::vector<TaskApproval> pending;
  while (statement.step()) pending.push_back(read_approval(statement));
  return pending;
}

// Answers the newest pending approval of the task; returns nullopt when none is pending, writing
// nothing.
std::optional<TaskApproval> TaskStore::answer_approval(std::string_view task_id, bool approved) {
  auto database = connection();
  Transaction transaction(*database);
  std::optional<std::int64_t> id;
  {
    auto statement = database->prepare(
        "SELECT id FROM task_approvals WHERE task_id = ? AND state = 'pending' ORDER BY id DESC LIMIT 1");
    statement.bind(1, task_id);
    if (statement.step()) id = statement.integer(0);
  }
  if (!id) return std::nullopt;
  database->prepare("UPDATE task_approvals SET state = ?, answered_at = ? WHERE id = ?")
      .bind_all(approved ? "approved" : "refused", time::now_iso(), *id)
      .run();
  TaskApproval answered = *find_approval(*database, *id);
  transaction.commit();
  return answered;
}

// Only a still pending approval changes, so an answer given just before keeps its state; an
// unknown id changes nothing and raises nothing.
void TaskStore::withdraw_approval(std::int64_t approval_id) {
  auto database = connection();
  database
      ->prepare("UPDATE task_approvals SET state = 'withdrawn', answered_at = ? WHERE id = ? AND state = 'pending'")
      .bind_all(time::now_iso(), approval_id)
      .run();
}

// The candidates for recovery, read without a transaction; mark_interrupted() re-checks each state
// when it writes.
std::vector<std::string> TaskStore::interrupted_ids() {
  auto database = connection();
  auto statement = database->prepare("SELECT id FROM tasks WHERE state IN ('running', 'waiting_approval')");
  std::vector<std::string> found;
  while (statement.step()) found.push_back(statement.text(0));
  return found;
}

// The state test in the WHERE skips any task that left "running" or "waiting_approval" since it
// was listed, and changed counts only rows actually updated. Pending approvals are withdrawn for
// every given id, updated or not. An empty list returns 0 without taking a connection.
std::int64_t TaskStore::mark_interrupted(const std::vector<std::string>& task_ids) {
  if (task_ids.empty()) return 0;
  auto database = connection();
  Transaction transaction(*database);
  const std::string now = time::now_iso();
  std::int64_t changed = 0;
  for (const auto& task_id : task_ids) {
    database
        ->prepare(
            "UPDATE tasks SET state = 'paused', error = ?, updated_at = ? "
            "WHERE id = ? AND state IN ('running', 'waiting_approval')")
        .bind_all(INTERRUPTED_ERROR, now, task_id)
        .run();
    changed += database->changes();
    withdraw_pending(*database, task_id);
  }
  transaction.commit();
  return changed;
}

// Pauses every "running" or "waiting_approval" task with no per-task check, unlike
// mark_interrupted().
std::int64_t TaskStore::recover_interrupted() {
  auto database = connection();
  Transaction transaction(*database);
  database
      ->prepare(
          "UPDATE tasks SET state = 'paused', error = ?, updated_at = ? "
          "WHERE state IN ('running', 'waiting_approval')")
      .bind_all(INTERRUPTED_ERROR, time::now_iso())
      .run();
  const std::int64_t changed = database->changes();
  // No task waits any more.
  database->prepare("UPDATE task_approvals SET state = 'withdrawn', answered_at = ? WHERE state = 'pending'")
      .bind_all(time::now_iso())
      .run();
  transaction.commit();
  return changed;
}

}  // namespace zorvik
