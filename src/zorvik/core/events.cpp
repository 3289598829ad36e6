/*
 * Converts event types to their dotted names and back, builds events stamped with a fresh id, the
 * current time and the calling thread's task id, and delivers them through a bus. Subscriptions
 * are kept under a mutex with ids that only grow. publish copies the list and calls handlers
 * outside the lock, so a handler may subscribe or unsubscribe without deadlocking, and such
 * changes apply from the next publish.
 */
#include "zorvik/core/events.hpp"

#include <array>
#include <memory>

#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

struct TypeName {
  EventType type;
  std::string_view name;
};

// Searched in both directions. A new EventType needs an entry here, or its name falls back to
// "task.started" and its name cannot be parsed.
constexpr std::array<TypeName, 12> TYPE_NAMES{{
    {EventType::TaskStarted, "task.started"},
    {EventType::TaskCompleted, "task.completed"},
    {EventType::TaskFailed, "task.failed"},
    {EventType::RouteSelected, "route.selected"},
    {EventType::ApprovalRequested, "approval.requested"},
    {EventType::ApprovalResolved, "approval.resolved"},
    {EventType::ToolBatchStarted, "tool.batch.started"},
    {EventType::ToolBatchCompleted, "tool.batch.completed"},
    {EventType::ToolStarted, "tool.started"},
    {EventType::ToolCompleted, "tool.completed"},
    {EventType::AnswerDelta, "answer.delta"},
    {EventType::AnswerCreated, "answer.created"},
}};

// An empty optional becomes JSON null, so to_json always writes both id keys.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string_view event_type_name(EventType type) {
  for (const auto& entry : TYPE_NAMES) {
    if (entry.type == type) return entry.name;
  }
  // Reached only for a value missing from the table.
  return "task.started";
}

EventType parse_event_type(std::string_view name) {
  for (const auto& entry : TYPE_NAMES) {
    if (entry.name == name) return entry.type;
  }
  // The match is exact and case-sensitive: "Task.Started" throws.
  throw ValidationError("type: unknown event type '" + std::string(name) + "'");
}

// task_id is taken from the constructing thread's current scope. A payload that is not an object
// (null, an array, a string) is replaced by {}.
AgentEvent::AgentEvent(EventType type_, Json payload_, std::optional<std::string> conversation_id_)
    : id(ids::uuid4()),
      type(type_),
      created_at(time::now_iso()),
      conversation_id(std::move(conversation_id_)),
      task_id(current_task_id()),
      payload(payload_.is_object() ? std::move(payload_) : Json::object()) {}

Json AgentEvent::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["type"] = event_type_name(type);
  out["created_at"] = created_at;
  out["conversation_id"] = optional_text(conversation_id);
  out["task_id"] = optional_text(task_id);
  out["payload"] = payload;
  return out;
}

// Ids start at 1 and only increase, so an Unsubscribe can never remove a subscription made later.
EventBus::Unsubscribe EventBus::subscribe(EventHandler handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    subscriptions_.push_back({id, std::move(handler)});
  }
  // The closure holds the bus by pointer, so it may only be called while the bus exists. erase_if
  // finds nothing on a second call.
  return [this, id] {
    std::lock_guard lock(mutex_);
    std::erase_if(subscriptions_, [id](const Subscription& entry) { return entry.id == id; });
  };
}

std::vector<std::exception_ptr> EventBus::publish(const AgentEvent& event) {
  std::vector<Subscription> snapshot;
  {
    std::lock_guard lock(mutex_);
    // The copy lets handlers run without mutex_ held.
    snapshot = subscriptions_;
  }
  std::vector<std::exception_ptr> failures;
  for (const auto& entry : snapshot) {
    try {
      entry.handler(event);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  return failures;
}

}  // namespace zorvik
