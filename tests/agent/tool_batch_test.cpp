#include "zorvik/agent/tool_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

Json call(const std::string& name, const Json& arguments = Json::object()) {
  return Json::object({{"function", Json::object({{"name", name}, {"arguments", arguments}})}});
}

struct Emitted {
  EventType type;
  Json payload;
  std::optional<std::string> task_id;
};

// A real registry on a real store in a fresh home; events are collected in
// the order they were emitted.
class ToolBatchTest : public ::testing::Test {
 protected:
  ToolBatchTest() {
    settings_.project_root = home_.path();
    store_ = MemoryStore::open(
        {.database = home_.path() / "data" / "zorvik.db", .audit_log = home_.path() / "logs" / "audit.jsonl"});
    make_registry();
  }

  void make_registry() {
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    registry_ = std::make_unique<ToolRegistry>(settings_, *policy_, *store_, SkillCatalog(std::vector<SkillDescriptor>{}));
    add("echo", "safe", [](const Json& arguments, std::stop_token) {
      return ToolResult(true, arguments.dump());
    });
    add("write_text_file", "confirm", [](const Json&, std::stop_token) { return ToolResult(true, "written"); });
    add("run_windows_command", "confirm", [](const Json& arguments, std::stop_token) {
      return ToolResult(true, "ran " + arguments.value("command", ""));
    });
    add("broken", "safe", [](const Json&, std::stop_token) -> ToolResult { throw ValidationError("bad value"); });
  }

  void add(const std::string& name, const std::string& risk, ToolHandler handler) {
    registry_->register_tool(ToolSpec(name, "test", Json::object(), risk), std::move(handler));
  }

  ToolBatchRunner runner(ApprovalCallback approval = {}) {
    return ToolBatchRunner(*registry_, settings_, std::move(approval), [this](EventType type, Json payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({type, std::move(payload), current_task_id()});
    });
  }

  std::vector<EventType> types() {
    std::lock_guard lock(mutex_);
    std::vector<EventType> out;
    for (const auto& event : events_) out.push_back(event.type);
    return out;
  }

  std::vector<Emitted> of_type(EventType type) {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& event : events_) {
      if (event.type == type) out.push_back(event);
    }
    return out;
  }

  testing::TempHome home_;
  Settings settings_;
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<ToolRegistry> registry_;
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

TEST_F(ToolBatchTest, CallsRunConcurrentlyAndResultsKeepCallOrder) {
  // Each call waits until all three have started: only a concurrent batch
  // can finish at all.
  std::mutex gate_mutex;
  std::condition_variable gate;
  int started = 0;
  add("slow", "safe", [&](const Json& arguments, std::stop_token) {
    std::unique_lock lock(gate_mutex);
    ++started;
    gate.notify_all();
    const bool all = gate.wait_for(lock, 5s, [&] { return started == 3; });
    return ToolResult(all, arguments.value("n", ""));
  });
  const auto outcome = runner().run({call("slow", {{"n", "1"}}), call("slow", {{"n", "2"}}), call("slow", {{"n", "3"}})},
                                    std::nullopt);
  ASSERT_EQ(outcome.results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(outcome.results[i].ok);
    EXPECT_EQ(outcome.results[i].content, std::to_string(i + 1));
  }
  const auto order = types();
  EXPECT_EQ(order.front(), EventType::ToolBatchStarted);
  EXPECT_EQ(order.back(), EventType::ToolBatchCompleted);
  // All three started before any completed.
  const auto first_completed = std::find(order.begin(), order.end(), EventType::ToolCompleted);
  EXPECT_EQ(std::count(order.begin(), first_completed, EventType::ToolStarted), 3);
  const Json batch_done = of_type(EventType::ToolBatchCompleted).at(0).payload;
  EXPECT_EQ(batch_done["count"], 3);
  EXPECT_EQ(batch_done["successful"], 3);
  EXPECT_EQ(batch_done["tools"], Json::array({"slow", "slow", "slow"}));
}

TEST_F(ToolBatchTest, AHugeBatchRunsAtMostTheCapAtOnceAndQueuesTheRest) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t most = 0;
  add("wait", "safe", [&](const Json& arguments, std::stop_token) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // Wait briefly for the cap to fill, so that too many threads would show.
    changed.wait_for(lock, 200ms, [&] { return running >= MAX_CONCURRENT_TOOL_CALLS; });
    --running;
    return ToolResult(true, arguments.value("n", ""));
  });
  std::vector<Json> calls;
  for (int i = 0; i < 100; ++i) calls.push_back(call("wait", {{"n", std::to_string(i)}}));
  const auto outcome = runner().run(calls, std::nullopt);
  ASSERT_EQ(outcome.results.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(outcome.results[i].content, std::to_string(i));
  EXPECT_LE(most, MAX_CONCURRENT_TOOL_CALLS);
  EXPECT_GT(most, 1u);
}

TEST_F(ToolBatchTest, ApprovalsAreAskedInOrderBeforeAnythingRuns) {
  std::vector<std::string> asked;
  std::atomic<int> ran{0};
  add("confirm_tool", "confirm", [&](const Json&, std::stop_token) {
    ++ran;
    return ToolResult(true, "ok");
  });
  const auto approval = [&](const std::string&, const Json& arguments) {
    // A slow user: nothing of the batch may run while an answer is pending.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    asked.push_back(arguments.value("n", ""));
    return arguments.value("n", "") != "2";
  };
  const auto outcome = runner(approval).run(
      {call("confirm_tool", {{"n", "1"}}), call("confirm_tool", {{"n", "2"}}), call("confirm_tool", {{"n", "3"}})},
      std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(outcome.results[1].ok);
  EXPECT_EQ(outcome.results[1].content, APPROVAL_REQUIRED_MESSAGE);
  EXPECT_EQ(outcome.results[1].metadata["approval_required"], true);
  const auto order = types();
  const auto last_resolved = std::find(order.rbegin(), order.rend(), EventType::ApprovalResolved);
  const auto first_started = std::find(order.begin(), order.end(), EventType::ToolStarted);
  EXPECT_LT(std::distance(order.begin(), last_resolved.base()), std::distance(order.begin(), first_started) + 1);
  EXPECT_EQ(of_type(EventType::ApprovalRequested).size(), 3u);
}

TEST_F(ToolBatchTest, WithoutACallbackConfirmCallsAreRefused) {
  const auto outcome = runner().run({call("write_text_file", {{"path", "a.txt"}})}, std::nullopt);
  EXPECT_FALSE(outcome.calls[0].approved);
  EXPECT_EQ(outcome.results[0].content, APPROVAL_REQUIRED_MESSAGE);
  const auto resolved = of_type(EventType::ApprovalResolved);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].payload, Json::object({{"tool", "write_text_file"}, {"approved", false}}));
}

TEST_F(ToolBatchTest, TrustedFileAccessNeedsDeviceControlToo) {
  int asked = 0;
  const auto approval = [&](const std::string&, const Json&) {
    ++asked;
    return false;
  };
  settings_.access.device_control_enabled = true;
  settings_.access.trusted_file_access_enabled = true;
  make_registry();
  auto outcome = runner(approval).run({call("write_text_file")}, std::nullopt);
  EXPECT_TRUE(outcome.results[0].ok);
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(of_type(EventType::ApprovalResolved).size(), 1u);
  EXPECT_EQ(of_type(EventType::ApprovalResolved)[0].payload["trusted_file_access"], true);
  EXPECT_TRUE(of_type(EventType::ApprovalRequested).empty());

  settings_.access.trusted_file_access_enabled = false;
  make_registry();
  outcome = runner(approval).run({call("write_text_file")}, std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(outcome.results[0].ok);
}

TEST_F(ToolBatchTest, SafeCommandsRunWithoutADialog) {
  int asked = 0;
  const auto approval = [&](const std::string&, const Json&) {
    ++asked;
    return true;
  };
  auto outcome = runner(approval).run({call("run_windows_command", {{"command", "dir"}})}, std::nullopt);
  EXPECT_TRUE(outcome.calls[0].approved);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(of_type(EventType::ApprovalRequested).empty());
  EXPECT_TRUE(of_type(EventType::ApprovalResolved).empty());

  outcome = runner(approval).run({call("run_windows_command", {{"command", "git push"}})}, std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(outcome.results[0].ok);
}

TEST_F(ToolBatchTest, CallsOutsideTheAllowedNamesAreRefusedWithoutRunning) {
  const auto outcome = runner().run({call("echo"), call("write_text_file"), Json::object({{"function", Json::object()}})},
                                    std::set<std::string>{"echo"});
  EXPECT_TRUE(outcome.results[0].ok);
  EXPECT_EQ(outcome.results[1].content, "الأداة write_text_file غير متاحة لهذا الطلب؛ لم تُنفذ");
  EXPECT_EQ(outcome.results[2].content, "الأداة [بدون اسم] غير متاحة لهذا الطلب؛ لم تُنفذ");
  EXPECT_EQ(of_type(EventType::ToolStarted).size(), 1u);
  EXPECT_EQ(of_type(EventType::ToolCompleted).size(), 1u);
  EXPECT_TRUE(of_type(EventType::ApprovalRequested).empty());
  EXPECT_EQ(of_type(EventType::ToolBatchStarted)[0].payload["count"], 3);
  EXPECT_EQ(of_type(EventType::ToolBatchCompleted)[0].payload["successful"], 1);
}

TEST_F(ToolBatchTest, BadCallsFailAloneWhileTheOthersSucceed) {
  const auto outcome = runner().run(
      {Json::object({{"name", "echo"}, {"arguments", R"({"top": "level"})"}}),  // no function part, text arguments
       call("echo", "not json"), call("nobody_registered"), call("broken"), call("echo", {{"x", 1}})},
      std::nullopt);
  EXPECT_TRUE(outcome.results[0].ok);
  EXPECT_EQ(outcome.results[0].content, R"({"top":"level"})");
  EXPECT_EQ(outcome.results[1].content, "{}");
  EXPECT_FALSE(outcome.results[2].ok);
  EXPECT_FALSE(outcome.results[3].ok);
  EXPECT_NE(outcome.results[3].content.find("bad value"), std::string::npos);
  EXPECT_TRUE(outcome.results[4].ok);
  EXPECT_EQ(of_type(EventType::ToolBatchCompleted)[0].payload["successful"], 3);
  EXPECT_TRUE(of_type(EventType::ToolCompleted)[0].payload.contains("duration_ms"));
}

TEST_F(ToolBatchTest, TheTaskIdReachesEveryCallsEvents) {
  TaskIdScope scope("task-42");
  runner().run({call("echo"), call("echo")}, std::nullopt);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(events_.size(), 6u);
  for (const auto& event : events_) EXPECT_EQ(event.task_id, "task-42");
}

// Approving approves the preview shown: when what the call would do changed
// between the answer and the run, the call is refused and never runs; the
// same preview runs it.
TEST_F(ToolBatchTest, AnApprovalBindsToThePreviewShown) {
  std::atomic<int> ran{0};
  std::string target = "before";
  add("apply_file_change", "confirm", [&](const Json&, std::stop_token) {
    ++ran;
    return ToolResult(true, "applied");
  });
  registry_->set_previewer("apply_file_change", [&](const Json&) { return Json{{"kind", "file_change"}, {"diff", target}}; });
  const Json shown_hash = registry_->approval_preview("apply_file_change", Json::object())["preview_hash"];

  const BatchOutcome kept = runner([](const std::string&, const Json&) { return true; })
                                .run({call("apply_file_change", {{"change_id", "c1"}})}, std::nullopt);
  EXPECT_TRUE(kept.results[0].ok);
  EXPECT_EQ(kept.calls[0].approved_preview, shown_hash.get<std::string>());
  EXPECT_EQ(ran, 1);

  // The user answers while the change moves on.
  const BatchOutcome moved = runner([&](const std::string&, const Json&) {
                               target = "after";
                               return true;
                             }).run({call("apply_file_change", {{"change_id", "c1"}})}, std::nullopt);
  EXPECT_FALSE(moved.results[0].ok);
  EXPECT_EQ(moved.results[0].content, PREVIEW_CHANGED_MESSAGE);
  EXPECT_EQ(ran, 1);
}

// A refusal for a path outside the roots says what a person can do: the
// roots it had to lie in (the write roots for a write) travel with the
// completed call; other failures carry no explanation.
TEST_F(ToolBatchTest, ARefusalOutsideTheRootsNamesTheRootsItHadToLieIn) {
  settings_.policy.read_roots = {home_.path() / "notes", home_.path() / "docs"};
  settings_.policy.write_roots = {home_.path() / "out"};
  add("read_here", "safe", [this](const Json& arguments, std::stop_token) {
    policy_->assert_readable(arguments.value("path", ""));
    return ToolResult(true, "read");
  });
  add("write_here", "safe", [this](const Json& arguments, std::stop_token) {
    policy_->assert_writable(arguments.value("path", ""));
    return ToolResult(true, "written");
  });
  const std::string elsewhere = (home_.path() / "elsewhere.txt").string();
  runner().run({call("read_here", {{"path", elsewhere}}), call("write_here", {{"path", elsewhere}}), call("broken")},
               std::nullopt);

  std::map<std::string, Json> why;
  for (const auto& event : of_type(EventType::ToolCompleted)) why[event.payload["tool"]] = event.payload.value("why", Json());
  const std::string notes = (home_.path() / "notes").string();
  const std::string docs = (home_.path() / "docs").string();
  EXPECT_EQ(why["read_here"], Json::parse(R"({"key": "errors.path_outside_roots", "params": {"roots": ")" + notes +
                                          ", " + docs + R"("}})"));
  EXPECT_EQ(why["write_here"]["params"]["roots"], (home_.path() / "out").string());
  EXPECT_TRUE(why["broken"].is_null());
}

}  // namespace
}  // namespace zorvik
