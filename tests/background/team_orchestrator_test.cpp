/*
 * Tests the team orchestration layer in two parts: free functions that decide which ready steps
 * may run together and how step results are shortened, then TeamOrchestrator running plans over a
 * migrated database with an executor the test supplies through behaviour_. Each orchestrator run
 * is checked through the run JSON it returns and the events its store keeps: batches by priority
 * then id, write-path conflicts kept apart, failures blocking their dependants, time-outs,
 * cancellation, interrupted steps and a second run of a live plan. default_plan is checked last
 * for its five steps.
 */
#include "zorvik/background/team_orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Each row is checked in both orders, so overlap must be symmetric. Under the exact rule only
// spelling noise goes (".", doubled and trailing slashes, ".."), a folder covers every path below
// it, ".." at the root stays at the root, and case and backslashes still count; the Windows rule
// also ignores case, takes both separators and keeps drives apart.
TEST(WritePathTest, OverlapFollowsThePlatformRuleAfterNormalisation) {
  struct Row {
    const char* first;
    const char* second;
    PathRule rule;
    bool overlap;
  };
  const Row rows[] = {
      {"src/a.c", "src/a.c", PathRule::Exact, true},
      {"src/a.c", "src/b.c", PathRule::Exact, false},
      {"./src/a.c", "src/a.c", PathRule::Exact, true},
      {"src//a.c", "src/a.c/", PathRule::Exact, true},
      {"src/x/../a.c", "src/a.c", PathRule::Exact, true},
      {"src", "./src/a.c", PathRule::Exact, true},  // a claimed folder covers what lies below it
      {"src", "srcs/a.c", PathRule::Exact, false},
      {"/src/a.c", "src/a.c", PathRule::Exact, false},
      {"/../etc/x", "/etc/x", PathRule::Exact, true},
      {"../a", "a", PathRule::Exact, false},
      {"SRC/A.c", "src/a.c", PathRule::Exact, false},  // exact here
      {"src\\a.c", "src/a.c", PathRule::Exact, false},
      // The Windows rule: letter case and both separators alike.
      {"SRC\\A.c", "src/a.c", PathRule::Windows, true},
      {"C:\\Work\\src", "c:/work/SRC/main.c", PathRule::Windows, true},
      {"C:\\..\\x", "c:/x", PathRule::Windows, true},
      {"d:/x", "c:/x", PathRule::Windows, false},
      {"src\\a.c", "src\\b.c", PathRule::Windows, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " | " + row.second);
    EXPECT_EQ(write_paths_overlap(row.first, row.second, row.rule), row.overlap);
    EXPECT_EQ(write_paths_overlap(row.second, row.first, row.rule), row.overlap);
  }
}

// Only id, priority and write_files are given, which is all choose_batch needs from a ready step
// here.
Json ready_step(const std::string& id, long long priority, std::vector<std::string> writes = {}) {
  return Json::object({{"id", id}, {"priority", priority}, {"write_files", Json(writes)}});
}

std::vector<std::string> ids(const std::vector<Json>& steps) {
  std::vector<std::string> names;
  for (const auto& step : steps) names.push_back(step["id"]);
  return names;
}

// Order is priority descending, then id: z (9), a, b, c (0), d (-1). A step joins only if none of
// its write paths overlaps one already chosen, and the count caps the batch, 2 giving z and a.
TEST(BatchChoiceTest, PriorityThenIdWithoutSharedWritePaths) {
  const std::vector<Json> ready = {ready_step("b", 0, {"src/A.c"}), ready_step("a", 0, {"src/a.c"}),
                                   ready_step("z", 9), ready_step("c", 0, {"./src\\a.c"}), ready_step("d", -1)};
  const std::filesystem::path root = "/nonexistent-workspace";
  EXPECT_EQ(ids(choose_batch(ready, 8, PathRule::Exact, root)), (std::vector<std::string>{"z", "a", "b", "c", "d"}));
  // On Windows "src/A.c" and "./src\a.c" are "src/a.c" too: only the first of them joins.
  EXPECT_EQ(ids(choose_batch(ready, 8, PathRule::Windows, root)), (std::vector<std::string>{"z", "a", "d"}));
  EXPECT_EQ(ids(choose_batch(ready, 2, PathRule::Exact, root)), (std::vector<std::string>{"z", "a"}));
  // A step naming the same path twice does not conflict with itself.
  EXPECT_EQ(ids(choose_batch({ready_step("only", 0, {"x", "x"})}, 1, PathRule::Exact, root)),
            (std::vector<std::string>{"only"}));
  // Relative paths are the workspace root's: its absolute spelling is the same file.
  const std::vector<Json> spelled = {ready_step("a", 0, {"src/a.c"}), ready_step("b", 0, {root.string() + "/src/a.c"}),
                                     ready_step("c", 0, {"/elsewhere/src/a.c"})};
  // b is left out because of a, while c, under another absolute folder, joins.
  EXPECT_EQ(ids(choose_batch(spelled, 8, PathRule::Exact, root)), (std::vector<std::string>{"a", "c"}));
}

// alias is a directory link to real, so the two write paths reach the same file and b is left out;
// the workspace exists on disk so the link can resolve.
TEST(BatchChoiceTest, WritePathsAreComparedWhereLinksLead) {
  testing::TempDir workspace;
  std::filesystem::create_directories(workspace.path() / "real");
  std::filesystem::create_directory_symlink(workspace.path() / "real", workspace.path() / "alias");
  const std::vector<Json> ready = {ready_step("a", 0, {"real/a.c"}), ready_step("b", 0, {"alias/a.c"})};
  EXPECT_EQ(ids(choose_batch(ready, 8, PathRule::Exact, workspace.path())), (std::vector<std::string>{"a"}));
}

// Shortening first cleans the text: CRLF and lone CR become newlines, blank lines and trailing
// whitespace are dropped and the whole text is trimmed, while indentation inside is kept; a
// trailing U+2028 goes as well. Text exactly at the limit is returned as it is.
TEST(CompressResultTest, CleansAndKeepsHeadAndTailAroundTheDigest) {
  EXPECT_EQ(compress_result("  one  \r\n\n   \ttwo\t \r three\u2028\n", 6000), "one\n   \ttwo\n three");
  const std::string exact(6000, 'x');
  EXPECT_EQ(compress_result(exact, 6000), exact);

  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += static_cast<char>('a' + i % 26);
  const std::string compressed = compress_result(long_text, 6000);
  const std::string marker = "\n… [compressed sha256:" + hashing::sha256_hex(long_text).substr(0, 12) + "] …\n";
  // Over the limit the result keeps 0.65 × 6000 = 3900 leading and 0.3 × 6000 = 1800 trailing
  // characters around a marker with the first 12 hex digits of the text's SHA-256.
  EXPECT_EQ(compressed, long_text.substr(0, 3900) + marker + long_text.substr(10000 - 1800));

  // Cut sizes round halves to even: 0.65 × 510 = 331.5 → 332, 0.3 × 505 = 151.5 → 152.
  const std::string arabic = text::encode(std::u32string(1000, U'ع'));
  const std::string small = compress_result(arabic, 510);
  EXPECT_TRUE(small.starts_with(text::cut(arabic, 332) + "\n…"));
  // For 505 the head is 0.65 × 505 = 328.25, giving 328; lengths count characters, not UTF-8
  // bytes, since each ع takes two bytes.
  EXPECT_EQ(text::length(compress_result(arabic, 505)), 328 + text::length(marker) + 152);
}

// A real database in a fresh home, an orchestrator with an executor that the
// test writes, and verbs to create and run plans.
class TeamOrchestratorTest : public ::testing::Test {
 protected:
  using Behaviour = std::function<std::string(const TeamStepSpec&, const DependencyResults&, std::stop_token)>;

  // Creates the data folder and migrates a fresh database at path_ before any orchestrator opens
  // it by path.
  TeamOrchestratorTest() {
    std::filesystem::create_directories(home_.path() / "data");
    Database database = Database::open(path_);
    migrate_database(database);
  }

  // Each call makes a new orchestrator and replaces the previous one; its executor logs step id
  // and role under mutex_, since steps of one batch run concurrently, then returns behaviour_'s
  // answer, or "answer of <id>" when none is set.
  TeamOrchestrator& orchestrator(long long max_parallel = 4) {
    TeamSettings settings;
    settings.max_parallel = max_parallel;
    orchestrator_ = std::make_unique<TeamOrchestrator>(
        path_, settings,
        [this](const TeamStepSpec& step, const std::string& role, const DependencyResults& results,
               std::stop_token stop) {
          {
            std::lock_guard lock(mutex_);
            called_.push_back(step.id());
            roles_.push_back(role);
          }
          return behaviour_ ? behaviour_(step, results, stop) : "answer of " + step.id();
        },
        home_.path());
    return *orchestrator_;
  }

  std::vector<std::string> called() {
    std::lock_guard lock(mutex_);
    return called_;
  }

  // Finds a step of the run JSON by id; a missing id throws, so a wrong id fails the test instead
  // of comparing against a null.
  static const Json& step(const Json& run, const std::string& id) {
    for (const auto& candidate : run["steps"]) {
      if (candidate["id"] == id) return candidate;
    }
    throw std::runtime_error("no step " + id);
  }

  static TeamPlan plan_of(const std::vector<Json>& steps) {
    return TeamPlan::from_json(Json::object({{"objective", "objective"}, {"steps", Json(steps)}}));
  }

  // Keys in extra are copied over the defaults, so a test can override any field, role included.
  static Json spec(const std::string& id, std::vector<std::string> dependencies = {}, Json extra = Json::object()) {
    Json step = Json::object({{"id", id}, {"role", "executor"}, {"prompt", "do " + id}, {"dependencies", Json(dependencies)}});
    for (const auto& [key, value] : extra.items()) step[key] = value;
    return step;
  }

  testing::TempHome home_;
  std::filesystem::path path_ = home_.path() / "data" / "zorvik.db";
  std::unique_ptr<TeamOrchestrator> orchestrator_;
  Behaviour behaviour_;
  std::mutex mutex_;
  std::vector<std::string> called_;
  std::vector<std::string> roles_;
  // Set before run so the slow step's executor can read its own run back from the store.
  std::string run_id_;
};

TEST_F(TeamOrchestratorTest, DefaultPlanRunsInThreeBatchesWithEveryEvent) {
  // Each step sleeps 100 ms and returns padded text plus one line per dependency result, so the
  // stored results show both the cleaning and what the executor was passed.
  behaviour_ = [](const TeamStepSpec& step, const DependencyResults& results, std::stop_token) {
    std::this_thread::sleep_for(100ms);
    std::string answer = "  answer of " + step.id() + "  \n\n";
    for (const auto& [id, result] : results) answer += "\n" + id + "=" + result;
    return answer;
  };
  auto& teams = orchestrator();
  const std::string id = teams.create(default_plan("اكتب الملف", {"notes.txt"}));
  const Json run = teams.run(id);

  EXPECT_EQ(run["state"], "completed");
  EXPECT_TRUE(run["error"].is_null());
  for (const auto& each : run["steps"]) EXPECT_EQ(each["state"], "completed") << each["id"];
  // Batches: plan with research, then execute, then review with test.
  const auto started = [&](const char* id) { return step(run, id)["started_at"].get<std::string>(); };
  const auto completed = [&](const char* id) { return step(run, id)["completed_at"].get<std::string>(); };
  // plan and research overlap in time, as do review and test, while execute starts only after both
  // of the first batch have completed.
  EXPECT_LT(started("research"), completed("plan"));
  EXPECT_LT(started("plan"), completed("research"));
  EXPECT_GT(started("execute"), std::max(completed("plan"), completed("research")));
  EXPECT_LT(started("test"), completed("review"));
  EXPECT_GT(started("review"), completed("execute"));
  // serial_seconds sums the five 100 ms steps; wall_seconds covers three batches of one step's
  // length each.
  EXPECT_GE(run["serial_seconds"].get<double>(), 0.5);
  EXPECT_GT(run["wall_seconds"].get<double>(), 0.3);

  // The executor got the compressed results of the dependencies, in order.
  EXPECT_EQ(step(run, "execute")["result"], "answer of execute\nplan=answer of plan\nresearch=answer of research");
  EXPECT_EQ(step(run, "review")["prompt"], "راجع تنفيذ الهدف: اكتب الملف");
  EXPECT_EQ(step(run, "execute")["write_files"], Json::array({"notes.txt"}));

  // The run's result is a JSON array with one entry per step holding id, role, state and result.
  const Json synthesis = json::parse(run["result"].get<std::string>());
  ASSERT_EQ(synthesis.size(), 5u);
  EXPECT_EQ(synthesis[0], Json::object({{"id", "plan"}, {"role", "planner"}, {"state", "completed"},
                                        {"result", "answer of plan"}}));

  const Json events = teams.store().events(id);
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["type"]);
  EXPECT_EQ(types.front(), "team.started");
  EXPECT_EQ(events.front()["payload"], Json::object({{"steps", 5}}));
  EXPECT_EQ(types.back(), "team.completed");
  EXPECT_TRUE(events.back()["payload"].contains("wall_seconds"));
  EXPECT_EQ(std::count(types.begin(), types.end(), "step.started"), 5);
  EXPECT_EQ(std::count(types.begin(), types.end(), "step.completed"), 5);
  for (const auto& event : events) {
    // Only plan's step.started payload is checked, for its role and reason.
    if (event["type"] != "step.started" || event["step_id"] != "plan") continue;
    EXPECT_EQ(event["payload"],
              Json::object({{"role", "planner"}, {"reason", "تفكيك الهدف وبناء ترتيب قابل للتحقق"}}));
  }
  // A completed run is returned unchanged.
  EXPECT_EQ(teams.run(id), run);
  // The rerun returned the stored run without calling the executor again.
  EXPECT_EQ(called().size(), 5u);
}

// With max_parallel 1 each batch holds one step, so the call order is the default plan's full
// order: plan 20, research 15, execute 10, then review before test.
TEST_F(TeamOrchestratorTest, OneAtATimeFollowsPriorityThenId) {
  auto& teams = orchestrator(1);
  const Json run = teams.run(teams.create(default_plan("objective")));
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(called(), (std::vector<std::string>{"plan", "research", "execute", "review", "test"}));
  EXPECT_EQ(roles_, (std::vector<std::string>{"planner", "researcher", "executor", "reviewer", "tester"}));
}

// a claims the folder src, b src/a.c relative to the workspace and c the same file by absolute
// path, so every pair overlaps and even with 8 slots only one runs at a time; a goes first by id.
TEST_F(TeamOrchestratorTest, OverlappingWritePathsNeverRunTogether) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  behaviour_ = [&](const TeamStepSpec& step, const DependencyResults&, std::stop_token) {
    most = std::max(most.load(), ++active);
    std::this_thread::sleep_for(50ms);
    --active;
    return step.id();
  };
  auto& teams = orchestrator(8);
  // The same file as the workspace's relative path and as an absolute one.
  const std::string absolute = (home_.path() / "src" / "a.c").string();
  const Json run = teams.run(teams.create(plan_of({spec("a", {}, {{"write_files", {"src"}}}),
                                                   spec("b", {}, {{"write_files", {"./src/a.c"}}}),
                                                   spec("c", {}, {{"write_files", {absolute}}})})));
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(step(run, "b")["started_at"].get<std::string>(), step(run, "a")["completed_at"].get<std::string>());
}

TEST_F(TeamOrchestratorTest, AFailureBlocksEveryDependantAndIsCounted) {
  behaviour_ = [](const TeamStepSpec& step, const DependencyResults&, std::stop_token) -> std::string {
    // execute throws a 3000-character ValidationError; review and test depend on it and are
    // blocked without starting, so the run counts 3 failed or blocked steps.
    if (step.id() == "execute") throw ValidationError(text::encode(std::u32string(3000, U'خ')));
    return "ok";
  };
  auto& teams = orchestrator();
  const Json run = teams.run(teams.create(default_plan("objective")));
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(run["error"], "3 step(s) failed or blocked");
  const Json& failed = step(run, "execute");
  EXPECT_EQ(failed["state"], "failed");
  // The stored error, type prefix included, is cut to STEP_ERROR_LIMIT characters.
  EXPECT_EQ(text::length(failed["error"].get<std::string>()), STEP_ERROR_LIMIT);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("ValidationError: خخخ"));
  for (const char* id : {"review", "test"}) {
    EXPECT_EQ(step(run, id)["state"], "blocked");
    EXPECT_EQ(step(run, id)["error"], "dependency_failed");
    EXPECT_TRUE(step(run, id)["started_at"].is_null());
  }
  // Plan and research share the first batch, so their order is open.
  auto steps_called = called();
  std::sort(steps_called.begin(), steps_called.end());
  EXPECT_EQ(steps_called, (std::vector<std::string>{"execute", "plan", "research"}));
  bool reported = false;
  for (const auto& event : teams.store().events(run["id"])) {
    // The last step.failed event decides, and its payload names only the exception type.
    if (event["type"] == "step.failed") reported = event["payload"] == Json::object({{"error_type", "ValidationError"}});
  }
  EXPECT_TRUE(reported);
}

TEST_F(TeamOrchestratorTest, BlockingReachesIndirectDependantsInOneRun) {
  behaviour_ = [](const TeamStepSpec& step, const DependencyResults&, std::stop_token) -> std::string {
    // A standard exception is recorded as "Exception"; blocking must reach b, c and d, while the
    // unrelated step still completes.
    if (step.id() == "a") throw std::runtime_error("boom");
    return "ok";
  };
  auto& teams = orchestrator();
  // d depends on c before c is listed, so one pass in plan order is not enough.
  const Json run = teams.run(teams.create(plan_of({spec("a"), spec("d", {"c"}), spec("b", {"a"}), spec("c", {"b"}),
                                                   spec("free")})));
  EXPECT_EQ(run["error"], "4 step(s) failed or blocked");
  EXPECT_EQ(step(run, "a")["error"], "Exception: boom");
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(step(run, id)["state"], "blocked") << id;
  EXPECT_EQ(step(run, "free")["state"], "completed");
}

TEST_F(TeamOrchestratorTest, ATimeOutIsRecordedAtOnceAndTheLateAnswerIgnored) {
  // The slow step ignores its stop token and returns only once the store
  // shows it failed: were the time-out recorded when the executor returns,
  // it would wait out its 20 s and its answer would be stored.
  behaviour_ = [this](const TeamStepSpec& step, const DependencyResults&, std::stop_token stop) -> std::string {
    // polite honours the token and ends with CancelledError, yet is still recorded as a time-out
    // like slow.
    if (step.id() == "polite") {
      while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
      throw CancelledError();
    }
    // Every other step answers at once, so after can run once quick completes.
    if (step.id() != "slow") return "quick";
    const double deadline = time::monotonic_seconds() + 20;
    while (time::monotonic_seconds() < deadline) {
      const Json run = orchestrator_->store().run(run_id_);
      if (TeamOrchestratorTest::step(run, "slow")["state"] == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    return "late answer";
  };
  auto& teams = orchestrator();
  run_id_ = teams.create(plan_of({spec("slow", {}, {{"timeout_seconds", 1}}),
                                  spec("polite", {}, {{"timeout_seconds", 1}}), spec("quick"),
                                  spec("after", {"quick"})}));
  const Json run = teams.run(run_id_);
  for (const char* id : {"slow", "polite"}) {
    EXPECT_EQ(step(run, id)["state"], "failed") << id;
    EXPECT_EQ(step(run, id)["error"], "TimeoutError: ") << id;
    EXPECT_TRUE(step(run, id)["result"].is_null()) << id;
    EXPECT_GE(step(run, id)["duration_seconds"].get<double>(), 1.0) << id;
  }
  // Staying under 15 s shows the time-out was stored before the slow executor gave up its 20 s
  // loop.
  EXPECT_LT(step(run, "slow")["duration_seconds"].get<double>(), 15.0);
  EXPECT_EQ(step(run, "after")["state"], "completed");
  EXPECT_EQ(run["error"], "2 step(s) failed or blocked");
  int timeouts = 0;
  for (const auto& event : teams.store().events(run_id_)) {
    // Counts events whose payload names TimeoutError, one per timed-out step.
    timeouts += event["payload"] == Json::object({{"error_type", "TimeoutError"}});
  }
  EXPECT_EQ(timeouts, 2);
}

TEST_F(TeamOrchestratorTest, HugeAnswersAreStoredCompressed) {
  // 100000 characters are cut to the same 3900 head and 1800 tail as compress_result with 6000,
  // with a newline on each side of the marker.
  behaviour_ = [](const TeamStepSpec&, const DependencyResults&, std::stop_token) { return std::string(100000, 'r'); };
  auto& teams = orchestrator();
  const Json run = teams.run(teams.create(plan_of({spec("big")})));
  const std::string result = step(run, "big")["result"];
  EXPECT_EQ(text::length(result), 3900 + 1 + text::length("… [compressed sha256:123456789012] …") + 1 + 1800);
}

// A cancel before the first batch leaves the run cancelled with no result, zero wall time, every
// step still planned and team.cancelled as its last event.
TEST_F(TeamOrchestratorTest, CancellingBeforeTheFirstRoundLeavesEveryStepPlanned) {
  auto& teams = orchestrator();
  const std::string id = teams.create(default_plan("objective"));
  teams.cancel(id);
  const Json run = teams.run(id);
  EXPECT_EQ(run["state"], "cancelled");
  EXPECT_TRUE(run["result"].is_null());
  EXPECT_EQ(run["wall_seconds"], 0.0);
  for (const auto& each : run["steps"]) EXPECT_EQ(each["state"], "planned");
  EXPECT_TRUE(called().empty());
  EXPECT_EQ(teams.store().events(id).back()["type"], "team.cancelled");
}

TEST_F(TeamOrchestratorTest, CancellingMidRunLetsTheBatchFinishAndStopsThere) {
  std::string id;
  // id is captured by reference and set before run, so the cancel from inside plan names this run;
  // research in the same batch still completes and no later batch starts.
  behaviour_ = [&](const TeamStepSpec& step, const DependencyResults&, std::stop_token) {
    if (step.id() == "plan") orchestrator_->cancel(id);
    return std::string("done");
  };
  auto& teams = orchestrator();
  id = teams.create(default_plan("objective"));
  const Json run = teams.run(id);
  EXPECT_EQ(run["state"], "cancelled");
  EXPECT_EQ(step(run, "plan")["state"], "completed");
  EXPECT_EQ(step(run, "research")["state"], "completed");
  EXPECT_EQ(step(run, "execute")["state"], "planned");
}

// Both run and cancel check that the run exists.
TEST_F(TeamOrchestratorTest, UnknownRunsRaiseKeyNotFound) {
  auto& teams = orchestrator();
  EXPECT_THROW(teams.run("missing"), KeyNotFoundError);
  EXPECT_THROW(teams.cancel("missing"), KeyNotFoundError);
}

// A step stored as running with no live run, as a crash would leave it, fails with
// INTERRUPTED_STEP_ERROR instead of running again; execute, review and test are blocked, and only
// research calls the executor.
TEST_F(TeamOrchestratorTest, AStepLeftRunningFailsAsInterruptedAndIsNotRunAgain) {
  auto& teams = orchestrator();
  const std::string id = teams.create(default_plan("objective"));
  teams.store().update_step(id, "plan", {{"state", "running"}, {"started_at", time::now_iso()}});
  const Json run = teams.run(id);
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(step(run, "plan")["error"], std::string(INTERRUPTED_STEP_ERROR));
  for (const char* id_blocked : {"execute", "review", "test"}) EXPECT_EQ(step(run, id_blocked)["state"], "blocked");
  EXPECT_EQ(called(), (std::vector<std::string>{"research"}));
  EXPECT_EQ(run["error"], "4 step(s) failed or blocked");
}

// A second run of a run that executes (here another orchestrator, as another
// process would be) is refused and leaves the live run alone: no step is
// taken for interrupted, every step ends completed with no error, and the
// run gets one final event.
TEST_F(TeamOrchestratorTest, ASecondRunOfALiveRunIsRefusedAndLeavesItWhole) {
  std::atomic<bool> release = false;
  behaviour_ = [&](const TeamStepSpec& step, const DependencyResults&, std::stop_token stop) {
    while (step.id() == "slow" && !release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    return "done " + step.id();
  };
  auto& teams = orchestrator();
  const std::string id = teams.create(plan_of({spec("slow"), spec("after", {"slow"})}));
  std::optional<Json> first;
  // The run executes on its own thread so this thread can start a rival run while slow waits for
  // release.
  std::jthread live([&] { first = teams.run(id); });
  while (step(teams.store().run(id), "slow")["state"] != "running") std::this_thread::sleep_for(5ms);

  // Its executor would answer "other" if it ever ran a step.
  TeamOrchestrator other(path_, TeamSettings{}, [](const TeamStepSpec&, const std::string&, const DependencyResults&,
                                                   std::stop_token) -> std::string { return "other"; },
                         home_.path());
  try {
    other.run(id);
    ADD_FAILURE() << "a second run of a live run was accepted";
  } catch (const TeamError& error) {
    EXPECT_EQ(error.what(), std::string(TEAM_RUN_BUSY_ERROR));
  }
  EXPECT_EQ(step(teams.store().run(id), "slow")["state"], "running");
  // Lets slow finish; after then runs in the next batch of the live run.
  release = true;
  live.join();

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["state"], "completed");
  for (const auto& each : (*first)["steps"]) {
    EXPECT_EQ(each["state"], "completed") << each["id"];
    EXPECT_TRUE(each["error"].is_null()) << each["id"];
  }
  std::vector<std::string> finals;
  for (const auto& event : teams.store().events(id)) {
    const std::string type = event["type"];
    if (type == "team.completed" || type == "team.failed" || type == "step.failed") finals.push_back(type);
  }
  EXPECT_EQ(finals, std::vector<std::string>{"team.completed"});
  // Once the live run has ended, the run may be run again (it is complete).
  EXPECT_EQ(other.run(id)["state"], "completed");
}

TEST_F(TeamOrchestratorTest, ADatabaseLockedWhileAStepFinishesPropagatesAndALaterRunEnds) {
  // The step takes the database's write lock and keeps it past the busy
  // wait, so recording its outcome fails.
  std::optional<Database> holder;
  behaviour_ = [&](const TeamStepSpec&, const DependencyResults&, std::stop_token) {
    holder.emplace(Database::open(path_));
    holder->execute("BEGIN IMMEDIATE");
    return std::string("done");
  };
  auto& teams = orchestrator();
  const std::string id = teams.create(plan_of({spec("locked"), spec("next", {"locked"})}));
  EXPECT_THROW(teams.run(id), DatabaseError);
  // Ending the transaction and closing the connection frees the database for the next run.
  holder->execute("ROLLBACK");
  holder.reset();

  behaviour_ = nullptr;
  // With the default executor, the rerun finds locked still stored as running from the failed run,
  // so it fails it as interrupted and blocks next.
  const Json run = teams.run(id);
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(step(run, "locked")["error"], std::string(INTERRUPTED_STEP_ERROR));
  EXPECT_EQ(step(run, "next")["state"], "blocked");
}

// default_plan keeps the objective, gives execute the write files and the fixed limits shown, and
// orders the batches by priority: plan 20, research 15, execute 10 after both.
TEST(DefaultPlanTest, FiveRolesWithTheirDependenciesAndPriorities) {
  const TeamPlan plan = default_plan("هدف", {"a.txt"});
  EXPECT_EQ(plan.objective(), "هدف");
  const Json steps = plan.to_json()["steps"];
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[2], Json::object({{"id", "execute"}, {"role", "executor"}, {"prompt", "هدف"},
                                    {"dependencies", {"plan", "research"}}, {"priority", 10},
                                    {"max_tool_calls", 20}, {"timeout_seconds", 900.0},
                                    {"read_files", Json::array()}, {"write_files", {"a.txt"}}}));
  EXPECT_EQ(steps[4]["prompt"], "تحقق من بوابة خروج الهدف: هدف");
  EXPECT_EQ(steps[0]["priority"], 20);
  EXPECT_EQ(steps[1]["priority"], 15);
}

}  // namespace
}  // namespace zorvik
