// What the current flow of work carries across its threads: the id of the
// durable task it belongs to, and the files it may write when it is
// confined to a set of them (a team step).
//
// Each is a per-thread value with a scope: the task engine sets the task id
// for one task attempt, a team step its write set for its turn, and every
// thread the program starts for that flow (tool calls of a batch, the two
// sides of a hedged request) takes both over through start_thread(). Events
// created in the flow carry the task id (events.hpp); the policy refuses
// writes outside the write set (tools/policy.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// The paths the current flow may write, when it is confined: absolute and
// resolved (links followed as far as they exist), each covering what lies
// below it. Nothing when the flow is not confined; an empty list allows no
// write at all.
using WriteSet = std::vector<std::filesystem::path>;
std::optional<WriteSet> current_write_set();

// Sets the current write set for its lifetime and restores the previous one
// afterwards. Not movable.
class WriteSetScope {
 public:
  explicit WriteSetScope(std::optional<WriteSet> write_set);
  ~WriteSetScope();
  WriteSetScope(const WriteSetScope&) = delete;
  WriteSetScope& operator=(const WriteSetScope&) = delete;

 private:
  std::optional<WriteSet> previous_;
};

// Starts a joining thread that runs `work` with the caller's task id and
// write set. `work` may take a std::stop_token first, as with std::jthread.
template <typename Work>
std::jthread start_thread(Work&& work) {
  if constexpr (std::is_invocable_v<std::decay_t<Work>, std::stop_token>) {
    return std::jthread([task_id = current_task_id(), writes = current_write_set(),
                         work = std::forward<Work>(work)](std::stop_token stop) mutable {
      TaskIdScope scope(task_id);
      WriteSetScope write_scope(std::move(writes));
      work(stop);
    });
  } else {
    return std::jthread(
        [task_id = current_task_id(), writes = current_write_set(), work = std::forward<Work>(work)]() mutable {
          TaskIdScope scope(task_id);
          WriteSetScope write_scope(std::move(writes));
          work();
        });
  }
}

}  // namespace zorvik
