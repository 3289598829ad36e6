// Crash safety: a child process runs a task with the real agent and is
// killed (SIGKILL) at chosen points or at random moments; this process then
// opens the home anew, as the next start of the program would, and checks
// what the child left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/long_task_model.hpp"
#include "fakes/temp_home.hpp"
#include "task_home.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"

extern char** environ;

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// A started child; killed and reaped when it goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The raw wait status; fails the test after 30 s.
  int wait() {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "child did not end";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class TaskCrashTest : public ::testing::Test {
 protected:
  TaskCrashTest() {
    server_.respond_with("/api/chat", [this](const Json& body) { return testing::play_long_task(body, script_); });
    testing::write_task_settings(home_, server_.url());
    settings_ = load_settings();
  }

  // The next start of the program: a new store and engine on the home.
  TaskEngine& reopen() {
    engine_.reset();
    memory_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings_));
    engine_ = std::make_unique<TaskEngine>(
        [](const TaskTurn&, std::stop_token) -> TaskTurnAnswer { throw Error("resumed in a child"); }, bus_,
        *memory_, settings_.tasks);
    return *engine_;
  }

  std::string create(const std::string& prompt) {
    TaskRequest request;
    request.prompt = prompt;
    request.mode = "local";
    return reopen().create(request).id;
  }

  // Runs the task in a child; without a point the child is killed after
  // `kill_after` (if it has not ended by then).
  void run_child(const std::string& task_id, const std::string& point, std::chrono::milliseconds kill_after = 0ms) {
    Child child({TASK_CRASH_CHILD, "run", task_id, point}, home_.path() / "child.out");
    if (kill_after > 0ms) {
      std::this_thread::sleep_for(kill_after);
      child.kill();
    }
    child.wait();
  }

  // What every crash must leave: an intact file, no task left running, the
  // tool count equal to the stored batches, the line written at most once.
  TaskRecord check_after_crash(const std::string& task_id) {
    auto database = Database::open(settings_.memory.database);
    auto integrity = database.prepare("PRAGMA integrity_check");
    EXPECT_TRUE(integrity.step());
    EXPECT_EQ(integrity.text(0), "ok");
    reopen().initialize();
    for (const auto& record : engine_->store().list(1000)) {
      EXPECT_NE(record.state, TaskState::Running) << record.id;
      EXPECT_NE(record.state, TaskState::WaitingApproval) << record.id;
    }
    const TaskRecord record = engine_->store().get(task_id);
    EXPECT_EQ(record.tool_calls_used, testing::stored_batch_calls(engine_->store(), task_id));
    EXPECT_LE(testing::count_lines(notes_, line_), 1);
    return record;
  }

  // Resumes in a child as the user would, to its end.
  TaskRecord resume_in_child(const std::string& task_id) {
    EXPECT_NO_THROW(reopen().check_resumable(task_id));
    run_child(task_id, "");
    return reopen().store().get(task_id);
  }

  std::string append_prompt() const { return "append \"" + line_ + "\" to " + notes_.string(); }

  testing::TempHome home_;
  testing::FakeModelServer server_;
  testing::LongTaskScript script_{0.4, 0};
  Settings settings_;
  EventBus bus_;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<TaskEngine> engine_;
  const std::string line_ = "appended once";
  const std::filesystem::path notes_ = home_.write("notes.txt", "first\n");
};

TEST_F(TaskCrashTest, KilledAtChosenPointsLeavesAPausedTaskThatResumesOnlyWhenSafe) {
  struct Case {
    const char* point;
    bool appends;
    bool resumable;
    int lines;
  };
  const Case cases[] = {
      {"after-approval-mark", true, false, 0},
      {"after-apply", true, false, 1},
      {"after-answer", true, false, 1},
      {"after-answer", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.appends ? " (append)" : " (read only)"));
    home_.write("notes.txt", "first\n");
    const std::string task_id = create(c.appends ? append_prompt() : "tell me a story about " + notes_.string());
    run_child(task_id, c.point);
    const TaskRecord crashed = check_after_crash(task_id);
    EXPECT_EQ(crashed.state, TaskState::Paused);
    EXPECT_EQ(crashed.error, std::string(INTERRUPTED_ERROR));
    EXPECT_EQ(crashed.resumable, c.resumable);
    EXPECT_EQ(testing::count_lines(notes_, line_), c.lines);
    if (!c.resumable) {
      EXPECT_THROW(reopen().resume(task_id), TaskError);
      continue;
    }
    const TaskRecord resumed = resume_in_child(task_id);
    EXPECT_EQ(resumed.state, TaskState::Completed);
    EXPECT_EQ(resumed.started_at, crashed.started_at);
    EXPECT_EQ(resumed.conversation_id, crashed.conversation_id);
    EXPECT_EQ(resumed.attempt, crashed.attempt + 1);
  }
}

TEST_F(TaskCrashTest, KilledAtRandomMomentsNeverLosesOrRepeatsWork) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 1400);
  for (int round = 0; round < 6; ++round) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    home_.write("notes.txt", "first\n");
    const std::string task_id = create(append_prompt());
    run_child(task_id, "", std::chrono::milliseconds(delay));
    const TaskRecord crashed = check_after_crash(task_id);
    ASSERT_TRUE(crashed.state == TaskState::Paused || crashed.state == TaskState::Planned ||
                crashed.state == TaskState::Completed)
        << task_state_name(crashed.state);
    if (crashed.state == TaskState::Completed || !crashed.resumable) continue;
    // Safe to resume: the approval was not yet recorded, so the line was not
    // written; the resumed run writes it exactly once.
    EXPECT_EQ(testing::count_lines(notes_, line_), 0);
    EXPECT_EQ(resume_in_child(task_id).state, TaskState::Completed);
    EXPECT_EQ(testing::count_lines(notes_, line_), 1);
  }
}

TEST_F(TaskCrashTest, KilledInsideCreateLeavesWholeTasksOnly) {
  reopen().initialize();
  std::mt19937 random(std::random_device{}());
  Child child({TASK_CRASH_CHILD, "create-loop"}, home_.path() / "created.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 400));
  child.kill();
  child.wait();

  check_after_crash(reopen().store().list(1).front().id);
  const auto records = engine_->store().list(1000000);
  ASSERT_GT(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.state, TaskState::Planned);
    if (record.prompt == "depends on two") {
      EXPECT_EQ(record.dependencies.size(), 2u) << record.id;
    }
  }
  // Every id the child reported as created exists.
  std::istringstream reported(fs::read_file(home_.path() / "created.txt"));
  for (std::string id; std::getline(reported, id);) EXPECT_NO_THROW(engine_->store().get(id)) << id;
}

}  // namespace
}  // namespace zorvik
