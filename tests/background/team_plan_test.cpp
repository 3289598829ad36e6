/*
 * Tests plan validation, the SQLite-backed team store and the parallel speedup figure. The helpers
 * build step and plan JSON. The validation test sends each malformed plan to TeamPlan::from_json
 * and compares the ValidationError text, either in full or by prefix. TeamStoreTest gives each
 * test a temporary home with a migrated database, and a TeamStore over the same file is used to
 * create runs, read them back, update columns and page through events. The speedup test builds run
 * objects by hand and never touches a store.
 */
#include "zorvik/background/team_plan.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// Every step gets role "executor", the prompt "do <id>" and a "dependencies" array. That array is
// present and empty when no dependencies are given.
Json step_json(const std::string& id, const std::vector<std::string>& dependencies = {}) {
  Json dependency_list = Json::array();
  for (const auto& dependency : dependencies) dependency_list.push_back(dependency);
  return Json::object({{"id", id}, {"role", "executor"}, {"prompt", "do " + id}, {"dependencies", dependency_list}});
}

// The objective is non-ASCII text, and the store test later reads it back unchanged.
Json plan_json(Json steps) { return Json::object({{"objective", "الهدف"}, {"steps", std::move(steps)}}); }

// A chain s0 <- s1 <- ... of `count` steps; with `closed` the first depends
// on the last.
Json chain(int count, bool closed) {
  Json steps = Json::array();
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> dependencies;
    // Example: chain(3, true) makes s1 depend on s0, s2 on s1, and s0 on s2, which is a three-step
    // cycle. With closed false, s0 has no dependency and the steps form a valid line.
    if (i > 0) dependencies.push_back("s" + std::to_string(i - 1));
    if (i == 0 && closed) dependencies.push_back("s" + std::to_string(count - 1));
    steps.push_back(step_json("s" + std::to_string(i), dependencies));
  }
  return plan_json(std::move(steps));
}

// The step is taken by value and the changed copy is returned, so calls nest to set several fields
// on one step.
Json with(Json step, const std::string& key, Json value) {
  step[key] = std::move(value);
  return step;
}

TEST(TeamPlanTest, BadPlansAreRefusedWithTheFieldOrThePlanMessage) {
  struct Row {
    const char* name;
    Json plan;
    std::string expected;  // the whole message, or its start when it ends in "…"
  };
  // The cycle message is copied into a std::string so it can fill a Row's expected field.
  const std::string cycle(DEPENDENCY_CYCLE_MESSAGE);
  // Several rows sit just past a limit that the valid-plan test accepts: a 65-character id against
  // 64, a 50,001-character prompt against 50,000, and 101 chained steps against 100. The two
  // dependency rows show that the message ends with the id of the step holding the bad dependency,
  // not the missing target. In "unknown dependency", step a lists zzz, so the suffix is "a".
  const Row rows[] = {
      {"unknown role", plan_json({with(step_json("a"), "role", "boss")}), "steps[0].role: …"},
      {"id with a dot", plan_json({step_json("a.b")}), "steps[0].id: …"},
      {"id with a blank", plan_json({step_json("a b")}), "steps[0].id: …"},
      {"65-character id", plan_json({step_json(std::string(65, 'x'))}), "steps[0].id: …"},
      {"empty prompt", plan_json({with(step_json("a"), "prompt", "")}), "steps[0].prompt: …"},
      {"50,001-character prompt", plan_json({with(step_json("a"), "prompt", std::string(50001, 'p'))}),
       "steps[0].prompt: …"},
      {"priority 101", plan_json({with(step_json("a"), "priority", 101)}), "steps[0].priority: …"},
      {"tool budget 0", plan_json({with(step_json("a"), "max_tool_calls", 0)}), "steps[0].max_tool_calls: …"},
      {"time limit 7201 s", plan_json({with(step_json("a"), "timeout_seconds", 7201.0)}),
       "steps[0].timeout_seconds: …"},
      {"priority as text", plan_json({with(step_json("a"), "priority", "1")}), "steps[0].priority: must be an integer"},
      {"dependencies as text", plan_json({with(step_json("a"), "dependencies", "b")}), "steps[0].dependencies: …"},
      {"role as a number", plan_json({with(step_json("a"), "role", 5)}), "steps[0].role: must be text"},
      {"missing prompt", plan_json({Json::object({{"id", "a"}, {"role", "tester"}})}),
       "steps[0].prompt: field required"},
      {"31 dependencies", plan_json({with(step_json("a"), "dependencies", Json(std::vector<std::string>(31, "b")))}),
       "steps[0].dependencies: …"},
      {"no steps", plan_json(Json::array()), "steps: …"},
      {"101 steps", chain(101, false), "steps: …"},
      {"steps not a list", plan_json(Json::object()), "steps: …"},
      {"no objective", Json::object({{"steps", Json::array({step_json("a")})}}), "objective: field required"},
      {"duplicate ids", plan_json({step_json("a"), step_json("a")}), std::string(DUPLICATE_STEP_IDS_MESSAGE)},
      {"self dependency", plan_json({step_json("a"), step_json("b", {"b"})}),
       std::string(INVALID_DEPENDENCIES_MESSAGE) + "b"},
      {"unknown dependency", plan_json({step_json("a", {"zzz"}), step_json("b", {"a"})}),
       std::string(INVALID_DEPENDENCIES_MESSAGE) + "a"},
      {"two-step cycle", plan_json({step_json("a", {"b"}), step_json("b", {"a"})}), cycle},
      {"100-step cycle", chain(100, true), cycle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // The result is discarded. Reaching the next line means the plan passed validation.
      TeamPlan::from_json(row.plan);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& error) {
      const std::string message = error.what();
      if (row.expected.ends_with("…")) {
        // "…" takes more than one byte in UTF-8, so its length is measured rather than assumed.
        // For "steps[0].id: …" the prefix left is "steps[0].id: ".
        const std::string prefix = row.expected.substr(0, row.expected.size() - std::string("…").size());
        EXPECT_TRUE(message.starts_with(prefix)) << message;
      } else {
        // Rows without the marker must match in full. This pins the type messages such as "must be
        // an integer", and the trailing id after the dependency message.
        EXPECT_EQ(message, row.expected);
      }
    }
  }
}

TEST(TeamPlanTest, ValidPlansKeepTheirFieldsAndDefaults) {
  // A diamond, 64-character ids, the limits themselves and a 100-step chain.
  const std::string long_id(64, 'z');
  // In the diamond, the last step depends on b and c, and both of those depend on a. A shared
  // ancestor is not a cycle.
  const TeamPlan diamond = TeamPlan::from_json(plan_json(
      {step_json("a"), step_json("b", {"a"}), step_json("c", {"a"}), step_json(long_id, {"b", "c"})}));
  EXPECT_EQ(diamond.steps().size(), 4u);
  EXPECT_EQ(diamond.steps()[3].id(), long_id);
  // With no fields given, a step defaults to 20 tool calls, 900 seconds and priority 0.
  EXPECT_EQ(diamond.steps()[0].max_tool_calls(), 20);
  EXPECT_EQ(diamond.steps()[0].timeout_seconds(), 900);
  EXPECT_EQ(diamond.steps()[0].priority(), 0);
  EXPECT_EQ(TeamPlan::from_json(chain(100, false)).steps().size(), 100u);

  // These are accepted extremes: priority -100, a 1-second limit and 200 tool calls. The rejected
  // rows above used 101, 0 and 7201.
  const Json edge = with(with(with(step_json("x"), "priority", -100), "timeout_seconds", 1), "max_tool_calls", 200);
  const TeamStepSpec spec = TeamStepSpec::from_json(with(edge, "prompt", std::string(50000, 'p')));
  EXPECT_EQ(spec.priority(), -100);
  EXPECT_EQ(spec.max_tool_calls(), 200);
  EXPECT_EQ(spec.role(), AgentRole::Executor);
  // Serialising, parsing and serialising again gives the same JSON, so to_json loses nothing that
  // from_json reads.
  EXPECT_EQ(TeamStepSpec::from_json(spec.to_json()).to_json(), spec.to_json());
}

class TeamStoreTest : public ::testing::Test {
 protected:
  // Members, store_ included, are built before this body runs. The data folder and the schema
  // therefore appear after the TeamStore object exists, but before any test calls it.
  TeamStoreTest() {
    std::filesystem::create_directories(home_.path() / "data");
    Database database = Database::open(path_);
    migrate_database(database);
  }

  // b and a share priority 5, and c keeps the default 0 and depends on b. Sorting by priority
  // descending and then by id gives a, b, c, which differs from the insertion order b, c, a.
  TeamPlan plan() const {
    Json steps = Json::array();
    steps.push_back(with(with(step_json("b"), "write_files", Json::array({"src/ملف.txt"})), "priority", 5));
    steps.push_back(with(step_json("c", {"b"}), "read_files", Json::array({"README.md"})));
    steps.push_back(with(step_json("a"), "priority", 5));
    return TeamPlan::from_json(plan_json(steps));
  }

  testing::TempHome home_;
  // Declaration order matters here: home_ must exist before path_ is computed from it, and store_
  // is built from path_.
  std::filesystem::path path_ = home_.path() / "data" / "zorvik.db";
  TeamStore store_{path_};
};

TEST_F(TeamStoreTest, CreateStoresAPlannedRunWithItsStepsInOrder) {
  const std::string id = store_.create(plan());
  EXPECT_EQ(id.size(), 36u);
  const Json run = store_.run(id);
  std::vector<std::string> keys;
  // The keys are compared in iteration order, so the run JSON keeps the store's field order rather
  // than sorting its keys.
  for (const auto& [key, value] : run.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "objective", "state", "created_at", "updated_at", "started_at",
                                            "completed_at", "result", "error", "wall_seconds", "serial_seconds",
                                            "steps", "parallel_speedup"}));
  EXPECT_EQ(run["state"], "planned");
  EXPECT_EQ(run["objective"], "الهدف");
  // A fresh run has equal creation and update times. The update test uses this as its baseline.
  EXPECT_EQ(run["created_at"], run["updated_at"]);
  EXPECT_TRUE(run["started_at"].is_null());
  // With no step timed yet, both the wall seconds and the speedup are zero rather than missing.
  EXPECT_EQ(run["wall_seconds"], 0.0);
  EXPECT_EQ(run["parallel_speedup"], 0.0);

  // Priority descending, then id.
  ASSERT_EQ(run["steps"].size(), 3u);
  EXPECT_EQ(run["steps"][0]["id"], "a");
  EXPECT_EQ(run["steps"][1]["id"], "b");
  EXPECT_EQ(run["steps"][2]["id"], "c");
  const Json& c = run["steps"][2];
  std::vector<std::string> step_keys;
  for (const auto& [key, value] : c.items()) step_keys.push_back(key);
  EXPECT_EQ(step_keys, (std::vector<std::string>{"run_id", "id", "role", "prompt", "dependencies", "priority",
                                                 "max_tool_calls", "timeout_seconds", "read_files", "write_files",
                                                 "state", "result", "error", "started_at", "completed_at",
                                                 "duration_seconds"}));
  EXPECT_EQ(c["run_id"], id);
  // List columns come back as JSON arrays, not as the text stored in the table.
  EXPECT_EQ(c["dependencies"], Json::array({"b"}));
  EXPECT_EQ(c["read_files"], Json::array({"README.md"}));
  EXPECT_EQ(c["state"], "planned");
  EXPECT_EQ(c["max_tool_calls"], 20);
  EXPECT_EQ(c["timeout_seconds"], 900.0);

  // List columns are JSON arrays with non-ASCII characters kept.
  Database database = Database::open(path_);
  // This reads the column directly, bypassing the store's decoding, to see the stored encoding.
  // Bind index 1 is the first placeholder.
  auto row = database.prepare("SELECT write_files FROM team_steps WHERE run_id = ? AND id = 'b'");
  row.bind(1, id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), R"(["src/ملف.txt"])");
}

TEST_F(TeamStoreTest, UnknownRunsAndColumnsAreRefused) {
  try {
    store_.run("no-such-run");
    ADD_FAILURE() << "found";
  } catch (const KeyNotFoundError& error) {
    // The error text is just the missing id. describe_error adds the "KeyError: " prefix.
    EXPECT_EQ(std::string(error.what()), "no-such-run");
    EXPECT_EQ(describe_error(error), "KeyError: no-such-run");
  }
  const std::string id = store_.create(plan());
  EXPECT_THROW(store_.update_run(id, {{"state", "running"}, {"state = 'x', objective", "y"}}), ValidationError);
  EXPECT_THROW(store_.update_step(id, "a", {{"colour", "red"}}), ValidationError);
  EXPECT_EQ(store_.run(id)["state"], "planned");
}

TEST_F(TeamStoreTest, UpdatesWriteTheGivenColumnsAndTheRunsUpdateTime) {
  const std::string id = store_.create(plan());
  const std::string created = store_.run(id)["updated_at"];
  store_.update_run(id, {{"state", "running"}, {"error", nullptr}, {"wall_seconds", 1.5}});
  store_.update_step(id, "c", {{"state", "failed"}, {"write_files", Json::array({"x", "y"})}, {"priority", 7}});
  const Json run = store_.run(id);
  EXPECT_EQ(run["state"], "running");
  EXPECT_EQ(run["wall_seconds"], 1.5);
  // The later update time compares greater as text than the creation time.
  EXPECT_GT(run["updated_at"].get<std::string>(), created);
  // Raising c to priority 7 puts it ahead of a and b at 5, so the order follows the stored
  // priority at read time.
  EXPECT_EQ(run["steps"][0]["id"], "c");  // priority 7 now comes first
  EXPECT_EQ(run["steps"][0]["write_files"], Json::array({"x", "y"}));
  EXPECT_EQ(run["steps"][0]["state"], "failed");
}

TEST_F(TeamStoreTest, EventsComeInPagesOfFiveHundredAfterASequence) {
  const std::string id = store_.create(plan());
  const std::string other = store_.create(plan());
  // This event belongs to another run and has no step. It checks that events are filtered by run
  // and that a missing step is stored as null.
  store_.event(other, std::nullopt, "team.started", Json::object({{"steps", 3}}));
  // 510 events give one full page of 500 and a remainder of 10.
  for (int i = 0; i < 510; ++i) store_.event(id, "a", "step.completed", Json::object({{"n", i}, {"نص", "ك"}}));
  const Json first = store_.events(id);
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first[0]["step_id"], "a");
  EXPECT_EQ(first[0]["type"], "step.completed");
  EXPECT_EQ(first[0]["payload"], Json::object({{"n", 0}, {"نص", "ك"}}));
  // Events after the given sequence are returned, exclusive of it. The next page starts at n 500,
  // and its tenth entry is n 509.
  const Json rest = store_.events(id, first[499]["sequence"].get<long long>());
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest[9]["payload"]["n"], 509);
  EXPECT_TRUE(store_.events(other)[0]["step_id"].is_null());
}

TEST(ParallelSpeedupTest, ComesFromTheStepTimesOrElseFromTheRunTotals) {
  auto step = [](Json started, Json completed, double duration) {
    return Json::object({{"started_at", started}, {"completed_at", completed}, {"duration_seconds", duration}});
  };
  struct Row {
    const char* name;
    Json steps;
    double wall;
    double serial;
    double expected;
  };
  // The first row has 8 s of step time over a 4 s span, which gives 2.0; the never-started third
  // step adds nothing. The second row has 3 s plus 1 s over a 0–3 s span, so 4/3 gives 1.333. With
  // nothing completed the result is 0. When the times cannot be parsed, serial over wall is used:
  // 6/4 gives 1.5.
  const Row rows[] = {
      {"two 4 s steps over the same 4 s",
       Json::array({step("2026-01-01T00:00:00+00:00", "2026-01-01T00:00:04+00:00", 4.0),
                    step("2026-01-01T00:00:00+00:00", "2026-01-01T00:00:04+00:00", 4.0),
                    step(nullptr, "2026-01-01T00:00:04+00:00", 0.0)}),
       0, 0, 2.0},
      {"rounded to three decimals",
       Json::array({step("2026-01-01T00:00:00+00:00", "2026-01-01T00:00:03+00:00", 3.0),
                    step("2026-01-01T00:00:01+00:00", "2026-01-01T00:00:02+00:00", 1.0)}),
       0, 0, 1.333},
      {"nothing finished yet", Json::array({step("2026-01-01T00:00:00+00:00", nullptr, 0.0)}), 0, 0, 0.0},
      {"unparsable times fall back to the totals",
       Json::array({step("yesterday", "today", 2.0)}), 4.0, 6.0, 1.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json run = Json::object({{"wall_seconds", row.wall}, {"serial_seconds", row.serial}, {"steps", row.steps}});
    // An exact double comparison against 1.333 shows the result is rounded to three decimals, not
    // merely printed that way.
    EXPECT_DOUBLE_EQ(parallel_speedup(run), row.expected);
  }
}

}  // namespace
}  // namespace zorvik
