// The durable task engine: drives a task through its attempts (each one
// call of the agent's turn, given to the engine as a callable), with a time
// limit per attempt, a tool budget for the whole task, retries with backoff,
// dependencies, pause, cancel and resume, also across processes and after a
// crash. What happens inside an attempt is learnt from the agent's events,
// each stored, with the change it makes to its task, before the agent goes
// on.
//
// Runs and stops: each run holds the task's lock file (data/task-locks/ID.lock
// beside the database) from before it writes "running" until its final state
// is stored; the operating system drops the lock when the process dies. So
// one run per task exists at a time in any process, recovery at start-up
// pauses only tasks whose run is gone, and a pause or cancel from another
// process reaches the run through a request file beside the lock.
//
// Thread-safety: every member may be called from any thread. The run
// handles and stop modes are the only shared state, under one mutex; slow
// work never runs under it. The engine must outlive every run() in progress
// on a caller's thread; runs it started itself (start(), resume()) are
// paused and joined by its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zorvik/background/task_store.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/events.hpp"

namespace zorvik {

class MemoryStore;

// Texts of the engine's refusals.
inline constexpr std::string_view NON_RESUMABLE_RUN_ERROR = "لا يمكن استئناف مهمة نفذت أداة حساسة؛ أنشئ مهمة مراجعة جديدة";
inline constexpr std::string_view DEPENDENCY_INCOMPLETE_ERROR = "التبعية غير مكتملة: ";
inline constexpr std::string_view NOT_STOPPED_ERROR = "المهمة ليست متوقفة أو فاشلة";
inline constexpr std::string_view RESUME_BLOCKED_ERROR = "الاستئناف محظور بعد أداة حساسة لمنع تكرار العملية";
inline constexpr std::string_view ALREADY_RUNNING_ERROR = "المهمة قيد التشغيل بالفعل";
// A run asked of an engine that has been shut down.
inline constexpr std::string_view ENGINE_CLOSED_ERROR = "أُوقف محرك المهام ولا يقبل تشغيلاً جديداً";
inline constexpr std::string_view EMPTY_PROMPT_ERROR = "اكتب رسالة أولاً.";
// An answer to a task that waits for no approval.
inline constexpr std::string_view NO_PENDING_APPROVAL_ERROR = "لا تنتظر هذه المهمة أي موافقة";
// The start of the answer the agent gives when the tool budget runs out.
inline constexpr std::string_view BUDGET_ANSWER_PREFIX = "توقفت المهمة لأنها تجاوزت";
// Stored errors of an attempt that ran out of time and of a task whose
// budget ran out.
inline constexpr std::string_view TIMEOUT_ERROR = "timeout";
inline constexpr std::string_view BUDGET_ERROR = "tool_budget_exceeded";
// The longest time limit a task may have (30 days).
inline constexpr double MAX_TASK_TIMEOUT_SECONDS = 30.0 * 24 * 3600;

// One attempt's call of the agent's turn.
struct TaskTurn {
  std::string prompt;
  std::optional<std::string> conversation_id;
  std::string mode;
  bool research_mode = false;
  std::int64_t max_tool_calls = 1;  // what is left of the task's budget
};

struct TaskTurnAnswer {
  std::string answer;
  std::string conversation_id;
};

// The agent's turn. Must stop soon (by throwing) once the token fires, and
// publish its events on the engine's bus on the calling thread's task id.
using TaskAsk = std::function<TaskTurnAnswer(const TaskTurn& turn, std::stop_token stop)>;

struct TaskRequest {
  std::string prompt;
  std::string mode = "auto";
  bool research_mode = false;
  std::optional<double> timeout_seconds;      // absent or 0: the setting
  std::optional<std::int64_t> max_tool_calls;  // absent or 0: the setting
  std::vector<std::string> dependencies;
  std::optional<std::string> conversation_id;
};

// A run ended because of a pause or a cancel; the state is stored.
class TaskStoppedError : public CancelledError {
 public:
  explicit TaskStoppedError(TaskState state)
      : CancelledError(state == TaskState::Paused ? "paused" : "cancelled"), state_(state) {}
  TaskState state() const { return state_; }

 private:
  TaskState state_;
};

// Which tasks a run takes on.
enum class RunStart {
  AnyState,     // whatever the task's state (the checks of run() apply)
  PlannedOnly,  // only a task never started: the first run after create()
  // Only a task whose resume was asked (request_resume()) and not stopped
  // since, still "planned", "paused" or "failed": the run after a resume.
  ResumeRequested,
};

class TaskEngine {
 public:
  // Borrows the bus and the memory store (for the tasks' conversations) and
  // uses the store's database; subscribes its event handler to the bus.
  TaskEngine(TaskAsk ask, EventBus& events, MemoryStore& memory, TaskSettings settings);
  ~TaskEngine();
  TaskEngine(const TaskEngine&) = delete;
  TaskEngine& operator=(const TaskEngine&) = delete;

  TaskStore& store() { return store_; }

  // Marks "paused" every task left "running" or "waiting_approval" whose run
  // is gone (no live process holds its lock); returns how many.
  std::int64_t initialize();

  // A new "planned" task. Throws TaskError for an empty prompt or a time
  // limit that is not a number or beyond MAX_TASK_TIMEOUT_SECONDS, and
  // TaskNotFoundError for an unknown dependency; nothing is written then.
  TaskRecord create(const TaskRequest& request);

  // Runs the task on this thread to its final record: "completed", "failed",
  // or the record as it was for a task completed already. Throws
  // TaskStoppedError after a pause or cancel stored its state, TaskError
  // when the task may not run (not resumable, a dependency unfinished, a run
  // already active anywhere) and TaskNotFoundError. With
  // RunStart::PlannedOnly or ResumeRequested, a task that the run finds
  // (under its lock) in no state it takes on, or paused or cancelled since
  // its resume was asked, is returned untouched.
  TaskRecord run(const std::string& task_id, RunStart from = RunStart::AnyState);
  // run() on a thread of the engine's own; the future gives its outcome.
  std::shared_future<TaskRecord> start(const std::string& task_id, RunStart from = RunStart::AnyState);
  // The record when the task may be resumed: "planned", "paused" or
  // "failed", and resumable. Throws TaskError otherwise.
  TaskRecord check_resumable(const std::string& task_id);
  // check_resumable() under the task's lock, then leaves a resume request
  // (a file beside the lock) for the run that follows with
  // RunStart::ResumeRequested, in this process or another. A pause or
  // cancel before that run takes the lock withdraws the request. Throws
  // TaskError (ALREADY_RUNNING_ERROR while a run holds the lock).
  TaskRecord request_resume(const std::string& task_id);
  // request_resume(), then start() with RunStart::ResumeRequested.
  std::shared_future<TaskRecord> resume(const std::string& task_id);

  // Stops the task's run, here or in another process, which stores the
  // state itself; without a run, writes the state when the task's state
  // allows it (pause: "planned", "running", "waiting_approval"; cancel:
  // anything but "completed"). Returns the record as read afterwards. A stop
  // of a run in another process waits up to a few seconds for it to end.
  TaskRecord pause(const std::string& task_id);
  TaskRecord cancel(const std::string& task_id);
  // Pauses every run active in this process (at program exit).
  void pause_all();
  // Refuses new runs (TaskError, ENGINE_CLOSED_ERROR), pauses the running
  // ones and joins the engine's threads. Idempotent; the destructor runs it.
  void shutdown();

  // Approvals answered through the store, for a task whose run has nobody
  // to ask at once (no terminal, no window): stores the call as a pending
  // approval (the task shows "waiting_approval" from the approval's
  // "approval.requested" event) and waits until a process answers it with
  // answer_approval(), or until the attempt's stop token fires (a pause, a
  // cancel, its time limit), which withdraws it and refuses. Must be called
  // inside the task's attempt in this process; blocks that attempt.
  bool await_approval(const std::string& task_id, const std::string& tool, const Json& arguments);
  // The task's pending approvals (none, or the one its run waits for).
  // Throws TaskNotFoundError.
  std::vector<TaskApproval> approvals(const std::string& task_id);
  // Answers the task's pending approval, from any process; returns it as
  // answered. Throws TaskNotFoundError, and TaskError
  // (NO_PENDING_APPROVAL_ERROR) when it waits for none.
  TaskApproval answer_approval(const std::string& task_id, bool approved);

  // The stop token of the task's current attempt in this process (fired by
  // a pause, a cancel or the time limit), for waits inside the turn such as
  // an approval; a token that never fires when the task has no run here.
  std::stop_token stop_token(const std::optional<std::string>& task_id);

 private:
  struct RunEntry;
  class Registration;
  struct AttemptOutcome;

  TaskRecord drive(const std::string& task_id, RunStart from, RunEntry& entry);
  AttemptOutcome attempt(const TaskRecord& record, RunEntry& entry);
  [[noreturn]] void store_stop(const std::string& task_id, RunEntry& entry);
  TaskRecord stop(const std::string& task_id, TaskState mode);
  TaskRecord stop_without_run(const std::string& task_id, TaskState mode);
  bool request_stop(const std::string& task_id, TaskState mode, std::optional<std::string> error = std::nullopt);
  void handle_event(const AgentEvent& event);
  std::filesystem::path lock_path(const std::string& task_id) const;
  std::filesystem::path stop_request_path(const std::string& task_id) const;
  std::filesystem::path resume_request_path(const std::string& task_id) const;
  bool take_resume_request(const std::string& task_id);
  void reap_workers();

  const TaskAsk ask_;
  EventBus& events_;
  MemoryStore& memory_;
  const TaskSettings settings_;
  TaskStore store_;
  const std::filesystem::path lock_folder_;
  EventBus::Unsubscribe unsubscribe_;

  std::mutex mutex_;  // guards runs_ and workers_
  std::map<std::string, std::shared_ptr<RunEntry>, std::less<>> runs_;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;
  bool closed_ = false;
};

}  // namespace zorvik
