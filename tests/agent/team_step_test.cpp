#include "zorvik/agent/team_step.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/file_writer_model.hpp"
#include "fakes/home_settings.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;

TeamStepSpec reviewer_step(const std::string& prompt) {
  TeamStepFields fields;
  fields.id = "review";
  fields.role = "reviewer";
  fields.prompt = prompt;
  fields.max_tool_calls = 7;
  return TeamStepSpec(fields);
}

TEST(TeamStepPromptTest, RoleInstructionRequestAndDependencyResults) {
  const TeamStepSpec step = reviewer_step("P");
  EXPECT_EQ(team_step_prompt(step, "reviewer", {}),
            "دورك: reviewer\nراجع الناتج باستقلالية واكشف العيوب والمخاطر المتبقية.\n\nالمطلوب:\nP");
  EXPECT_EQ(team_step_prompt(step, "reviewer", {{"plan", "خطة"}, {"research", "أدلة\nكثيرة"}}),
            "دورك: reviewer\nراجع الناتج باستقلالية واكشف العيوب والمخاطر المتبقية.\n\nالمطلوب:\nP"
            "\n\nنتائج التبعيات المضغوطة:\nنتيجة plan:\nخطة\n\nنتيجة research:\nأدلة\nكثيرة");
  EXPECT_THROW(team_step_prompt(step, "boss", {}), ValidationError);
}

// Team runs through the real agent, store, registry and policy, against the
// fake model server in a fresh home.
class TeamStepTest : public ::testing::Test {
 protected:
  TeamStepTest() {
    store_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings_));
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    registry_ = std::make_unique<ToolRegistry>(settings_, *policy_, *store_);
    agent_ = std::make_unique<ZorvikAgent>(settings_, *store_, *registry_);
    agent_->set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
  }

  // The last user message of each chat request the fake received.
  std::vector<std::string> asked() const {
    std::vector<std::string> prompts;
    for (const auto& request : server_.requests_to("/api/chat")) {
      const Json& messages = request.json["messages"];
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it)["role"] == "user") {
          prompts.push_back((*it)["content"]);
          break;
        }
      }
    }
    return prompts;
  }

  testing::TempHome home_;
  FakeModelServer server_;
  Settings settings_ = testing::home_settings(home_, server_.url());
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<ToolRegistry> registry_;
  std::unique_ptr<ZorvikAgent> agent_;
};

TEST_F(TeamStepTest, EachStepIsOneTurnInANewConversationWithTheStepsBudget) {
  const TeamStepSpec step = reviewer_step("راجع الملف");
  const std::string first = execute_team_step(*agent_, step, "reviewer", {{"execute", "تم"}}, {});
  const std::string expected_prompt = team_step_prompt(step, "reviewer", {{"execute", "تم"}});
  EXPECT_EQ(first, "I heard: " + expected_prompt);
  execute_team_step(*agent_, step, "reviewer", {}, {});
  EXPECT_EQ(store_->list_conversations(10).size(), 2u);

  const auto chats = server_.requests_to("/api/chat");
  ASSERT_FALSE(chats.empty());
  const std::string system = chats.front().json["messages"][0]["content"];
  EXPECT_EQ(chats.front().json["messages"][0]["role"], "system");
  EXPECT_EQ(asked().front(), expected_prompt);
  // The tool budget makes the turn a durable one, whose note is in the
  // system prompt.
  EXPECT_NE(system.find("محرك المهام الدائم مفعّل"), std::string::npos);
}

TEST_F(TeamStepTest, DefaultPlanEndToEndThroughTheAgentAndTheFakeServer) {
  server_.set_answer_delay(200ms);
  TeamOrchestrator teams(settings_.memory.database, settings_.teams, team_step_executor(*agent_), home_.path());
  const std::string id = teams.create(default_plan("لخّص المشروع"));
  const Json run = teams.run(id);

  EXPECT_EQ(run["state"], "completed");
  for (const auto& step : run["steps"]) {
    EXPECT_EQ(step["state"], "completed") << step["id"];
    EXPECT_TRUE(step["result"].get<std::string>().starts_with("I heard: دورك: " + step["role"].get<std::string>()));
  }
  // The executor step was asked with both results of the first batch.
  bool execute_saw_both = false;
  for (const auto& prompt : asked()) {
    if (prompt.starts_with("دورك: executor")) {
      execute_saw_both = prompt.find("نتيجة plan:\nI heard: دورك: planner") != std::string::npos &&
                         prompt.find("نتيجة research:\nI heard: دورك: researcher") != std::string::npos;
    }
  }
  EXPECT_TRUE(execute_saw_both);
  // Plan and research ran at once.
  const Json& plan = run["steps"][0];
  const Json& research = run["steps"][1];
  ASSERT_EQ(plan["id"], "plan");
  EXPECT_LT(research["started_at"].get<std::string>(), plan["completed_at"].get<std::string>());
  EXPECT_LT(plan["started_at"].get<std::string>(), research["completed_at"].get<std::string>());
  EXPECT_EQ(store_->list_conversations(10).size(), 5u);
}

TEST_F(TeamStepTest, AFailingModelFailsTheStepAndBlocksItsDependants) {
  TeamOrchestrator teams(settings_.memory.database, settings_.teams, team_step_executor(*agent_), home_.path());
  const Json plan = Json::object(
      {{"objective", "objective"},
       {"steps", Json::array({Json::object({{"id", "a"}, {"role", "planner"}, {"prompt", "plan it #fail"}}),
                              Json::object({{"id", "b"}, {"role", "executor"}, {"prompt", "do it"},
                                            {"dependencies", {"a"}}}),
                              Json::object({{"id", "c"}, {"role", "tester"}, {"prompt", "check"}})})}});
  const Json run = teams.run(teams.create(TeamPlan::from_json(plan)));
  EXPECT_EQ(run["state"], "failed");
  EXPECT_EQ(run["error"], "2 step(s) failed or blocked");
  const Json& a = run["steps"][0];
  ASSERT_EQ(a["id"], "a");
  EXPECT_EQ(a["state"], "failed");
  EXPECT_TRUE(a["error"].get<std::string>().starts_with("ProviderError: ")) << a["error"];
  EXPECT_EQ(run["steps"][1]["state"], "blocked");
  EXPECT_EQ(run["steps"][2]["state"], "completed");
}

// A step's writing tools reach only its own write_files (relative ones are
// the application home's), and nothing at all without any: the model
// previews and applies a file change, approved, through the real tools.
TEST(TeamStepWriteSetTest, AStepWritesOnlyItsOwnWriteSet) {
  testing::TempHome home;
  FakeModelServer server;
  server.respond_with("/api/chat", testing::play_file_writer);
  Settings settings = testing::home_settings(home, server.url());
  const std::filesystem::path root = std::filesystem::canonical(home.path());
  settings.policy.read_roots = {root};
  settings.policy.write_roots = {root};
  auto memory = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  auto toolbox = Toolbox::open(settings, *memory);
  ZorvikAgent agent(settings, *memory, toolbox->registry(), [](const std::string&, const Json&) { return true; });
  agent.set_hardware_candidate_source([](const std::string&) { return std::nullopt; });

  struct Case {
    const char* name;
    std::vector<std::string> write_files;
    std::string target;
    bool written;
  };
  const Case cases[] = {
      {"its file, named relative to the home", {"a.txt"}, "a.txt", true},
      {"its file, named absolute", {(root / "b.txt").string()}, "b.txt", true},
      {"inside its folder", {"docs"}, "docs/c.txt", true},
      {"another file", {"a.txt"}, "d.txt", false},
      {"no write set", {}, "e.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root / "docs");
    TeamStepFields fields;
    fields.id = "execute";
    fields.role = "executor";
    fields.prompt = "edit file " + (root / c.target).string();
    fields.write_files = c.write_files;
    const std::string answer = execute_team_step(agent, TeamStepSpec(fields), "executor", {}, {});
    EXPECT_EQ(std::filesystem::exists(root / c.target), c.written) << answer;
    if (!c.written) {
      EXPECT_EQ(answer, "لم يُكتب الملف: المسار خارج جذور الكتابة المسموحة: " + (root / c.target).string());
    }
  }
  // Outside a team step the same turn writes as the write roots allow.
  TurnRequest request;
  request.prompt = "edit file " + (root / "f.txt").string();
  agent.ask(request);
  EXPECT_TRUE(std::filesystem::exists(root / "f.txt"));
}

}  // namespace
}  // namespace zorvik
