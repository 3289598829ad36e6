#include "zorvik/background/task_engine.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "zorvik/core/task_context.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/file_lock.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

// Conversation titles of tasks take the prompt's first characters.
constexpr std::size_t TASK_TITLE_CHARS = 80;
// Longest wait between two attempts.
constexpr double MAX_RETRY_WAIT_SECONDS = 8;
// An attempt count beyond any sensible setting (keeps the count finite).
constexpr std::int64_t MAX_RETRIES_CAP = 1000;
// How often a run looks for a stop request from another process, and how
// long a pause or cancel waits for that run to end.
constexpr double STOP_REQUEST_POLL_SECONDS = 0.1;
constexpr double CROSS_PROCESS_STOP_WAIT_SECONDS = 5;
constexpr double LOCK_POLL_SECONDS = 0.05;
// How often a task waiting for an approval looks for the answer.
constexpr double APPROVAL_POLL_SECONDS = 0.2;

// A task that a crash left "planned" before its first attempt resumes too.
bool is_resumable_state(TaskState state) {
  return state == TaskState::Paused || state == TaskState::Failed || state == TaskState::Planned;
}

std::string cut_error(std::string text) { return text::cut(text, TASK_ERROR_LIMIT); }

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return cut_error(describe_error(error));
  } catch (...) {
    return "Exception: unknown failure";
  }
}

}  // namespace

struct TaskEngine::RunEntry {
  std::stop_source stop;
  std::optional<std::stop_source> attempt_stop;
  std::optional<TaskState> stop_mode;
  std::optional<std::string> stop_error;
};

struct TaskEngine::AttemptOutcome {
  std::optional<TaskTurnAnswer> answer;
  std::string error;
  bool stopped = false;
};

// The run handle of one task in this process, for the length of a run.
class TaskEngine::Registration {
 public:
  Registration(TaskEngine& engine, const std::string& task_id) : engine_(engine), task_id_(task_id) {
    std::lock_guard lock(engine_.mutex_);
    if (engine_.closed_) throw TaskError(std::string(ENGINE_CLOSED_ERROR), ErrorKind::Unavailable);
    if (engine_.runs_.contains(task_id)) throw TaskError(std::string(ALREADY_RUNNING_ERROR), ErrorKind::Unavailable);
    entry_ = std::make_shared<RunEntry>();
    engine_.runs_.emplace(task_id, entry_);
  }
  ~Registration() {
    std::lock_guard lock(engine_.mutex_);
    engine_.runs_.erase(task_id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  RunEntry& entry() { return *entry_; }

 private:
  TaskEngine& engine_;
  const std::string task_id_;
  std::shared_ptr<RunEntry> entry_;
};

TaskEngine::TaskEngine(TaskAsk ask, EventBus& events, MemoryStore& memory, TaskSettings settings)
    : ask_(std::move(ask)),
      events_(events),
      memory_(memory),
      settings_(settings),
      store_(memory.options().database, memory.options().durability),
      lock_folder_(memory.options().database.parent_path() / "task-locks") {
  unsubscribe_ = events_.subscribe([this](const AgentEvent& event) { handle_event(event); });
}

TaskEngine::~TaskEngine() {
  shutdown();
  unsubscribe_();
}

void TaskEngine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  pause_all();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

std::filesystem::path TaskEngine::lock_path(const std::string& task_id) const {
  if (!ids::is_file_safe(task_id)) throw TaskNotFoundError(task_id);
  return lock_folder_ / (task_id + ".lock");
}

std::filesystem::path TaskEngine::stop_request_path(const std::string& task_id) const {
  if (!ids::is_file_safe(task_id)) throw TaskNotFoundError(task_id);
  return lock_folder_ / (task_id + ".stop");
}

std::filesystem::path TaskEngine::resume_request_path(const std::string& task_id) const {
  if (!ids::is_file_safe(task_id)) throw TaskNotFoundError(task_id);
  return lock_folder_ / (task_id + ".resume");
}

// Under the task's lock: whether a resume was asked and not withdrawn since;
// the request is used up either way.
bool TaskEngine::take_resume_request(const std::string& task_id) {
  std::error_code error;
  const bool removed = std::filesystem::remove(resume_request_path(task_id), error);
  if (error) throw OsError("تعذر قراءة طلب استئناف المهمة: " + error.message());
  return removed;
}

std::int64_t TaskEngine::initialize() {
  std::filesystem::create_directories(lock_folder_);
  // The locks of abandoned tasks are held while their rows change, so that
  // no run can start on one in between.
  std::vector<FileLock> held;
  std::vector<std::string> abandoned;
  for (const auto& task_id : store_.interrupted_ids()) {
    {
      std::lock_guard lock(mutex_);
      if (runs_.contains(task_id)) continue;
    }
    if (!ids::is_file_safe(task_id)) continue;
    auto lock = FileLock::try_acquire(lock_path(task_id));
    if (!lock) continue;  // a live process runs it
    held.push_back(std::move(*lock));
    abandoned.push_back(task_id);
  }
  return store_.mark_interrupted(abandoned);
}

TaskRecord TaskEngine::create(const TaskRequest& request) {
  if (text::trim(request.prompt).empty()) throw TaskError(std::string(EMPTY_PROMPT_ERROR));
  NewTask task;
  // A dependency named twice is one dependency.
  for (const auto& dependency : request.dependencies) {
    if (std::find(task.dependencies.begin(), task.dependencies.end(), dependency) == task.dependencies.end()) {
      task.dependencies.push_back(dependency);
    }
  }
  task.prompt = text::cut(request.prompt, TASK_PROMPT_LIMIT);
  task.mode = request.mode.empty() ? "auto" : request.mode;
  task.research_mode = request.research_mode;
  const double timeout = request.timeout_seconds.value_or(0);
  if (!std::isfinite(timeout) || timeout > MAX_TASK_TIMEOUT_SECONDS) {
    throw TaskError("مهلة المهمة غير صالحة: يجب أن تكون عدداً حتى " +
                    std::to_string(static_cast<long long>(MAX_TASK_TIMEOUT_SECONDS)) + " ثانية");
  }
  task.timeout_seconds = std::max(1.0, timeout == 0 ? settings_.timeout_seconds : timeout);
  task.timeout_seconds = std::min(task.timeout_seconds, MAX_TASK_TIMEOUT_SECONDS);
  const std::int64_t budget = request.max_tool_calls.value_or(0);
  task.max_tool_calls = std::max<std::int64_t>(1, budget == 0 ? settings_.max_tool_calls : budget);
  task.conversation_id = request.conversation_id;
  return store_.create(task);
}

TaskRecord TaskEngine::run(const std::string& task_id, RunStart from) {
  store_.get(task_id);  // an unknown id fails before anything else
  Registration registration(*this, task_id);
  std::filesystem::create_directories(lock_folder_);
  const auto held = FileLock::try_acquire(lock_path(task_id));
  if (!held) throw TaskError(std::string(ALREADY_RUNNING_ERROR), ErrorKind::Unavailable);
  // A request left by a stopper that gave up waiting concerns an earlier run.
  std::error_code ignored;
  std::filesystem::remove(stop_request_path(task_id), ignored);
  if (from == RunStart::ResumeRequested && !take_resume_request(task_id)) return store_.get(task_id);
  std::jthread stop_requests([this, task_id, path = stop_request_path(task_id)](std::stop_token own) {
    while (time::sleep_for(STOP_REQUEST_POLL_SECONDS, own)) {
      const auto requested = fs::try_read_file(path);
      if (!requested) continue;
      std::error_code removal;
      std::filesystem::remove(path, removal);
      const TaskState mode = text::trim(*requested) == "paused" ? TaskState::Paused : TaskState::Cancelled;
      request_stop(task_id, mode);
    }
  });
  try {
    return drive(task_id, from, registration.entry());
  } catch (const DatabaseError&) {
    // The final state could not be stored (a lock held past the busy wait):
    // try once more to leave the task paused rather than "running".
    try {
      store_.update_if(task_id, {TaskState::Running, TaskState::WaitingApproval},
                       {{TaskColumn::State, TaskState::Paused}, {TaskColumn::Error, describe_current_exception()}});
    } catch (...) {
    }
    throw;
  }
}

TaskRecord TaskEngine::drive(const std::string& task_id, RunStart from, RunEntry& entry) {
  const auto stop_if_requested = [&] {
    if (entry.stop.stop_requested()) store_stop(task_id, entry);
  };
  TaskRecord record = store_.get(task_id);
  if (record.state == TaskState::Completed) return record;
  if (from == RunStart::PlannedOnly && record.state != TaskState::Planned) return record;
  if (from == RunStart::ResumeRequested && !is_resumable_state(record.state)) return record;
  const bool stopped_state = record.state == TaskState::Paused || record.state == TaskState::Failed;
  if (stopped_state && !record.resumable) throw TaskError(std::string(NON_RESUMABLE_RUN_ERROR));
  for (const auto& dependency : record.dependencies) {
    if (store_.get(dependency).state != TaskState::Completed) {
      throw TaskError(std::string(DEPENDENCY_INCOMPLETE_ERROR) + dependency);
    }
  }
  // Fewer than no retries still makes one attempt.
  std::int64_t attempts_left = std::clamp<std::int64_t>(settings_.max_retries, 0, MAX_RETRIES_CAP) + 1;
  while (attempts_left-- > 0) {
    stop_if_requested();
    record = store_.get(task_id);
    if (!record.conversation_id) {
      const std::string conversation = memory_.new_conversation(text::cut(record.prompt, TASK_TITLE_CHARS));
      record = store_.update(task_id, {{TaskColumn::ConversationId, conversation}});
    }
    stop_if_requested();
    record = store_.update(task_id, {{TaskColumn::State, TaskState::Running},
                                     {TaskColumn::StartedAt, record.started_at.value_or(time::now_iso())},
                                     {TaskColumn::CompletedAt, nullptr},
                                     {TaskColumn::Error, nullptr},
                                     {TaskColumn::Attempt, record.attempt + 1}});
    AttemptOutcome outcome = attempt(record, entry);
    // Once the agent has answered, the work is done whatever stop arrived.
    if (outcome.answer) {
      if (text::starts_with(outcome.answer->answer, BUDGET_ANSWER_PREFIX)) {
        return store_.update(task_id, {{TaskColumn::State, TaskState::Failed},
                                       {TaskColumn::Result, outcome.answer->answer},
                                       {TaskColumn::Error, std::string(BUDGET_ERROR)}});
      }
      return store_.update(task_id, {{TaskColumn::State, TaskState::Completed},
                                     {TaskColumn::Result, outcome.answer->answer},
                                     {TaskColumn::ConversationId, outcome.answer->conversation_id},
                                     {TaskColumn::CompletedAt, time::now_iso()}});
    }
    if (outcome.stopped) store_stop(task_id, entry);
    record = store_.get(task_id);
    if (attempts_left > 0 && record.resumable) {
      store_.update(task_id, {{TaskColumn::State, TaskState::Running}, {TaskColumn::Error, nullptr}});
      const double wait = std::min(settings_.retry_base_seconds * std::pow(2.0, std::max<double>(record.attempt - 1, 0)),
                                   MAX_RETRY_WAIT_SECONDS);
      if (!time::sleep_for(std::max(wait, 0.0), entry.stop.get_token())) store_stop(task_id, entry);
      continue;
    }
    return store_.update(task_id, {{TaskColumn::State, TaskState::Failed}, {TaskColumn::Error, outcome.error}});
  }
  return store_.get(task_id);
}

TaskEngine::AttemptOutcome TaskEngine::attempt(const TaskRecord& record, RunEntry& entry) {
  std::stop_source attempt_stop;
  {
    std::lock_guard lock(mutex_);
    entry.attempt_stop = attempt_stop;
  }
  std::stop_callback forward_stop(entry.stop.get_token(), [&attempt_stop] { attempt_stop.request_stop(); });
  std::atomic<bool> timed_out = false;

  TaskTurn turn;
  turn.prompt = record.prompt;
  turn.conversation_id = record.conversation_id;
  turn.mode = record.mode;
  turn.research_mode = record.research_mode;
  turn.max_tool_calls = std::max<std::int64_t>(1, record.max_tool_calls - record.tool_calls_used);

  AttemptOutcome outcome;
  {
    const double limit = std::min(record.timeout_seconds, MAX_TASK_TIMEOUT_SECONDS);
    std::jthread timer([&, limit](std::stop_token own) {
      if (time::sleep_for(limit, own)) {
        timed_out = true;
        attempt_stop.request_stop();
      }
    });
    TaskIdScope scope(record.id);
    try {
      outcome.answer = ask_(turn, attempt_stop.get_token());
    } catch (...) {
      outcome.error = describe_current_exception();
    }
  }  // the timer is stopped and joined here: the attempt has fully ended
  {
    std::lock_guard lock(mutex_);
    entry.attempt_stop.reset();
  }
  if (outcome.answer) return outcome;
  if (entry.stop.stop_requested()) {
    outcome.stopped = true;
  } else if (timed_out) {
    outcome.error = std::string(TIMEOUT_ERROR);
  }
  return outcome;
}

void TaskEngine::store_stop(const std::string& task_id, RunEntry& entry) {
  TaskState mode = TaskState::Cancelled;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    mode = entry.stop_mode.value_or(TaskState::Cancelled);
    error = entry.stop_error;
  }
  TaskChanges changes{{TaskColumn::State, mode}};
  changes.emplace_back(TaskColumn::CompletedAt,
                       mode == TaskState::Cancelled ? TaskValue(time::now_iso()) : TaskValue(nullptr));
  if (error) changes.emplace_back(TaskColumn::Error, *error);
  store_.update(task_id, changes);
  throw TaskStoppedError(mode);
}

bool TaskEngine::request_stop(const std::string& task_id, TaskState mode, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  const auto found = runs_.find(task_id);
  if (found == runs_.end()) return false;
  RunEntry& entry = *found->second;
  entry.stop_mode = mode;
  if (error) entry.stop_error = std::move(error);
  entry.stop.request_stop();
  return true;
}

TaskRecord TaskEngine::pause(const std::string& task_id) { return stop(task_id, TaskState::Paused); }

TaskRecord TaskEngine::cancel(const std::string& task_id) { return stop(task_id, TaskState::Cancelled); }

TaskRecord TaskEngine::stop(const std::string& task_id, TaskState mode) {
  store_.get(task_id);
  if (request_stop(task_id, mode)) return store_.get(task_id);
  std::filesystem::create_directories(lock_folder_);
  if (auto held = FileLock::try_acquire(lock_path(task_id))) return stop_without_run(task_id, mode);

  // Another process runs the task: leave it a request and wait for its end.
  const auto request = stop_request_path(task_id);
  fs::atomic_write(request, task_state_name(mode));
  const double deadline = time::monotonic_seconds() + CROSS_PROCESS_STOP_WAIT_SECONDS;
  while (time::monotonic_seconds() < deadline) {
    time::sleep_for(LOCK_POLL_SECONDS);
    if (auto held = FileLock::try_acquire(lock_path(task_id))) {
      std::error_code ignored;
      std::filesystem::remove(request, ignored);
      return stop_without_run(task_id, mode);
    }
  }
  return store_.get(task_id);
}

// Called with the task's lock held and no run anywhere.
TaskRecord TaskEngine::stop_without_run(const std::string& task_id, TaskState mode) {
  // A resume asked before this stop must not run the task afterwards.
  take_resume_request(task_id);
  if (mode == TaskState::Paused) {
    store_.update_if(task_id, {TaskState::Planned, TaskState::Running, TaskState::WaitingApproval},
                     {{TaskColumn::State, TaskState::Paused}, {TaskColumn::CompletedAt, nullptr}});
  } else {
    store_.update_if(task_id,
                     {TaskState::Planned, TaskState::Running, TaskState::WaitingApproval, TaskState::Paused,
                      TaskState::Failed},
                     {{TaskColumn::State, TaskState::Cancelled}, {TaskColumn::CompletedAt, time::now_iso()}});
  }
  return store_.get(task_id);
}

void TaskEngine::pause_all() {
  std::vector<std::string> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [task_id, entry] : runs_) running.push_back(task_id);
  }
  for (const auto& task_id : running) request_stop(task_id, TaskState::Paused);
}

bool TaskEngine::await_approval(const std::string& task_id, const std::string& tool, const Json& arguments) {
  const std::stop_token stop = stop_token(task_id);
  const TaskApproval asked = store_.request_approval(task_id, tool, ToolRegistry::activity_arguments(arguments));
  while (time::sleep_for(APPROVAL_POLL_SECONDS, stop)) {
    const std::string state = store_.approval(asked.id).state;
    if (state != "pending") return state == "approved";
  }
  store_.withdraw_approval(asked.id);
  return false;
}

std::vector<TaskApproval> TaskEngine::approvals(const std::string& task_id) {
  store_.get(task_id);
  return store_.pending_approvals(task_id);
}

TaskApproval TaskEngine::answer_approval(const std::string& task_id, bool approved) {
  store_.get(task_id);
  auto answered = store_.answer_approval(task_id, approved);
  if (!answered) throw TaskError(std::string(NO_PENDING_APPROVAL_ERROR));
  return std::move(*answered);
}

std::stop_token TaskEngine::stop_token(const std::optional<std::string>& task_id) {
  if (!task_id) return {};
  std::lock_guard lock(mutex_);
  const auto found = runs_.find(*task_id);
  if (found == runs_.end()) return {};
  const RunEntry& entry = *found->second;
  return entry.attempt_stop ? entry.attempt_stop->get_token() : entry.stop.get_token();
}

void TaskEngine::reap_workers() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    auto split = std::partition(workers_.begin(), workers_.end(), [](const Worker& worker) { return !*worker.finished; });
    std::move(split, workers_.end(), std::back_inserter(finished));
    workers_.erase(split, workers_.end());
  }
  finished.clear();  // joined outside the lock
}

std::shared_future<TaskRecord> TaskEngine::start(const std::string& task_id, RunStart from) {
  store_.get(task_id);
  reap_workers();
  auto promise = std::make_shared<std::promise<TaskRecord>>();
  std::shared_future<TaskRecord> outcome = promise->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Checked and recorded under the lock, so that shutdown() joins every
  // thread started before it and none starts after.
  std::lock_guard lock(mutex_);
  if (closed_) throw TaskError(std::string(ENGINE_CLOSED_ERROR), ErrorKind::Unavailable);
  std::jthread thread([this, task_id, from, promise, finished] {
    try {
      promise->set_value(run(task_id, from));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    *finished = true;
  });
  workers_.push_back(Worker{std::move(thread), std::move(finished)});
  return outcome;
}

std::shared_future<TaskRecord> TaskEngine::resume(const std::string& task_id) {
  request_resume(task_id);
  return start(task_id, RunStart::ResumeRequested);
}

TaskRecord TaskEngine::request_resume(const std::string& task_id) {
  store_.get(task_id);
  std::filesystem::create_directories(lock_folder_);
  const auto held = FileLock::try_acquire(lock_path(task_id));
  if (!held) throw TaskError(std::string(ALREADY_RUNNING_ERROR), ErrorKind::Unavailable);
  TaskRecord record = check_resumable(task_id);
  fs::atomic_write(resume_request_path(task_id), "resume");
  return record;
}

TaskRecord TaskEngine::check_resumable(const std::string& task_id) {
  TaskRecord record = store_.get(task_id);
  if (!is_resumable_state(record.state)) throw TaskError(std::string(NOT_STOPPED_ERROR));
  if (!record.resumable) throw TaskError(std::string(RESUME_BLOCKED_ERROR));
  return record;
}

void TaskEngine::handle_event(const AgentEvent& event) {
  if (!event.task_id) return;
  try {
    store_.record_event(event);
  } catch (...) {
    // The bus swallows this error and the turn would run the approved call;
    // a resume would then repeat it. The run stops before the call instead.
    const bool marks_sensitive_call =
        event.type == EventType::ApprovalResolved && json::boolean_or(event.payload, "approved");
    if (marks_sensitive_call) request_stop(*event.task_id, TaskState::Paused, describe_current_exception());
    throw;
  }
}

}  // namespace zorvik
