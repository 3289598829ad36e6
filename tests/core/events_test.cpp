#include "zorvik/core/events.hpp"

#include <gtest/gtest.h>

#include <future>

#include "zorvik/core/task_context.hpp"

namespace zorvik {
namespace {

AgentEvent started() { return AgentEvent(EventType::TaskStarted, Json::object({{"prompt", "x"}}), "conv-1"); }

TEST(EventTest, JsonFormHasTheSixKeysInOrder) {
  const AgentEvent event = started();
  const Json form = event.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : form.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "created_at", "conversation_id", "task_id", "payload"}));
  EXPECT_EQ(form["type"], "task.started");
  EXPECT_EQ(form["conversation_id"], "conv-1");
  EXPECT_TRUE(form["task_id"].is_null());
  EXPECT_EQ(event.id.size(), 36u);
}

TEST(EventTest, TypeNamesRoundTrip) {
  for (auto type : {EventType::TaskStarted, EventType::ToolBatchCompleted, EventType::AnswerDelta,
                    EventType::ApprovalResolved}) {
    EXPECT_EQ(parse_event_type(event_type_name(type)), type);
  }
  EXPECT_EQ(event_type_name(EventType::ToolBatchStarted), "tool.batch.started");
  EXPECT_THROW(parse_event_type("tool.exploded"), ValidationError);
}

TEST(EventTest, TaskIdComesFromTheFlowIncludingThreadsItStarts) {
  EXPECT_FALSE(started().task_id.has_value());
  {
    TaskIdScope scope("task-7");
    EXPECT_EQ(started().task_id, "task-7");
    std::optional<std::string> seen_in_thread;
    start_thread([&] { seen_in_thread = started().task_id; }).join();
    EXPECT_EQ(seen_in_thread, "task-7");
    {
      TaskIdScope inner("task-8");
      EXPECT_EQ(started().task_id, "task-8");
    }
    EXPECT_EQ(started().task_id, "task-7");
  }
  EXPECT_FALSE(started().task_id.has_value());
  // A plain thread started outside the helper belongs to no task.
  TaskIdScope scope("task-9");
  auto other = std::async(std::launch::async, [] { return started().task_id; });
  EXPECT_FALSE(other.get().has_value());
}

TEST(EventBusTest, FailingHandlersAreCollectedAndDeliveryGoesOn) {
  EventBus bus;
  std::vector<std::string> calls;
  bus.subscribe([&](const AgentEvent&) { calls.push_back("first"); throw std::runtime_error("boom"); });
  bus.subscribe([&](const AgentEvent&) { calls.push_back("second"); });
  bus.subscribe([&](const AgentEvent&) { throw std::logic_error("late"); });
  const auto failures = bus.publish(started());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(failures.size(), 2u);
  try {
    std::rethrow_exception(failures[0]);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
}

TEST(EventBusTest, UnsubscribingDuringDeliveryAffectsOnlyLaterEvents) {
  EventBus bus;
  int self_calls = 0;
  int other_calls = 0;
  EventBus::Unsubscribe unsubscribe_self;
  unsubscribe_self = bus.subscribe([&](const AgentEvent&) {
    ++self_calls;
    unsubscribe_self();
  });
  bus.subscribe([&](const AgentEvent&) { ++other_calls; });
  bus.publish(started());
  bus.publish(started());
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(other_calls, 2);
  unsubscribe_self();  // a second call does nothing
  bus.publish(started());
  EXPECT_EQ(other_calls, 3);
}

TEST(EventBusTest, TheSameHandlerTwiceIsCalledTwice) {
  EventBus bus;
  int calls = 0;
  const EventHandler handler = [&](const AgentEvent&) { ++calls; };
  auto first = bus.subscribe(handler);
  bus.subscribe(handler);
  bus.publish(started());
  EXPECT_EQ(calls, 2);
  first();
  bus.publish(started());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zorvik
