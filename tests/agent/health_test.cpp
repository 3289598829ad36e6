/*
 * Tests the health report of ZorvikAgent against fake model servers, with every address starting
 * out dead. Each report is built over a fresh store, policy and registry in a temporary home. The
 * cases cover which local runtime (Ollama, llama.cpp or vLLM) becomes active when others are down
 * and how a failed or slow probe becomes a status rather than an error. They also check that
 * duplicate models are merged and that cloud and search settings come from environment variables
 * without any network request or leaking a key.
 */
#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/home_settings.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

using testing::FakeModelServer;
using testing::ScopedEnv;
using testing::ScriptedReply;

// Error text the report gives a runtime whose address or model the settings leave unconfigured.
constexpr const char* NOT_CONFIGURED = "غير مهيأ؛ افتح إعدادات المحركات لإضافته";


// Collects the `id` field of each runtime status, in report order.
std::vector<std::string> ids_of(const Json& statuses) {
  std::vector<std::string> ids;
  for (const auto& status : statuses) ids.push_back(status["id"]);
  return ids;
}

// The report of an agent over a real store and registry in a fresh home,
// with every server address dead until a test points one at a fake.
class HealthTest : public ::testing::Test {
 protected:
  // The cloud address is dead, and read and write roots are set so their lists in the report can
  // be compared exactly.
  HealthTest() {
    settings_.models.cloud_base_url = testing::dead_loopback_url();
    settings_.policy.read_roots = {home_.path(), home_.path() / "docs"};
    settings_.policy.write_roots = {home_.path() / "out"};
  }

  // Rebuilds the store, policy, registry and agent from the current settings_, so a test changes
  // settings_ first and may call this again for a fresh report. The registry holds the policy and
  // store by reference, so they are created first. Two safe tools and one denied tool are
  // registered so the report's tool list can be checked.
  Json health() {
    store_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings_));
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    registry_ = std::make_unique<ToolRegistry>(settings_, *policy_, *store_);
    const auto handler = [](const Json&, std::stop_token) { return ToolResult(true, "ok"); };
    registry_->register_tool(ToolSpec("read_text_file", "Read", Json::object(), "safe"), handler);
    registry_->register_tool(ToolSpec("format_disk", "Never", Json::object(), "deny"), handler);
    registry_->register_tool(ToolSpec("mcp_personal_calculate", "Calculate", Json::object(), "safe"), handler);
    agent_ = std::make_unique<ZorvikAgent>(settings_, *store_, *registry_);
    return agent_->health();
  }

  testing::TempHome home_;
  // Declared after home_ so the temporary home exists before the settings are built from it.
  Settings settings_ = testing::home_settings(home_, testing::dead_loopback_url());
  // Members are destroyed in reverse order, so the agent goes before the registry, policy and
  // store it refers to.
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<ToolRegistry> registry_;
  std::unique_ptr<ZorvikAgent> agent_;
};

TEST_F(HealthTest, DefaultSettingsWithOllamaOfferingTheQuickModelOnly) {
  FakeModelServer ollama;
  ollama.set_models({"qwen3.5:9b"});
  settings_.models.ollama_url = ollama.url();
  // With no Brave key in the environment, search falls back to DuckDuckGo.
  const ScopedEnv no_brave("BRAVE_SEARCH_API_KEY", std::nullopt);
  const Json report = health();

  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // The report's keys are checked in order, not just as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "ollama", "models", "ollama_models", "llama_cpp_models",
                                            "vllm_models", "local_runtimes", "active_local_runtime",
                                            "active_local_model", "local_model_ready", "deep_local_model_ready",
                                            "cloud_configured", "search_provider", "parallel_tools", "task_engine",
                                            "coding_workspace", "tools", "read_roots", "write_roots"}));
  EXPECT_EQ(report["name"], settings_.identity.name);
  EXPECT_EQ(report["version"], "2.0.0rc12");
  EXPECT_TRUE(report["ollama"].get<bool>());
  EXPECT_EQ(report["models"], Json({"qwen3.5:9b"}));
  EXPECT_EQ(report["ollama_models"], Json({"qwen3.5:9b"}));
  EXPECT_TRUE(report["llama_cpp_models"].empty());
  EXPECT_EQ(ids_of(report["local_runtimes"]), (std::vector<std::string>{"ollama", "llama_cpp", "vllm"}));
  // Ollama answered, so its status carries no error.
  EXPECT_TRUE(report["local_runtimes"][0]["error"].is_null());
  for (int i : {1, 2}) {
    const Json& status = report["local_runtimes"][i];
    EXPECT_FALSE(status["healthy"].get<bool>());
    EXPECT_TRUE(status["local"].get<bool>());
    EXPECT_EQ(status["error"], NOT_CONFIGURED);
  }
  // vLLM is reported with its capabilities even when it is not configured.
  EXPECT_EQ(report["local_runtimes"][2]["capabilities"], VLLM_CAPABILITIES.to_dict());
  EXPECT_EQ(report["active_local_runtime"], "ollama");
  EXPECT_EQ(report["active_local_model"], "qwen3.5:9b");
  EXPECT_TRUE(report["local_model_ready"].get<bool>());
  // Only the quick model is offered, so the deep model is not ready.
  EXPECT_FALSE(report["deep_local_model_ready"].get<bool>());
  EXPECT_EQ(report["search_provider"], "DuckDuckGo");
  // The tool with a `deny` policy is left out of the report's list.
  EXPECT_EQ(report["tools"], Json({"read_text_file", "mcp_personal_calculate"}));
  EXPECT_EQ(report["read_roots"], Json({home_.path().string(), (home_.path() / "docs").string()}));
  EXPECT_EQ(report["write_roots"], Json({(home_.path() / "out").string()}));
  // Only the configured server was asked anything.
  EXPECT_EQ(ollama.requests_to("/api/tags").size(), 1u);
}

TEST_F(HealthTest, AutoMovesToARunningLlamaCppWhenOllamaIsStopped) {
  FakeModelServer llama_cpp;
  llama_cpp.set_models({"qwen2.5-7b-instruct.gguf"});
  // llama.cpp is addressed with a `/v1` suffix, while its health check hits the server root.
  settings_.models.llama_cpp_url = llama_cpp.url() + "/v1";
  settings_.models.llama_cpp_model = "qwen2.5-7b-instruct.gguf";
  const Json report = health();
  EXPECT_FALSE(report["ollama"].get<bool>());
  EXPECT_EQ(report["active_local_runtime"], "llama_cpp");
  EXPECT_EQ(report["active_local_model"], "qwen2.5-7b-instruct.gguf");
  EXPECT_TRUE(report["local_model_ready"].get<bool>());
  EXPECT_TRUE(report["deep_local_model_ready"].get<bool>());
  EXPECT_EQ(report["local_runtimes"][1]["healthy"], true);
  EXPECT_EQ(report["local_runtimes"][2]["error"], NOT_CONFIGURED);
}

TEST_F(HealthTest, AutoMovesToVllmWhenOnlyVllmRuns) {
  FakeModelServer vllm;
  vllm.set_models({"Qwen/Qwen3-8B"});
  // One 404 from `/health` does not stop the model listing from making vLLM the active runtime.
  vllm.enqueue("/health", ScriptedReply::body(404, "Not Found", "text/plain"));
  settings_.models.vllm_url = vllm.url() + "/v1";
  settings_.models.vllm_model = "Qwen/Qwen3-8B";
  // llama.cpp has a model but a dead address, so it is probed and found down, without a
  // configuration error.
  settings_.models.llama_cpp_model = "configured-but-stopped.gguf";
  const Json report = health();
  EXPECT_EQ(ids_of(report["local_runtimes"]), (std::vector<std::string>{"ollama", "llama_cpp", "vllm"}));
  EXPECT_TRUE(report["local_runtimes"][1]["error"].is_null());  // inspected, just not running
  EXPECT_EQ(report["active_local_runtime"], "vllm");
  EXPECT_EQ(report["active_local_model"], "Qwen/Qwen3-8B");
  EXPECT_TRUE(report["local_model_ready"].get<bool>());
  EXPECT_EQ(report["vllm_models"], Json({"Qwen/Qwen3-8B"}));
}

TEST_F(HealthTest, NothingRunningKeepsTheConfiguredTargetAndNothingIsReady) {
  const Json report = health();
  EXPECT_FALSE(report["ollama"].get<bool>());
  EXPECT_TRUE(report["models"].empty());
  EXPECT_EQ(report["active_local_runtime"], "ollama");
  // With nothing running, the active model stays the configured Ollama target.
  EXPECT_EQ(report["active_local_model"], settings_.models.local_model);
  EXPECT_FALSE(report["local_model_ready"].get<bool>());
  EXPECT_FALSE(report["deep_local_model_ready"].get<bool>());
  EXPECT_FALSE(report["cloud_configured"].get<bool>());
}

TEST_F(HealthTest, AModelOfferedTwiceAppearsOnceInTheModels) {
  FakeModelServer ollama, vllm;
  ollama.set_models({"qwen3:32b", "qwen3.5:9b", "qwen3:32b"});
  vllm.set_models({"shared-model", "qwen3.5:9b"});
  settings_.models.ollama_url = ollama.url();
  settings_.models.local_runtime = "vllm";
  settings_.models.vllm_url = vllm.url() + "/v1";
  const Json report = health();
  // Models are merged in first-seen order, and each appears once across both runtimes.
  EXPECT_EQ(report["models"], Json({"qwen3:32b", "qwen3.5:9b", "shared-model"}));
  // A runtime chosen without its model falls back to Ollama's target.
  EXPECT_EQ(report["active_local_runtime"], "ollama");
  EXPECT_TRUE(report["deep_local_model_ready"].get<bool>());
}

TEST_F(HealthTest, AFailedOllamaListingIsAStatusNotAFailedReport) {
  FakeModelServer ollama;
  // A 200 reply with an HTML body counts as a failed listing, not as an empty one.
  ollama.enqueue("/api/tags", ScriptedReply::body(200, "<html>proxy login</html>", "text/html"));
  settings_.models.ollama_url = ollama.url();
  const Json report = health();
  EXPECT_FALSE(report["ollama"].get<bool>());
  EXPECT_EQ(report["local_runtimes"][0]["error"], "تعذر قراءة قائمة النماذج");
  EXPECT_FALSE(report["local_model_ready"].get<bool>());
}

// A whole answer sent one character at a time, `gap` apart: never idle for
// long, but slower as a whole than the probe may take.
ScriptedReply trickled(const std::string& body, std::chrono::milliseconds gap) {
  // Each character becomes its own chunk, so the connection never idles for longer than `gap`.
  ScriptedReply reply;
  for (const char c : body) reply.chunks.emplace_back(1, c);
  reply.delay_between = gap;
  return reply;
}

// Ollama's model list trickles for about 13 s (its limit is 10 s), llama.cpp's
// health answer for about 4.5 s (its limit is 3 s): both count as failed.
TEST_F(HealthTest, ProbesThatTricklePastTheirLimitsFail) {
  FakeModelServer ollama, llama_cpp;
  ollama.enqueue("/api/tags", trickled(R"({"models":[{"name":"qwen3.5:9b"}]})", std::chrono::milliseconds(400)));
  llama_cpp.enqueue("/health", trickled(R"({"status":"ok"})", std::chrono::milliseconds(300)));
  settings_.models.ollama_url = ollama.url();
  settings_.models.llama_cpp_url = llama_cpp.url() + "/v1";
  settings_.models.llama_cpp_model = "model.gguf";
  const Json report = health();
  EXPECT_FALSE(report["ollama"].get<bool>());
  EXPECT_EQ(report["local_runtimes"][0]["error"], "تعذر قراءة قائمة النماذج");
  EXPECT_FALSE(report["local_runtimes"][1]["healthy"].get<bool>());
  EXPECT_FALSE(report["local_model_ready"].get<bool>());
}

TEST_F(HealthTest, ALlamaCppOutsideLoopbackIsNamedAsTheProblem) {
  settings_.models.local_runtime = "llama_cpp";
  // A non-loopback address is rejected by name in the status, and the runtime still stays active
  // because it was chosen explicitly.
  settings_.models.llama_cpp_url = "http://192.0.2.10:8080/v1";
  settings_.models.llama_cpp_model = "remote.gguf";
  const Json report = health();
  EXPECT_EQ(report["active_local_runtime"], "llama_cpp");
  EXPECT_FALSE(report["local_model_ready"].get<bool>());
  EXPECT_EQ(report["local_runtimes"][1]["error"], "العنوان غير محلي؛ استخدم localhost أو 127.0.0.1");
}

TEST_F(HealthTest, CloudAndSearchComeFromTheEnvironmentWithoutAnyRequest) {
  FakeModelServer deepseek;
  settings_.models.cloud_provider = "deepseek";
  settings_.models.cloud_base_url = deepseek.url();
  struct Row {
    std::optional<std::string> key;
    bool configured;
  };
  // Each row sets both keys to the same value; an empty key counts as unset. ScopedEnv restores
  // the environment when each iteration ends.
  for (const Row& row : {Row{"sk-secret-value", true}, Row{"", false}, Row{std::nullopt, false}}) {
    SCOPED_TRACE(row.key.value_or("(unset)"));
    const ScopedEnv key("ZORVIK_DEEPSEEK_API_KEY", row.key);
    const ScopedEnv brave("BRAVE_SEARCH_API_KEY", row.key);
    const Json report = health();
    EXPECT_EQ(report["cloud_configured"].get<bool>(), row.configured);
    EXPECT_EQ(report["search_provider"], row.configured ? "Brave Search" : "DuckDuckGo");
    // The key value must never appear anywhere in the dumped report.
    EXPECT_EQ(json::dump(report).find("sk-secret-value"), std::string::npos);
  }
  // Cloud configuration is judged from the environment alone; the fake cloud server gets no
  // request.
  EXPECT_TRUE(deepseek.requests().empty());
}

}  // namespace
}  // namespace zorvik
