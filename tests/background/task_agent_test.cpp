// Tasks run by the real agent turn (router, provider, tool batch, file
// workspace) against the fake model server playing a long task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/long_task_model.hpp"
#include "fakes/temp_home.hpp"
#include "task_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/task_turn.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class TaskAgentTest : public ::testing::Test {
 protected:
  TaskAgentTest() {
    // The handler reads `script_` when each request arrives, not when it is registered, so a test
    // can change `script_.stream_seconds` before it starts a task and the next reply uses the new
    // value.
    server_.respond_with("/api/chat", [this](const Json& body) { return testing::play_long_task(body, script_); });
    // The settings must be written before `load_settings()` on the next line, because they carry
    // the fake server's URL that the agent will call.
    testing::write_task_settings(home_, server_.url());
    settings_ = load_settings();
    memory_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings_));
    toolbox_ = Toolbox::open(settings_, *memory_);
    agent_ = std::make_unique<ZorvikAgent>(
        settings_, *memory_, toolbox_->registry(),
        [this](const std::string& tool, const Json& arguments) {
          // An empty `approval_` approves every call; tests that must intercept an approval assign
          // `approval_` before they create the task.
          return approval_ ? approval_(tool, arguments) : true;
        },
        &bus_);
    // The source answers no candidate for every query, whatever string it gets.
    agent_->set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
    // The engine and the agent share `bus_`, so events the agent raises reach the same bus the
    // engine and the test subscribers see.
    engine_ = std::make_unique<TaskEngine>(agent_task_ask(*agent_), bus_, *memory_, settings_.tasks);
    // `initialize()` runs before any test calls `create`, `run` or `start`.
    engine_->initialize();
  }

  // With `line_` = "third line" this gives `append "third line" to <home>/notes.txt`.
  std::string append_prompt() const { return "append \"" + line_ + "\" to " + notes_.string(); }

  TaskRecord create(const std::string& prompt) {
    TaskRequest request;
    request.prompt = prompt;
    request.mode = "local";
    return engine_->create(request);
  }

  // Members initialize in declaration order, so `home_` exists before `notes_` writes into it.
  // Default initializers run before the constructor body, so notes.txt already holds
  // "first\nsecond\n" when the settings are written.
  testing::TempHome home_;
  testing::FakeModelServer server_;
  testing::LongTaskScript script_{0.2, 0};
  Settings settings_;
  EventBus bus_;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<Toolbox> toolbox_;
  std::function<bool(const std::string&, const Json&)> approval_;
  // `agent_` and `engine_` are declared after `memory_` and `toolbox_`, which they hold references
  // into. Reverse destruction order therefore tears down the engine, then the agent, before the
  // store they use.
  std::unique_ptr<ZorvikAgent> agent_;
  std::unique_ptr<TaskEngine> engine_;
  const std::string line_ = "third line";
  const std::filesystem::path notes_ = home_.write("notes.txt", "first\nsecond\n");
};

TEST_F(TaskAgentTest, AppendTaskCompletesOnceWithCountsMatchingItsEvents) {
  const TaskRecord created = create(append_prompt());
  const TaskRecord record = engine_->run(created.id);
  EXPECT_EQ(record.state, TaskState::Completed) << record.error.value_or("");
  EXPECT_EQ(testing::count_lines(notes_, line_), 1);
  EXPECT_TRUE(record.mutating_tools_used);
  EXPECT_FALSE(record.resumable);
  EXPECT_EQ(record.tool_calls_used, 2);
  // The counter must equal the calls found in the stored batches, so no call is counted without
  // its batch and none is counted twice.
  EXPECT_EQ(record.tool_calls_used, testing::stored_batch_calls(engine_->store(), created.id));
}

// The mark that a sensitive call was approved cannot be stored (the disk
// refuses that row): the batch must not run the call, and the task stays
// safe to resume, which then runs the call once.
TEST_F(TaskAgentTest, UnstoredApprovalMarkStopsTheRunBeforeTheCall) {
  // This opens a second connection to the same database file the memory store uses, so the trigger
  // below affects the engine's own inserts.
  auto database = Database::open(settings_.memory.database);
  database.execute(
      "CREATE TRIGGER refuse_mark BEFORE INSERT ON task_events WHEN NEW.event_type = 'approval.resolved' "
      "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
  const TaskRecord created = create(append_prompt());
  EXPECT_THROW(engine_->run(created.id), TaskStoppedError);
  const TaskRecord paused = engine_->store().get(created.id);
  EXPECT_EQ(paused.state, TaskState::Paused);
  // The stored error keeps the trigger's own message, so the cause of the pause is visible on the
  // record.
  EXPECT_NE(paused.error.value_or("").find("disk refused the row"), std::string::npos);
  EXPECT_TRUE(paused.resumable);
  // The write never happened, because the run stopped before the approved call.
  EXPECT_EQ(testing::count_lines(notes_, line_), 0);

  database.execute("DROP TRIGGER refuse_mark");
  // With the trigger gone, the mark can be stored, and the resumed run appends the line exactly
  // once.
  EXPECT_EQ(engine_->resume(created.id).get().state, TaskState::Completed);
  EXPECT_EQ(testing::count_lines(notes_, line_), 1);
}

TEST_F(TaskAgentTest, PauseReachesAWaitingApproval) {
  std::atomic<bool> asked = false;
  approval_ = [this, &asked](const std::string&, const Json&) {
    asked = true;
    // Waits like the terminal prompt: until the user answers or the stop.
    time::sleep_for(30, engine_->stop_token(current_task_id()));
    return false;
  };
  const TaskRecord created = create(append_prompt());
  auto outcome = engine_->start(created.id);
  while (!asked) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine_->store().get(created.id).state, TaskState::WaitingApproval);
  const double paused_at = time::monotonic_seconds();
  engine_->pause(created.id);
  EXPECT_THROW(outcome.get(), TaskStoppedError);
  // The pause must cut the 30 sleep short through the stop token; a result within one second shows
  // it did not wait it out.
  EXPECT_LT(time::monotonic_seconds() - paused_at, 1.0);
  EXPECT_EQ(engine_->store().get(created.id).state, TaskState::Paused);
  EXPECT_EQ(testing::count_lines(notes_, line_), 0);
}

// With nobody to ask, the approval waits in the store; the task's time
// limit keeps running meanwhile and withdraws it.
TEST_F(TaskAgentTest, AnUnansweredStoredApprovalRunsOutWithTheTimeLimit) {
  approval_ = [this](const std::string& tool, const Json& arguments) {
    // `current_task_id()` is dereferenced without a check, so this callback relies on being called
    // inside a running task.
    return engine_->await_approval(*current_task_id(), tool, arguments);
  };
  TaskRequest request;
  request.prompt = append_prompt();
  request.mode = "local";
  // A one-second limit is far shorter than any answer that could come, since nothing here answers
  // the approval.
  request.timeout_seconds = 1;
  const TaskRecord created = engine_->create(request);
  auto outcome = engine_->start(created.id);
  while (engine_->approvals(created.id).empty()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine_->store().get(created.id).state, TaskState::WaitingApproval);
  const TaskRecord record = outcome.get();
  EXPECT_EQ(record.state, TaskState::Failed);
  EXPECT_EQ(record.error, std::string(TIMEOUT_ERROR));
  EXPECT_EQ(record.attempt, 3);  // each retry asked again
  EXPECT_TRUE(engine_->approvals(created.id).empty());  // withdrawn, not left pending
  EXPECT_EQ(testing::count_lines(notes_, line_), 0);
  // Once the approval is withdrawn there is nothing left to answer, and the engine throws.
  EXPECT_THROW(engine_->answer_approval(created.id, true), TaskError);
}

TEST_F(TaskAgentTest, PauseDuringAStreamedReplyIsStoredPromptly) {
  // A 10-stream reply is far longer than the one-second bound checked below, so a prompt result
  // can only come from the pause.
  script_.stream_seconds = 10;
  std::atomic<bool> streaming = false;
  bus_.subscribe([&](const AgentEvent& event) {
    // The first answer chunk shows the reply is being streamed; later chunks only set the flag
    // again.
    if (event.type == EventType::AnswerDelta) streaming = true;
  });
  const TaskRecord created = create("tell me a long story");
  auto outcome = engine_->start(created.id);
  while (!streaming) std::this_thread::sleep_for(5ms);
  const double paused_at = time::monotonic_seconds();
  engine_->pause(created.id);
  EXPECT_THROW(outcome.get(), TaskStoppedError);
  EXPECT_LT(time::monotonic_seconds() - paused_at, 1.0);
  EXPECT_EQ(engine_->store().get(created.id).state, TaskState::Paused);
}

}  // namespace
}  // namespace zorvik
