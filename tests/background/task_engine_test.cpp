/*
 * Exercises TaskEngine end to end against a real MemoryStore in a temporary home, with the agent
 * turn replaced by a queue of scripted attempts that publish events on the same EventBus the
 * engine listens to. The fixture builds the engine lazily on the first engine() call, so a test
 * may change settings_ first, and resetting engine_ makes the next call build a new engine over
 * the same store. Each engine turn takes the next attempt from the queue, so one scripted attempt
 * stands for one try, retries included. The tests cover creation rules, retries and backoff, time
 * and tool budgets, approvals, pause, cancel and resume, dependencies, per-task locking and
 * per-task event recording.
 */
#include "zorvik/background/task_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/file_lock.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// One attempt of the scripted agent: gets the turn and the stop token,
// publishes what it likes through `emit`, and answers or throws.
using Attempt = std::function<TaskTurnAnswer(const TaskTurn&, std::stop_token)>;

// The engine over a real database in a fresh home, with a scripted agent
// turn that publishes its events on the engine's bus as the agent does.
class TaskEngineTest : public ::testing::Test {
 protected:
  // Opens the store on disk under the temporary home; the engine is not built here, so tests can
  // still adjust settings_ before their first engine() call.
  TaskEngineTest() {
    MemoryStoreOptions options;
    options.database = home_.path() / "data" / "zorvik.db";
    options.audit_log = home_.path() / "logs" / "audit.jsonl";
    memory_ = MemoryStore::open(options);
  }

  // Builds the engine on first use and calls initialize once per built engine; the turn callback
  // asks next_attempt at call time, so attempts scripted after construction, or from inside
  // another attempt, are still picked up.
  TaskEngine& engine() {
    if (!engine_) {
      engine_ = std::make_unique<TaskEngine>([this](const TaskTurn& turn, std::stop_token stop) {
        // Called once per attempt, on whatever thread the engine runs the turn on, which is why
        // the queue is guarded by mutex_.
        return next_attempt()(turn, stop);
      }, bus_, *memory_, settings_);
      engine_->initialize();
    }
    return *engine_;
  }

  // Attempts are played in order; past the script every attempt answers "done".
  void script(Attempt attempt) {
    std::lock_guard lock(mutex_);
    attempts_.push_back(std::move(attempt));
  }
  // Pops under the lock because start() runs turns on other threads while the test thread may
  // still be scripting more attempts.
  Attempt next_attempt() {
    std::lock_guard lock(mutex_);
    if (attempts_.empty()) return answer("done");
    Attempt attempt = std::move(attempts_.front());
    attempts_.pop_front();
    return attempt;
  }

  // Publishes on the fixture's bus as the agent would; during a turn the engine stores the event
  // under the running task, as the completed-run and concurrent tests check.
  void emit(EventType type, Json payload = Json::object()) { bus_.publish(AgentEvent(type, std::move(payload))); }

  // Echoes back the conversation id the turn was given, or an empty string when it has none.
  static Attempt answer(std::string text) {
    return [text](const TaskTurn& turn, std::stop_token) {
      return TaskTurnAnswer{text, turn.conversation_id.value_or("")};
    };
  }
  // Throws the ProviderError a provider failure raises, which the engine treats as a failed
  // attempt and retries until max_retries is used up.
  static Attempt fail(std::string message) {
    return [message](const TaskTurn&, std::stop_token) -> TaskTurnAnswer { throw ProviderError(message); };
  }
  // Waits for the stop, then ends the way a turn does when stopped.
  static Attempt until_stopped(std::atomic<bool>* started = nullptr) {
    // The sleep returns early once the token is stopped by pause, cancel or the time limit; the
    // CancelledError thrown afterwards is how a stopped turn ends instead of with an answer.
    return [started](const TaskTurn&, std::stop_token stop) -> TaskTurnAnswer {
      if (started) *started = true;
      time::sleep_for(30, stop);
      throw CancelledError();
    };
  }

  // The prompt argument overwrites any prompt in request, so a test passes limits through request
  // and the text separately.
  TaskRecord create(std::string prompt = "summarise the notes", TaskRequest request = {}) {
    request.prompt = std::move(prompt);
    return engine().create(request);
  }

  // Polls every 5 ms for at most 5 s. The ASSERT only returns from this helper, so the caller
  // keeps running after a timeout and usually fails on its next expectation.
  static void wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached in 5 s";
      std::this_thread::sleep_for(5ms);
    }
  }

  // Members are destroyed in reverse order, so engine_ goes before the memory_, bus_ and settings_
  // it was given, and home_ is removed last.
  testing::TempHome home_;
  TaskSettings settings_;
  EventBus bus_;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<TaskEngine> engine_;
  std::mutex mutex_;
  std::deque<Attempt> attempts_;
};

TEST_F(TaskEngineTest, CreateAppliesDefaultsLimitsAndDependencies) {
  const TaskRecord first = create();
  TaskRequest request;
  request.timeout_seconds = 0;
  request.max_tool_calls = -5;
  request.dependencies = {first.id, first.id};
  // A prompt longer than the limit, to show it is cut rather than refused, alongside a zero
  // timeout, a negative tool limit and a duplicated dependency.
  const TaskRecord second = create(std::string(50010, 'x'), request);
  EXPECT_EQ(second.state, TaskState::Planned);
  EXPECT_EQ(second.timeout_seconds, 3600);
  EXPECT_EQ(second.max_tool_calls, 1);
  EXPECT_EQ(second.dependencies, std::vector<std::string>{first.id});  // named twice, stored once
  EXPECT_EQ(text::length(second.prompt), TASK_PROMPT_LIMIT);
  // Creation writes one timestamp to both fields.
  EXPECT_EQ(second.created_at, second.updated_at);

  const Json form = second.to_json();
  std::vector<std::string> keys;
  for (const auto& item : form.items()) keys.push_back(item.key());
  // The serialized form keeps a fixed key order, so the whole ordered list is compared rather than
  // the key set; a new field must be added here in its position.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "prompt", "mode", "research_mode", "state", "created_at",
                                            "updated_at", "started_at", "completed_at", "conversation_id", "result",
                                            "error", "attempt", "timeout_seconds", "max_tool_calls",
                                            "tool_calls_used", "mutating_tools_used", "resumable", "dependencies"}));
  EXPECT_EQ(form["state"], "planned");
  EXPECT_EQ(form["resumable"], true);
}

// Every bad request must throw before the store is touched, which the empty list at the end checks
// across all cases together.
TEST_F(TaskEngineTest, BadCreationsWriteNothing) {
  TaskRequest unknown_dependency;
  unknown_dependency.dependencies = {"0000-missing"};
  try {
    create("x", unknown_dependency);
    FAIL() << "an unknown dependency was accepted";
  } catch (const TaskNotFoundError& error) {
    // The not-found message is only the quoted id.
    EXPECT_STREQ(error.what(), "'0000-missing'");
  }
  EXPECT_THROW(create("  \n "), TaskError);
  // Not-a-number, a finite but huge value and infinity are refused rather than clamped, unlike 0,
  // which takes the default.
  for (double timeout : {std::nan(""), 1e308, HUGE_VAL}) {
    TaskRequest request;
    request.timeout_seconds = timeout;
    EXPECT_THROW(create("x", request), TaskError) << timeout;
  }
  EXPECT_TRUE(engine().store().list().empty());
}

TEST_F(TaskEngineTest, CompletedRunKeepsTheAnswerAndCountsToolBatches) {
  script([this](const TaskTurn& turn, std::stop_token) {
    // Checks that current_task_id names the running task while the turn is inside it; after run
    // returns it is cleared again.
    EXPECT_EQ(current_task_id(), engine().store().list().front().id);
    emit(EventType::RouteSelected, {{"provider", "ollama"}});
    emit(EventType::ToolBatchCompleted, {{"count", 3}});
    emit(EventType::ToolBatchCompleted, {{"count", 2}});
    emit(EventType::AnswerCreated);
    return TaskTurnAnswer{"the summary", turn.conversation_id.value_or("")};
  });
  const TaskRecord created = create();
  const TaskRecord record = engine().run(created.id);
  EXPECT_EQ(record.state, TaskState::Completed);
  EXPECT_EQ(record.result, "the summary");
  EXPECT_EQ(record.attempt, 1);
  // 3 + 2 from the two batch events; the route and answer events add nothing.
  EXPECT_EQ(record.tool_calls_used, 5);
  EXPECT_TRUE(record.completed_at && record.started_at && record.conversation_id);
  EXPECT_FALSE(current_task_id());

  const auto events = engine().store().events(created.id);
  // Four events: route, two batches, answer.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].type, "tool.batch.completed");
  EXPECT_EQ(events[1].payload["count"], 3);
  // events(id, after) returns only events past that sequence, here events[2] and events[3].
  EXPECT_EQ(engine().store().events(created.id, events[1].sequence).size(), 2u);
  // A completed task is returned as it is by a second run.
  EXPECT_EQ(engine().run(created.id).updated_at, record.updated_at);
}

// Each try records its start time; the gaps show the backoff growing from 0.5 s to 1.0 s within
// 0.25 s, and the stored error is the last exception's type and message.
TEST_F(TaskEngineTest, FailingAgentMakesThreeAttemptsWithBackoff) {
  std::vector<double> starts;
  for (int i = 1; i <= 3; ++i) {
    script([&starts, i](const TaskTurn&, std::stop_token) -> TaskTurnAnswer {
      starts.push_back(time::monotonic_seconds());
      throw ProviderError("no model " + std::to_string(i));
    });
  }
  const TaskRecord record = engine().run(create().id);
  EXPECT_EQ(record.state, TaskState::Failed);
  EXPECT_EQ(record.attempt, 3);
  EXPECT_EQ(record.error, "ProviderError: no model 3");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NEAR(starts[1] - starts[0], 0.5, 0.25);
  EXPECT_NEAR(starts[2] - starts[1], 1.0, 0.25);
}

// A negative max_retries is treated as no retries, not as no attempts.
TEST_F(TaskEngineTest, NegativeRetriesStillMakeOneAttempt) {
  settings_.max_retries = -3;
  script(fail("down"));
  const TaskRecord record = engine().run(create().id);
  EXPECT_EQ(record.state, TaskState::Failed);
  EXPECT_EQ(record.attempt, 1);
}

// The run must return well before the attempt's sleep would end, because the engine stops the
// token after 1 s; the stored error reads "timeout" instead of naming the CancelledError the
// attempt throws.
TEST_F(TaskEngineTest, TimeLimitStopsTheAttemptThroughItsToken) {
  settings_.max_retries = 0;
  script(until_stopped());
  TaskRequest request;
  request.timeout_seconds = 1;
  const double started = time::monotonic_seconds();
  const TaskRecord record = engine().run(create("slow", request).id);
  EXPECT_LT(time::monotonic_seconds() - started, 5);
  EXPECT_EQ(record.state, TaskState::Failed);
  EXPECT_EQ(record.error, "timeout");
}

// The agent reports the budget stop with the answer text below, and the engine turns that text
// into a failure with no retry. The limit passed to each later turn is what is left of the task's
// 80: 80, then 80 − 78 = 2, then 80 − 78 − 2 = 0, handed over as 1.
TEST_F(TaskEngineTest, BudgetAnswerFailsWithoutRetryAndBudgetIsWhatIsLeft) {
  std::vector<std::int64_t> budgets;
  script([&](const TaskTurn& turn, std::stop_token) {
    budgets.push_back(turn.max_tool_calls);
    emit(EventType::ToolBatchCompleted, {{"count", 78}});
    return TaskTurnAnswer{"توقفت المهمة لأنها تجاوزت ميزانية استدعاءات الأدوات.", ""};
  });
  const TaskRecord created = create();
  const TaskRecord failed = engine().run(created.id);
  EXPECT_EQ(failed.state, TaskState::Failed);
  EXPECT_EQ(failed.error, "tool_budget_exceeded");
  EXPECT_EQ(failed.attempt, 1);

  script([&](const TaskTurn& turn, std::stop_token) {
    budgets.push_back(turn.max_tool_calls);
    emit(EventType::ToolBatchCompleted, {{"count", 2}});
    throw ProviderError("down");
    return TaskTurnAnswer{};
  });
  settings_.max_retries = 0;
  // Dropping the engine makes the next engine() call build one with max_retries 0 over the same
  // store, so the failed task is run again as the same record.
  engine_.reset();
  engine().run(created.id);
  script([&](const TaskTurn& turn, std::stop_token) {
    budgets.push_back(turn.max_tool_calls);
    return TaskTurnAnswer{"ok", ""};
  });
  // The third turn answers without tools; only the budget it received matters here.
  engine().run(created.id);
  EXPECT_EQ(budgets, (std::vector<std::int64_t>{80, 2, 1}));
}

// An approved sensitive call marks the task as having used mutating tools; from then on the engine
// neither retries it after a failure nor lets resume or run start it again.
TEST_F(TaskEngineTest, ApprovedSensitiveCallEndsRetriesAndResumes) {
  script([this](const TaskTurn&, std::stop_token) -> TaskTurnAnswer {
    emit(EventType::ApprovalRequested, {{"tool", "apply_file_change"}});
    // While approval is pending the stored state is WaitingApproval.
    EXPECT_EQ(engine().store().list().front().state, TaskState::WaitingApproval);
    emit(EventType::ApprovalResolved, {{"tool", "apply_file_change"}, {"approved", true}});
    emit(EventType::ToolBatchCompleted, {{"count", 1}});
    throw ProviderError("lost the model after the write");
  });
  const TaskRecord created = create();
  const TaskRecord record = engine().run(created.id);
  EXPECT_EQ(record.state, TaskState::Failed);
  EXPECT_EQ(record.attempt, 1);
  EXPECT_TRUE(record.mutating_tools_used);
  EXPECT_FALSE(record.resumable);
  try {
    engine().resume(created.id);
    FAIL() << "resumed a task whose sensitive call ran";
  } catch (const TaskError& error) {
    EXPECT_EQ(error.what(), std::string(RESUME_BLOCKED_ERROR));
  }
  try {
    engine().run(created.id);
    FAIL() << "ran a task whose sensitive call ran";
  } catch (const TaskError& error) {
    EXPECT_EQ(error.what(), std::string(NON_RESUMABLE_RUN_ERROR));
  }
  // The batch checkpoint records that the task was no longer safe to repeat.
  auto database = Database::open(home_.path() / "data" / "zorvik.db");
  auto rows = database.prepare("SELECT name, safe_to_resume FROM task_checkpoints WHERE task_id = ?");
  rows.bind(1, created.id);
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.text(0), "tool.batch.completed");
  EXPECT_EQ(rows.integer(1), 0);
}

// Four stops of a run started in the background: pause or cancel, while the attempt waits in its
// turn or while the engine sleeps between attempts. Each must end the future with TaskStoppedError
// within a second and store the matching state; only cancel sets completed_at.
TEST_F(TaskEngineTest, PauseAndCancelOfARunStoreTheirState) {
  struct Case {
    const char* name;
    bool cancel;
    bool during_retry_wait;
  };
  const Case cases[] = {{"pause during ask", false, false},
                        {"cancel during ask", true, false},
                        {"pause during retry wait", false, true},
                        {"cancel during retry wait", true, true}};
  settings_.retry_base_seconds = 30;  // a wait the stop must cut short
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started = false;
    if (c.during_retry_wait) {
      script([&started](const TaskTurn&, std::stop_token) -> TaskTurnAnswer {
        started = true;
        throw ProviderError("down");
      });
    } else {
      script(until_stopped(&started));
    }
    const TaskRecord created = create();
    auto outcome = engine().start(created.id);
    wait_until([&] { return started.load(); });
    // The failing attempt has already thrown when started is set; 100 ms gives the engine time to
    // enter its 30 s backoff wait before the stop arrives.
    if (c.during_retry_wait) std::this_thread::sleep_for(100ms);
    // Timed from here so the check below measures how fast the stop lands.
    const double asked = time::monotonic_seconds();
    c.cancel ? engine().cancel(created.id) : engine().pause(created.id);
    try {
      outcome.get();
      FAIL() << "the run was not stopped";
    } catch (const TaskStoppedError& stopped) {
      EXPECT_EQ(stopped.state(), c.cancel ? TaskState::Cancelled : TaskState::Paused);
    }
    EXPECT_LT(time::monotonic_seconds() - asked, 1.0);
    const TaskRecord record = engine().store().get(created.id);
    EXPECT_EQ(record.state, c.cancel ? TaskState::Cancelled : TaskState::Paused);
    EXPECT_EQ(record.completed_at.has_value(), c.cancel);
  }
}

// The pause lands while the turn is still running, so its token is already stopped, but the turn
// returns an answer anyway and the engine keeps the answer rather than the pause.
TEST_F(TaskEngineTest, StopAfterTheAnswerStillCompletes) {
  script([this](const TaskTurn& turn, std::stop_token stop) {
    engine().pause(*current_task_id());  // arrives while the turn returns
    EXPECT_TRUE(stop.stop_requested());
    return TaskTurnAnswer{"answered", turn.conversation_id.value_or("")};
  });
  const TaskRecord record = engine().run(create().id);
  EXPECT_EQ(record.state, TaskState::Completed);
  EXPECT_EQ(record.result, "answered");
}

// With no run in this process, pause and cancel change the stored state themselves: of these
// states pause acts only on planned, cancel turns paused and an orphaned running task into
// cancelled, and finished states are kept.
TEST_F(TaskEngineTest, StopWithoutARunRespectsTheState) {
  struct Case {
    const char* name;
    TaskState from;
    bool cancel;
    TaskState expected;
  };
  const Case cases[] = {
      {"pause planned", TaskState::Planned, false, TaskState::Paused},
      {"pause completed", TaskState::Completed, false, TaskState::Completed},
      {"pause cancelled", TaskState::Cancelled, false, TaskState::Cancelled},
      {"pause failed", TaskState::Failed, false, TaskState::Failed},
      {"cancel completed", TaskState::Completed, true, TaskState::Completed},
      {"cancel paused", TaskState::Paused, true, TaskState::Cancelled},
      {"cancel orphaned running", TaskState::Running, true, TaskState::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskRecord created = create();
    // Writes the starting state straight to the store, without going through the engine.
    engine().store().update(created.id, {{TaskColumn::State, c.from}});
    const TaskRecord record = c.cancel ? engine().cancel(created.id) : engine().pause(created.id);
    EXPECT_EQ(record.state, c.expected);
  }
  EXPECT_THROW(engine().pause("not-a-task"), TaskNotFoundError);
}

// Pausing makes the first future throw; resume then starts a second attempt that gets the default
// "done" answer, so the record completes with attempt 2 while keeping the first start time and
// conversation.
TEST_F(TaskEngineTest, ResumeChecksTheStateAndContinuesTheTask) {
  const TaskRecord created = create();
  script(until_stopped());
  auto first = engine().start(created.id);
  wait_until([&] { return engine().store().get(created.id).state == TaskState::Running; });
  engine().pause(created.id);
  EXPECT_THROW(first.get(), TaskStoppedError);
  const TaskRecord paused = engine().store().get(created.id);

  const TaskRecord resumed = engine().resume(created.id).get();
  EXPECT_EQ(resumed.state, TaskState::Completed);
  EXPECT_EQ(resumed.attempt, 2);
  EXPECT_EQ(resumed.started_at, paused.started_at);
  EXPECT_EQ(resumed.conversation_id, paused.conversation_id);

  // Resume is refused with the same NOT_STOPPED_ERROR for completed, cancelled and running tasks.
  for (TaskState state : {TaskState::Completed, TaskState::Cancelled, TaskState::Running}) {
    engine().store().update(created.id, {{TaskColumn::State, state}});
    try {
      engine().resume(created.id);
      FAIL() << task_state_name(state);
    } catch (const TaskError& error) {
      EXPECT_EQ(error.what(), std::string(NOT_STOPPED_ERROR));
    }
  }
  // A task a crash left planned before its first attempt resumes.
  EXPECT_EQ(engine().resume(create().id).get().state, TaskState::Completed);
}

// Between a resume's checks and its run taking the lock, a stop finds no
// run and writes the state itself; the run must then honour it.
TEST_F(TaskEngineTest, AStopBetweenAResumeAndItsRunIsHonoured) {
  struct Case {
    const char* name;
    TaskState from;
    std::optional<TaskState> stop;  // nothing: no stop in between
    TaskState expected;
  };
  // Pausing a failed task leaves it failed, and the resume run still does not go ahead for it.
  const Case cases[] = {
      {"cancel of a paused task", TaskState::Paused, TaskState::Cancelled, TaskState::Cancelled},
      {"pause of a paused task", TaskState::Paused, TaskState::Paused, TaskState::Paused},
      {"pause of a failed task", TaskState::Failed, TaskState::Paused, TaskState::Failed},
      {"cancel of a planned task", TaskState::Planned, TaskState::Cancelled, TaskState::Cancelled},
      {"no stop", TaskState::Paused, std::nullopt, TaskState::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskRecord created = create();
    engine().store().update(created.id, {{TaskColumn::State, c.from}});
    // request_resume does the checks; the run started with RunStart::ResumeRequested then goes
    // ahead only if the state stored after the stop still allows it.
    engine().request_resume(created.id);
    if (c.stop) *c.stop == TaskState::Paused ? engine().pause(created.id) : engine().cancel(created.id);
    const TaskRecord record = engine().run(created.id, RunStart::ResumeRequested);
    EXPECT_EQ(record.state, c.expected);
    // A stopped case never reaches an attempt, so attempt stays 0; with no stop the default answer
    // runs once.
    EXPECT_EQ(record.attempt, c.stop ? 0 : 1);
  }
  // The request is used up by its run, and a run without one does nothing.
  const TaskRecord again = create();
  engine().store().update(again.id, {{TaskColumn::State, TaskState::Paused}});
  EXPECT_EQ(engine().run(again.id, RunStart::ResumeRequested).attempt, 0);
  // A task that left the resumable states since the request is not run.
  engine().request_resume(again.id);
  engine().store().update(again.id, {{TaskColumn::State, TaskState::Cancelled}});
  EXPECT_EQ(engine().run(again.id, RunStart::ResumeRequested).state, TaskState::Cancelled);
}

// A dependency still planned refuses the run with its id appended to the error, and the unchanged
// updated_at shows nothing was written; once the dependency has run, the same call completes.
TEST_F(TaskEngineTest, UnfinishedDependencyRefusesTheRunAndWritesNothing) {
  const TaskRecord dependency = create("first");
  TaskRequest request;
  request.dependencies = {dependency.id};
  const TaskRecord dependent = create("second", request);
  try {
    engine().run(dependent.id);
    FAIL() << "ran before its dependency";
  } catch (const TaskError& error) {
    EXPECT_EQ(error.what(), std::string(DEPENDENCY_INCOMPLETE_ERROR) + dependency.id);
  }
  EXPECT_EQ(engine().store().get(dependent.id).updated_at, dependent.updated_at);
  engine().run(dependency.id);
  EXPECT_EQ(engine().run(dependent.id).state, TaskState::Completed);
}

// Inside the process a second run of a live task throws TaskError; across processes the per-task
// lock file under data/task-locks decides.
TEST_F(TaskEngineTest, OneRunPerTaskAtATimeHereOrInAnotherProcess) {
  const TaskRecord created = create();
  std::atomic<bool> started = false;
  script(until_stopped(&started));
  auto running = engine().start(created.id);
  wait_until([&] { return started.load(); });
  EXPECT_THROW(engine().run(created.id), TaskError);
  engine().pause(created.id);
  EXPECT_THROW(running.get(), TaskStoppedError);

  // Another process holds the task's lock: this one neither runs it nor
  // takes it for abandoned.
  const auto lock_file = home_.path() / "data" / "task-locks" / (created.id + ".lock");
  // Holding the file lock from the test plays the part of another process's run.
  auto other_process = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(other_process);
  engine().store().update(created.id, {{TaskColumn::State, TaskState::Running}});
  try {
    engine().run(created.id);
    FAIL() << "ran a task another process runs";
  } catch (const TaskError& error) {
    EXPECT_EQ(error.what(), std::string(ALREADY_RUNNING_ERROR));
  }
  // initialize recovers only tasks stored as running whose lock is free, so with the lock held it
  // finds none and leaves the state Running.
  EXPECT_EQ(engine().initialize(), 0);
  EXPECT_EQ(engine().store().get(created.id).state, TaskState::Running);

  other_process.reset();  // that process died
  // Once the lock is released the same task counts as abandoned: initialize returns 1 and stores
  // it Paused with INTERRUPTED_ERROR.
  EXPECT_EQ(engine().initialize(), 1);
  const TaskRecord recovered = engine().store().get(created.id);
  EXPECT_EQ(recovered.state, TaskState::Paused);
  EXPECT_EQ(recovered.error, std::string(INTERRUPTED_ERROR));
}

// Two tasks run at once on engine threads and each publishes 20 deltas carrying its own prompt;
// every stored event must carry its task's prompt, so events are filed by the publishing turn's
// task.
TEST_F(TaskEngineTest, ConcurrentTasksRecordTheirOwnEvents) {
  const TaskRecord first = create("first");
  const TaskRecord second = create("second");
  const Attempt chatty = [this](const TaskTurn& turn, std::stop_token) {
    for (int i = 0; i < 20; ++i) emit(EventType::AnswerDelta, {{"delta", turn.prompt}});
    return TaskTurnAnswer{turn.prompt, turn.conversation_id.value_or("")};
  };
  script(chatty);
  script(chatty);
  auto a = engine().start(first.id);
  auto b = engine().start(second.id);
  EXPECT_EQ(a.get().result, "first");
  EXPECT_EQ(b.get().result, "second");
  for (const auto& task : {first, second}) {
    const auto events = engine().store().events(task.id);
    EXPECT_EQ(events.size(), 20u);
    for (const auto& event : events) EXPECT_EQ(event.payload["delta"], task.prompt);
  }
}

TEST_F(TaskEngineTest, EventForAnUnknownTaskReachesTheBusAsAnError) {
  // Called only to build the engine and attach it to the bus. With the current task id set to one
  // that is not stored, publish hands back the TaskNotFoundError in its returned list instead of
  // throwing.
  engine();
  TaskIdScope scope(std::string("no-such-task"));
  const auto errors = bus_.publish(AgentEvent(EventType::ToolStarted, Json::object()));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(errors[0]), TaskNotFoundError);
}

}  // namespace
}  // namespace zorvik
