#include "zorvik/agent/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/home_settings.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/health.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;

// Runtimes over a fresh home and the fake model server. MCP servers are the
// scripted fixture, copied into a folder of the test's own so that the
// processes it leaves (or not) can be told apart from other tests'.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    stdfs::create_directories(servers_folder());
    stdfs::copy_file(os::executable_path().parent_path().parent_path() / "fakes" / "mcp_fixture_server",
                     fixture());
  }

  stdfs::path servers_folder() const { return home_.path() / "servers"; }
  stdfs::path fixture() const { return servers_folder() / "mcp_fixture_server"; }
  std::vector<long> servers_running() const { return os::processes_running_from(servers_folder()); }

  McpServerConfig server(const std::string& name, std::vector<std::string> args = {}) const {
    McpServerConfig entry;
    entry.name = name;
    entry.command = fixture().string();
    entry.args = std::move(args);
    return entry;
  }

  std::shared_ptr<ZorvikRuntime> build(RuntimeOptions options = {}) {
    options.settings = settings_;
    auto runtime = create_runtime(std::move(options));
    runtime->agent().set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
    return runtime;
  }

  static std::vector<std::string> mcp_tool_names(ZorvikRuntime& runtime) {
    std::vector<std::string> names;
    for (const auto& spec : runtime.tools().specs()) {
      if (spec.name.starts_with("mcp_")) names.push_back(spec.name);
    }
    return names;
  }

  testing::TempHome home_;
  FakeModelServer server_;
  Settings settings_ = testing::home_settings(home_, server_.url());
};

TEST_F(RuntimeTest, AssemblesEveryPartOverTheSettingsAndItsMcpTools) {
  {
    const auto runtime = build();
    EXPECT_TRUE(mcp_tool_names(*runtime).empty());
    EXPECT_EQ(runtime->settings().memory.database, settings_.memory.database);
    EXPECT_TRUE(stdfs::exists(settings_.memory.database));
    EXPECT_TRUE(runtime->tools().get("read_text_file").has_value());
  }
  settings_.mcp_servers = {server("fixture")};
  {
    const auto runtime = build();
    const auto names = mcp_tool_names(*runtime);
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp_fixture_echo"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "mcp_call_tool"), names.end());
    const ToolResult echoed = runtime->tools().execute("mcp_fixture_echo", Json::object({{"text", "سلام"}}), true);
    EXPECT_TRUE(echoed.ok) << echoed.content;
    EXPECT_NE(echoed.content.find("سلام"), std::string::npos);
    EXPECT_EQ(servers_running().size(), 1u);
  }
  EXPECT_TRUE(servers_running().empty());
  // A configured server that answers nothing: the three bridge tools instead.
  settings_.mcp_servers = {server("broken")};
  settings_.mcp_servers[0].command = (home_.path() / "no-such-program").string();
  const auto runtime = build();
  EXPECT_EQ(mcp_tool_names(*runtime),
            (std::vector<std::string>{"mcp_registry_status", "mcp_list_tools", "mcp_call_tool"}));
}

// A runtime's health report names its MCP servers with the state discovery
// gave them; a report built without a runtime offers the built-in tool names,
// which are exactly what a runtime offers before any MCP server runs.
TEST_F(RuntimeTest, HealthNamesTheMcpServersAndTheToolsKnownWithoutThem) {
  {
    const auto runtime = build();
    std::vector<std::string> offered;
    for (const auto& spec : runtime->tools().specs()) offered.push_back(spec.name);
    EXPECT_EQ(offered, builtin_tool_names());
  }
  McpServerConfig off = server("off");
  off.enabled = false;
  settings_.mcp_servers = {server("fixture"), off};
  EXPECT_EQ(json::dump(mcp_server_states(settings_.mcp_servers, nullptr)),
            R"([{"name":"fixture","transport":"stdio","state":"not started"},)"
            R"({"name":"off","transport":"stdio","state":"disabled"}])");
  const auto runtime = build();
  EXPECT_EQ(json::dump(runtime->health()["mcp_servers"]),
            R"([{"name":"fixture","transport":"stdio","state":"ok"},)"
            R"({"name":"off","transport":"stdio","state":"disabled"}])");
}

TEST_F(RuntimeTest, TheCallersHandlerIsSubscribedFirstAndTurnsReachIt) {
  std::vector<std::string> seen;
  RuntimeOptions options;
  options.event_handler = [&seen](const AgentEvent& event) { seen.push_back(std::string(event_type_name(event.type))); };
  const auto runtime = build(std::move(options));
  TurnRequest request;
  request.prompt = "مرحبا";
  const TurnAnswer answer = runtime->agent().ask(request);
  EXPECT_EQ(answer.answer, "I heard: مرحبا");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "task.completed");
}

TEST_F(RuntimeTest, TeamStepsRunThroughTheRuntimesAgent) {
  const auto runtime = build();
  const Json run = runtime->teams().run(runtime->teams().create(default_plan("راجع المشروع")));
  EXPECT_EQ(run["state"], "completed");
  EXPECT_EQ(run["steps"][0]["result"].get<std::string>().rfind("I heard: دورك: planner", 0), 0u);
}

TEST_F(RuntimeTest, AFailedAssemblyLeavesNoServerRunning) {
  settings_.mcp_servers = {server("fixture")};
  // The task engine cannot make its lock folder: the last step but one fails,
  // after the MCP server was started.
  home_.write("data/task-locks", "not a folder");
  EXPECT_THROW(build(), std::exception);
  EXPECT_TRUE(servers_running().empty());
}

TEST_F(RuntimeTest, ShutdownPausesTasksEndsServersAndRefusesNewWork) {
  settings_.mcp_servers = {server("fixture")};
  const auto runtime = build();
  server_.set_answer_delay(5s);  // far longer than the shutdown takes
  TaskRequest request;
  request.prompt = "مهمة طويلة";
  const TaskRecord task = runtime->tasks().create(request);
  auto outcome = runtime->tasks().start(task.id);
  // Wait until the turn is asking the model.
  for (int i = 0; i < 500 && server_.requests_to("/api/chat").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server_.requests_to("/api/chat").empty());
  EXPECT_EQ(servers_running().size(), 1u);

  runtime->shutdown();
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::ready);  // its thread was joined
  EXPECT_EQ(runtime->tasks().store().get(task.id).state, TaskState::Paused);
  EXPECT_TRUE(servers_running().empty());

  EXPECT_THROW(runtime->check_open(), RuntimeClosedError);
  EXPECT_THROW(runtime->tasks().start(task.id), TaskError);
  // An MCP call is refused and starts no server again.
  EXPECT_THROW(runtime->tools().execute("mcp_fixture_echo", Json::object({{"text", "x"}}), true),
               RuntimeClosedError);
  EXPECT_TRUE(servers_running().empty());
  runtime->shutdown();  // again: nothing happens
}

// Work that holds the runtime on threads of its own — a chat turn waiting
// for the model, a team run, a command started through the registry — is
// stopped by the shutdown, and the team run is joined; afterwards nothing
// new starts.
TEST_F(RuntimeTest, ShutdownStopsTurnsTeamRunsAndToolCalls) {
  settings_.models.timeout_seconds = 60;
  settings_.policy.read_roots = {stdfs::canonical(home_.path())};
  const auto runtime = build();
  server_.set_answer_delay(10s);  // far longer than the stop may take

  TurnRequest request;
  request.prompt = "سؤال";
  std::exception_ptr turn_error;
  std::jthread turn([&] {
    try {
      runtime->agent().ask(request);
    } catch (...) {
      turn_error = std::current_exception();
    }
  });
  const std::string run_id = runtime->teams().create(default_plan("هدف"));
  Json final_run;
  std::jthread team([&] {
    try {
      final_run = runtime->teams().run(run_id);
    } catch (const std::exception& error) {
      final_run = error.what();
    }
  });
  // Its outcome (a failed result or a cancellation) matters less than its
  // end: the command would sleep for half a minute.
  std::jthread tool([&] {
    try {
      (void)runtime->tools().execute("run_windows_command", Json{{"command", "sleep 30"}}, true);
    } catch (const CancelledError&) {
    }
  });
  // The turn and the team's first steps are asking the model.
  for (int i = 0; i < 1000 && server_.requests_to("/api/chat").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server_.requests_to("/api/chat").size(), 2u);

  const auto stopping = std::chrono::steady_clock::now();
  runtime->shutdown();
  team.join();  // returns at once: shutdown() waited for the run
  ASSERT_TRUE(final_run.is_object()) << final_run.dump();
  EXPECT_EQ(final_run["state"], "cancelled");
  turn.join();
  tool.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 6s);
  ASSERT_TRUE(turn_error);
  EXPECT_THROW(std::rethrow_exception(turn_error), CancelledError);

  EXPECT_THROW(runtime->agent().ask(request), RuntimeClosedError);
  EXPECT_THROW(runtime->tools().execute("known_folders", Json::object()), RuntimeClosedError);
  EXPECT_THROW(runtime->teams().run(runtime->teams().create(default_plan("آخر"))), RuntimeClosedError);
}

TEST_F(RuntimeTest, ARuntimeDroppedByItsOwnerLivesWhileWorkHoldsIt) {
  auto runtime = build();
  server_.set_answer_delay(300ms);
  TaskRequest request;
  request.prompt = "اكتب ملخصاً";
  const std::string task_id = runtime->tasks().create(request).id;
  std::optional<TaskRecord> finished;
  std::jthread work([held = runtime, task_id, &finished]() mutable {
    finished = held->tasks().run(task_id);
    held.reset();  // the last holder: the runtime ends here, on this thread
  });
  runtime.reset();  // as the desktop does after a settings change
  work.join();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->state, TaskState::Completed);
  EXPECT_EQ(finished->result, "I heard: اكتب ملخصاً");
}

TEST_F(RuntimeTest, ASettingsErrorEndsTheAssembly) {
  home_.write("config/settings.json", "{ not json");
  RuntimeOptions options;
  options.config_path = home_.path() / "config" / "settings.json";
  EXPECT_THROW(create_runtime(std::move(options)), std::exception);
}

}  // namespace
}  // namespace zorvik
