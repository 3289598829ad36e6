// `zorvik task ...` as a user runs it: the real program in child processes,
// against the fake model server, in a fresh home.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/long_task_model.hpp"
#include "fakes/temp_home.hpp"
#include "task_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class TaskCliTest : public ::testing::Test {
 protected:
  TaskCliTest() {
    // Each child process talks to this server. Because `script_` is read per request, a change
    // made in the test body, such as the one before `resume`, reaches the replies of later
    // children.
    server_.respond_with("/api/chat", [this](const Json& body) { return testing::play_long_task(body, script_); });
    testing::write_task_settings(home_, server_.url());
  }

  // Prefixes the `task` subcommand; `zorvik({"show", id})` runs `ZORVIK_PROGRAM task show id`.
  process::ProcessResult zorvik(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "task");
    return program(std::move(arguments));
  }

  // The first argument is the program path. The 60-second timeout bounds a child that hangs, so it
  // cannot stall the suite.
  static process::ProcessResult program(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ZORVIK_PROGRAM);
    process::ProcessOptions options;
    options.timeout = 60s;
    return process::run(arguments, options);
  }

  // The record printed after the id line (or alone).
  static Json printed_record(const std::string& output) {
    const auto brace = output.find('{');
    // Everything from the first `{` on is parsed. With output "id\n{...}" that is the record; with
    // no brace the result is JSON null, so lookups on it compare unequal instead of throwing a
    // parse error.
    return brace == std::string::npos ? Json(nullptr) : json::parse(output.substr(brace));
  }

  // Each call starts a new `task show` child, so a repeated call sees the state as it stands now.
  Json record(const std::string& task_id) { return printed_record(zorvik({"show", task_id}).standard_output); }

  void wait_for_state(const std::string& task_id, const std::string& state) {
    // The loop polls up to 200 times, 50 ms apart (about 10 s), and stops early once the state
    // matches.
    for (int i = 0; i < 200 && record(task_id)["state"] != state; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(record(task_id)["state"], state);
  }

  testing::TempHome home_;
  testing::FakeModelServer server_;
  testing::LongTaskScript script_{3.0, 0};
};

TEST_F(TaskCliTest, WaitedTaskPrintsItsIdThenItsCompletedRecord) {
  script_.stream_seconds = 0.2;
  // The `--wait` form prints the id line, then the final record, so both can be checked from one
  // output.
  const auto result = zorvik({"start", "--wait", "--mode", "local", "--max-tool-calls", "7", "tell me a story"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  // The id is the text before the first newline.
  const std::string id = result.standard_output.substr(0, result.standard_output.find('\n'));
  const Json printed = printed_record(result.standard_output);
  EXPECT_EQ(printed["id"], id);
  EXPECT_EQ(printed["state"], "completed");
  // The `--max-tool-calls` value given on the command line is kept on the stored record.
  EXPECT_EQ(printed["max_tool_calls"], 7);

  const auto listed = json::parse(zorvik({"list", "--json"}).standard_output);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  const auto events = zorvik({"show", "--events", id}).standard_output;
  EXPECT_NE(events.find("\"task.completed\""), std::string::npos);
}

TEST_F(TaskCliTest, KilledBackgroundTaskIsPausedAndResumesToCompletion) {
  const auto started = zorvik({"start", "--mode", "local", "tell me a long story"});
  ASSERT_EQ(started.exit_code, 0) << started.standard_error;
  std::istringstream lines(started.standard_output);
  std::string id;
  int pid = 0;
  // A background `start` prints the task id followed by the worker's pid, read here as two
  // whitespace-separated fields.
  lines >> id >> pid;
  ASSERT_GT(pid, 0);
  // Waiting for "running" ensures the kill hits a run in progress, not a task still waiting to
  // start.
  wait_for_state(id, "running");
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(200ms);  // the kernel drops the worker's lock

  const auto listed = zorvik({"list"}).standard_output;
  // Plain `list` prints the id, two spaces, then the state; the killed run was found and marked
  // paused.
  EXPECT_NE(listed.find(id + "  paused"), std::string::npos) << listed;
  script_.stream_seconds = 0.2;
  const auto resumed = zorvik({"resume", "--wait", id});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.standard_error;
  EXPECT_EQ(printed_record(resumed.standard_output)["state"], "completed");
  // The killed run was the first attempt, so the resumed run that completes is the second.
  EXPECT_EQ(printed_record(resumed.standard_output)["attempt"], 2);
}

TEST_F(TaskCliTest, PauseFromAnotherProcessStopsTheRunningWorker) {
  script_.stream_seconds = 20;
  const auto started = zorvik({"start", "--mode", "local", "tell me a long story"});
  const std::string id = started.standard_output.substr(0, started.standard_output.find('\n'));
  wait_for_state(id, "running");
  const double asked = time::monotonic_seconds();
  const auto paused = zorvik({"pause", id});
  // With a 20-stream reply still going, `pause` returning within 3 s shows it stopped the other
  // process's worker instead of waiting for the reply to end.
  EXPECT_LT(time::monotonic_seconds() - asked, 3.0);
  EXPECT_EQ(paused.exit_code, 0) << paused.standard_error;
  EXPECT_EQ(printed_record(paused.standard_output)["state"], "paused");
  // Paused for good: nothing runs it any more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(record(id)["state"], "paused");
  EXPECT_EQ(zorvik({"cancel", id}).exit_code, 0);
  EXPECT_EQ(record(id)["state"], "cancelled");
  const auto refused = zorvik({"resume", id});
  EXPECT_EQ(refused.exit_code, 1);
  // The message says the task is neither paused nor failed, so a cancelled task cannot be resumed.
  EXPECT_NE(refused.standard_error.find("المهمة ليست متوقفة أو فاشلة"), std::string::npos);
}

// The worker that `resume` leaves running re-checks under the task's lock
// what `resume` checked: a task cancelled before it got there is not run.
TEST_F(TaskCliTest, ResumeWorkerRunsNothingStoppedBeforeItTakesTheLock) {
  script_.stream_seconds = 0.2;
  const auto memory = MemoryStore::open(MemoryStoreOptions::from_settings(load_settings()));
  TaskStore store(memory->options().database);
  NewTask task;
  task.prompt = "tell me a story";
  const std::string id = store.create(task).id;
  // The task is made paused straight in the store, with no worker ever started for it.
  store.update(id, {{TaskColumn::State, TaskState::Paused}});

  ASSERT_EQ(zorvik({"cancel", id}).exit_code, 0);
  // The exit status is not checked; only what the run leaves in the store matters.
  zorvik({"run", id});  // the worker's own command line
  EXPECT_EQ(record(id)["state"], "cancelled");
  // Attempt 0 shows the worker never started a run of the cancelled task.
  EXPECT_EQ(record(id)["attempt"], 0);
}

// A detached task has no terminal: the approval it needs waits in the store
// ("waiting_approval") until another process answers it.
TEST_F(TaskCliTest, DetachedTaskWaitsForAnApprovalAnsweredFromAnotherProcess) {
  script_.stream_seconds = 0.2;
  const auto notes = home_.write("notes.txt", "first\n");
  const std::string prompt = "append \"third line\" to " + notes.string();
  const auto started = zorvik({"start", "--mode", "local", prompt});
  const std::string id = started.standard_output.substr(0, started.standard_output.find('\n'));
  wait_for_state(id, "waiting_approval");
  const Json pending = json::parse(zorvik({"approvals", id}).standard_output);
  ASSERT_EQ(pending.size(), 1u) << pending;
  // The pending entry names the file-change tool and carries a `change_id` argument, which is the
  // change the approval would apply.
  EXPECT_EQ(pending[0]["tool"], "apply_file_change");
  EXPECT_EQ(pending[0]["state"], "pending");
  EXPECT_TRUE(pending[0]["arguments"].contains("change_id")) << pending[0];

  const auto approved = zorvik({"approve", id});
  ASSERT_EQ(approved.exit_code, 0) << approved.standard_error;
  EXPECT_EQ(printed_record(approved.standard_output)["state"], "approved");
  wait_for_state(id, "completed");
  EXPECT_EQ(testing::count_lines(notes, "third line"), 1);
  EXPECT_EQ(record(id)["mutating_tools_used"], true);
  // After the answer the pending list is empty, so a second answer is refused with a message that
  // the task is waiting for no approval.
  EXPECT_EQ(json::parse(zorvik({"approvals", id}).standard_output).size(), 0u);
  const auto again = zorvik({"refuse", id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.standard_error.find("لا تنتظر هذه المهمة أي موافقة"), std::string::npos) << again.standard_error;
}

TEST_F(TaskCliTest, RefusedApprovalOfADetachedTaskLeavesTheFileAlone) {
  script_.stream_seconds = 0.2;
  const auto notes = home_.write("notes.txt", "first\n");
  const auto started = zorvik({"start", "--mode", "local", "append \"third line\" to " + notes.string()});
  const std::string id = started.standard_output.substr(0, started.standard_output.find('\n'));
  wait_for_state(id, "waiting_approval");
  // The refusal does not fail the task: the next wait expects it to complete, with no line written
  // and no mutating tool recorded.
  ASSERT_EQ(zorvik({"refuse", id}).exit_code, 0);
  wait_for_state(id, "completed");
  EXPECT_EQ(testing::count_lines(notes, "third line"), 0);
  EXPECT_EQ(record(id)["mutating_tools_used"], false);
}

// `zorvik ask` with standard input not a terminal cannot ask: it says so in
// its exit status when a needed approval was refused.
TEST_F(TaskCliTest, AskWithoutATerminalExitsThreeWhenANeededApprovalWasRefused) {
  script_.stream_seconds = 0.2;
  const auto notes = home_.write("notes.txt", "first\n");
  const auto refused = program({"ask", "--mode", "local", "append \"third line\" to " + notes.string()});
  // Exit status 3 reports the refused approval, while the conversation line is still printed on
  // standard output.
  EXPECT_EQ(refused.exit_code, 3) << refused.standard_error;
  EXPECT_NE(refused.standard_output.find("conversation: "), std::string::npos);
  EXPECT_EQ(testing::count_lines(notes, "third line"), 0);
  // A prompt that needs no approval exits 0 the same way, so the 3 above comes from the refusal.
  EXPECT_EQ(program({"ask", "--mode", "local", "tell me a story"}).exit_code, 0);
}

TEST_F(TaskCliTest, TerminationRequestPausesTheWorkersTask) {
  script_.stream_seconds = 20;
  const auto started = zorvik({"start", "--mode", "local", "tell me a long story"});
  std::istringstream lines(started.standard_output);
  std::string id;
  int pid = 0;
  lines >> id >> pid;
  ASSERT_GT(pid, 0);
  wait_for_state(id, "running");
  ::kill(pid, SIGTERM);
  wait_for_state(id, "paused");
  // Paused by the worker itself, not found abandoned after it died.
  EXPECT_TRUE(record(id)["error"].is_null()) << record(id)["error"];
  // No completion time is set, because the task was paused and did not finish.
  EXPECT_TRUE(record(id)["completed_at"].is_null());
}

TEST_F(TaskCliTest, BadInputGetsAClearErrorAndWritesNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Each case must fail with a nonzero exit and the given text on standard error. For example,
  // `--timeout` rejects 0, -3, nan and 1e308 alike, and ids such as '12ab' or '../../etc' are
  // echoed back in quotes.
  const Case cases[] = {
      {{"start", "  "}, "اكتب رسالة أولاً."},
      {{"start", "--timeout", "0", "x"}, "--timeout must be"},
      {{"start", "--timeout", "-3", "x"}, "--timeout must be"},
      {{"start", "--timeout", "nan", "x"}, "--timeout must be"},
      {{"start", "--timeout", "1e308", "x"}, "--timeout must be"},
      {{"start", "--max-tool-calls", "-5", "x"}, "--max-tool-calls must be at least 1"},
      {{"start", "--after", "12ab", "x"}, "'12ab'"},
      {{"show", "12ab"}, "'12ab'"},
      {{"pause", "../../etc"}, "'../../etc'"},
      {{"resume", "12ab"}, "'12ab'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    const auto result = zorvik(c.arguments);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.standard_error.find(c.message), std::string::npos) << result.standard_error;
  }
  // The list is still empty afterwards, so none of the rejected commands created a task.
  EXPECT_EQ(json::parse(zorvik({"list", "--json"}).standard_output).size(), 0u);
}

TEST_F(TaskCliTest, DatabaseLockedPastTheBusyWaitIsAClearErrorAndLosesNothing) {
  script_.stream_seconds = 0.2;
  ASSERT_EQ(zorvik({"start", "--wait", "--mode", "local", "a first task"}).exit_code, 0);
  {
    // The same database file the children use, opened as a separate connection.
    auto other_writer = Database::open(home_.path() / "data" / "zorvik.db");
    Transaction held(other_writer);
    // While `held` stays in scope, this start cannot write and must fail with the locked error
    // instead of hanging.
    const auto refused = zorvik({"start", "--wait", "--mode", "local", "a second task"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.standard_error.find("database is locked"), std::string::npos) << refused.standard_error;
  }
  // `held` has gone out of scope here, so listing works again. The last listed record is completed
  // and no record was left "running" by the refused start.
  const auto listed = json::parse(zorvik({"list", "--json"}).standard_output);
  ASSERT_GE(listed.size(), 1u);
  EXPECT_EQ(listed.back()["state"], "completed");
  for (const auto& record : listed) EXPECT_NE(record["state"], "running");
}

}  // namespace
}  // namespace zorvik
