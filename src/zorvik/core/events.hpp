// Agent events and the bus that delivers them.
//
// The agent is the only publisher; subscribers (the task engine, front ends)
// are added while the runtime is assembled. publish() may be called from any
// thread; delivery runs on the publisher's thread, handler after handler, on
// a snapshot of the handler list.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

enum class EventType {
  TaskStarted,
  TaskCompleted,
  TaskFailed,
  RouteSelected,
  ApprovalRequested,
  ApprovalResolved,
  ToolBatchStarted,
  ToolBatchCompleted,
  ToolStarted,
  ToolCompleted,
  AnswerDelta,
  AnswerCreated,
};

// The canonical dotted form ("task.started").
std::string_view event_type_name(EventType type);
// Throws ValidationError for an unknown name.
EventType parse_event_type(std::string_view name);

struct AgentEvent {
  std::string id;
  EventType type;
  std::string created_at;  // ISO 8601 UTC
  std::optional<std::string> conversation_id;
  std::optional<std::string> task_id;
  Json payload;  // an object

  // A new event with a fresh id, the current time and the current task id.
  AgentEvent(EventType type, Json payload, std::optional<std::string> conversation_id = std::nullopt);

  // {"id", "type", "created_at", "conversation_id", "task_id", "payload"}
  Json to_json() const;
};

using EventHandler = std::function<void(const AgentEvent&)>;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Removes its subscription when called; later calls do nothing.
  using Unsubscribe = std::function<void()>;

  // Appends the handler; the same handler may be added more than once and
  // is then called once per subscription.
  Unsubscribe subscribe(EventHandler handler);

  // Calls each handler of a snapshot of the list in subscription order and
  // returns the errors they threw, in handler order; never throws them.
  std::vector<std::exception_ptr> publish(const AgentEvent& event);

 private:
  struct Subscription {
    std::uint64_t id;
    EventHandler handler;
  };
  std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zorvik
