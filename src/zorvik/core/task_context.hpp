// The id of the durable task that the current flow of work belongs to.
//
// It is a per-thread value with a scope: the task engine sets it for one task
// attempt, and every thread the program starts for that flow (tool calls of a
// batch, the two sides of a hedged request) takes it over through
// start_thread(). Events created in the flow carry it (events.hpp).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace zorvik {

// The current flow's task id; nothing outside any task.
std::optional<std::string> current_task_id();

// Sets the current task id for its lifetime and restores the previous value
// afterwards. Not movable: it belongs to the scope that made it.
class TaskIdScope {
 public:
  explicit TaskIdScope(std::optional<std::string> task_id);
  ~TaskIdScope();
  TaskIdScope(const TaskIdScope&) = delete;
  TaskIdScope& operator=(const TaskIdScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Starts a joining thread that runs `work` with the caller's task id. `work`
// may take a std::stop_token first, as with std::jthread.
template <typename Work>
std::jthread start_thread(Work&& work) {
  if constexpr (std::is_invocable_v<std::decay_t<Work>, std::stop_token>) {
    return std::jthread([task_id = current_task_id(), work = std::forward<Work>(work)](std::stop_token stop) mutable {
      TaskIdScope scope(task_id);
      work(stop);
    });
  } else {
    return std::jthread([task_id = current_task_id(), work = std::forward<Work>(work)]() mutable {
      TaskIdScope scope(task_id);
      work();
    });
  }
}

}  // namespace zorvik
