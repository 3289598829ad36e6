/*
 * Tests the provider registry against fake local model servers. The registry is built from a list
 * of shared providers, keeps their order, and lets a repeated id replace the earlier entry. It
 * looks providers up by id and reports one status JSON object per provider. The tests cover health
 * probing, model listing, and which failures become an error string rather than a plain unhealthy
 * flag. They also cover the local-only filter that drops the cloud provider. Every test builds its
 * own servers and registry, so no state carries over between tests.
 */
#include "zorvik/models/provider_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fakes/scoped_env.hpp"
#include "fakes/fake_model_server.hpp"
#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/models/openai_compatible.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik {
namespace {

using testing::FakeModelServer;
using testing::ScopedEnv;
using testing::ScriptedReply;
using Pointer = ProviderRegistry::ProviderPointer;

// Points at a loopback port taken from unused_loopback_port, so the probe fails with no server
// behind it; the refused-server test relies on this.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()); }

Pointer ollama_at(const std::string& url) { return std::make_shared<OllamaProvider>(url, 5); }
// llama.cpp and vLLM get the server URL with /v1 appended, while Ollama gets the bare URL; the
// listing tests below queue /api/tags for Ollama and /v1/models for the other two to match.
Pointer llama_cpp_at(const std::string& url) { return std::make_shared<LlamaCppProvider>(url + "/v1", 5); }
Pointer vllm_at(const std::string& url) { return std::make_shared<VllmProvider>(url + "/v1", 5); }

// Keeps status order, so the order assertions can compare plain string vectors.
std::vector<std::string> ids_of(const std::vector<Json>& statuses) {
  std::vector<std::string> ids;
  for (const auto& status : statuses) ids.push_back(status["id"]);
  return ids;
}

TEST(ProviderRegistryTest, KeepsTheGivenOrderAndReplacesARepeatedIdInPlace) {
  // Four providers yield three ids: the second Ollama (port 4) takes the first one's slot at the
  // front instead of being appended, and get returns the port 4 instance.
  const ProviderRegistry registry({ollama_at("http://127.0.0.1:1"), llama_cpp_at("http://127.0.0.1:2"),
                                   std::make_shared<OpenAICompatibleProvider>("http://127.0.0.1:3", 5),
                                   ollama_at("http://127.0.0.1:4")});
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"ollama", "llama_cpp", "cloud"}));
  // A reference dynamic_cast throws std::bad_cast if the stored provider were not an
  // OllamaProvider, which would fail the test.
  const auto& ollama = dynamic_cast<const OllamaProvider&>(registry.get("ollama"));
  EXPECT_EQ(ollama.base_url(), "http://127.0.0.1:4");
}

// get and share both throw ProviderError for an id that is not registered, and the message ends
// with the requested id.
TEST(ProviderRegistryTest, AnUnknownIdFailsWithItsNameInTheMessage) {
  const ProviderRegistry registry({ollama_at(dead_url())});
  try {
    // Only Ollama is registered here, so "vllm" counts as unknown even though the registry can
    // hold a vLLM provider.
    registry.get("vllm");
    FAIL() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_STREQ(error.what(), "مزود النموذج غير مدعوم: vllm");
  }
  EXPECT_THROW(registry.share("deepseek"), ProviderError);
}

TEST(ProviderRegistryTest, StatusObjectHasEveryKeyInOrder) {
  FakeModelServer ollama;
  ollama.set_models({"qwen3.5:9b", "llama3.2:3b"});
  const auto statuses = ProviderRegistry({ollama_at(ollama.url())}).statuses(false);
  ASSERT_EQ(statuses.size(), 1u);
  Json expected = Json::object();
  expected["id"] = "ollama";
  expected["label"] = "Ollama";
  expected["local"] = true;
  expected["healthy"] = true;
  expected["models"] = {"qwen3.5:9b", "llama3.2:3b"};
  expected["capabilities"] = OLLAMA_CAPABILITIES.to_dict();
  expected["error"] = nullptr;
  // Comparing the serialized text rather than Json values makes any difference in key order or
  // formatting fail as well.
  EXPECT_EQ(json::dump(statuses[0]), json::dump(expected));
}

TEST(ProviderRegistryTest, LocalOnlyReportsTheThreeServersInOrderAndLeavesTheCloudOut) {
  FakeModelServer ollama, llama_cpp, vllm;
  // Runs with the cloud key unset; the custom-cloud test below shows that an unset key makes the
  // cloud unhealthy.
  const ScopedEnv no_key("ZORVIK_CLOUD_API_KEY", std::nullopt);
  const auto cloud = std::make_shared<OpenAICompatibleProvider>(dead_url(), 5);
  const ProviderRegistry registry({ollama_at(ollama.url()), llama_cpp_at(llama_cpp.url()), vllm_at(vllm.url()), cloud});
  const auto local = registry.statuses(true);
  EXPECT_EQ(ids_of(local), (std::vector<std::string>{"ollama", "llama_cpp", "vllm"}));
  for (const auto& status : local) EXPECT_TRUE(status["healthy"].get<bool>()) << status["id"];

  // A registry holding only the cloud gives an empty list in local-only mode rather than throwing.
  EXPECT_TRUE(ProviderRegistry({cloud}).statuses(true).empty());
  const auto all = registry.statuses(false);
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"ollama", "llama_cpp", "vllm", "cloud"}));
  // Index 3 is the cloud, which is unhealthy here because no key is set.
  EXPECT_FALSE(all[3]["healthy"].get<bool>());
}

// Each server holds its health answer until all three probes arrived: probed
// one after another, the first would give up and count as unhealthy.
TEST(ProviderRegistryTest, ProbesAllProvidersAtOnce) {
  FakeModelServer ollama, llama_cpp, vllm;
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  // Each handler counts its own arrival, wakes the others and waits for all three; the 10-second
  // cap keeps a one-at-a-time registry from hanging the test forever.
  const auto barrier = [&](const Json&) -> std::optional<ScriptedReply> {
    std::unique_lock lock(mutex);
    ++arrived;
    all_arrived.notify_all();
    all_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 3; });
    return std::nullopt;  // then the usual answer
  };
  ollama.respond_with("/api/version", barrier);
  llama_cpp.respond_with("/health", barrier);
  vllm.respond_with("/health", barrier);
  const auto statuses =
      ProviderRegistry({ollama_at(ollama.url()), llama_cpp_at(llama_cpp.url()), vllm_at(vllm.url())}).statuses(true);
  for (const auto& status : statuses) EXPECT_TRUE(status["healthy"].get<bool>()) << status["id"];
  // Exactly 3 shows each server's health handler ran once and no probe was repeated.
  EXPECT_EQ(arrived, 3);
}

// Refused connections and servers that accept but never answer both give healthy false, no models
// and a null error, unlike the listing failures below.
TEST(ProviderRegistryTest, ServersThatRefuseOrNeverAnswerAreUnhealthyWithoutAnError) {
  testing::SilentServer silent_ollama, silent_llama_cpp, silent_vllm;
  // The fourth provider repeats the Ollama id, so it replaces the dead Ollama: this registry
  // probes a silent Ollama plus dead llama.cpp and vLLM servers.
  const ProviderRegistry registry({ollama_at(dead_url()), llama_cpp_at(dead_url()), vllm_at(dead_url()),
                                   ollama_at(silent_ollama.url())});
  const ProviderRegistry silent({ollama_at(silent_ollama.url()), llama_cpp_at(silent_llama_cpp.url()),
                                 vllm_at(silent_vllm.url())});
  for (const auto* each : {&registry, &silent}) {
    for (const auto& status : each->statuses(true)) {
      SCOPED_TRACE(json::dump(status));
      EXPECT_FALSE(status["healthy"].get<bool>());
      EXPECT_TRUE(status["models"].empty());
      EXPECT_TRUE(status["error"].is_null());
    }
  }
}

// A server that answers its health probe and then fails the model list, in
// every way it can, is this provider's problem only.
TEST(ProviderRegistryTest, AnyFailedListingGivesNoModelsAndTheListingError) {
  struct Failure {
    const char* name;
    ScriptedReply reply;
  };
  // A 200 reply whose chunks start like an Ollama or OpenAI-style listing and stop mid-string,
  // with cut_after_chunks set so the body ends there.
  ScriptedReply cut = ScriptedReply::body(200, "");
  cut.chunks = {R"({"models":[{"name":"qwen3.5:9b"},{"na)", R"({"data":[{"id":"qwen)"};
  cut.cut_after_chunks = true;
  const std::vector<Failure> failures{
      {"server error", ScriptedReply::body(500, R"({"error":"boom"})")},
      {"html page", ScriptedReply::body(200, "<html><body>Sign in</body></html>", "text/html")},
      {"invalid json", ScriptedReply::body(200, R"({"models": [)")},
      {"cut body", cut},
  };
  // Fresh servers for each failure kind, so each queued reply is consumed only in its own
  // iteration; health paths are left alone, so only the listing fails.
  for (const auto& failure : failures) {
    FakeModelServer ollama, llama_cpp, vllm;
    ollama.enqueue("/api/tags", failure.reply);
    llama_cpp.enqueue("/v1/models", failure.reply);
    vllm.enqueue("/v1/models", failure.reply);
    const auto statuses =
        ProviderRegistry({ollama_at(ollama.url()), llama_cpp_at(llama_cpp.url()), vllm_at(vllm.url())}).statuses(true);
    ASSERT_EQ(statuses.size(), 3u);
    for (const auto& status : statuses) {
      SCOPED_TRACE(std::string(failure.name) + " " + status["id"].get<std::string>());
      EXPECT_FALSE(status["healthy"].get<bool>());
      EXPECT_TRUE(status["models"].empty());
      // Every failure kind gives the same MODEL_LIST_FAILED_ERROR, and healthy is false even
      // though the health probe passed.
      EXPECT_EQ(status["error"], MODEL_LIST_FAILED_ERROR);
    }
  }
}

TEST(ProviderRegistryTest, ListsEveryModelInTheServersOrder) {
  std::vector<std::string> many;
  // Ten thousand names check that the listing is neither truncated nor reordered.
  for (int i = 0; i < 10000; ++i) many.push_back("model-" + std::to_string(i));
  FakeModelServer ollama, vllm;
  ollama.set_models(many);
  vllm.set_models({"qwen3.5:9b", "qwen3.5:9b"});
  const auto statuses = ProviderRegistry({ollama_at(ollama.url()), vllm_at(vllm.url())}).statuses(true);
  EXPECT_EQ(statuses[0]["models"].get<std::vector<std::string>>(), many);
  // The duplicate vLLM names are both kept, so listings are not deduplicated.
  EXPECT_EQ(statuses[1]["models"], Json({"qwen3.5:9b", "qwen3.5:9b"}));
}

TEST(ProviderRegistryTest, VllmWithoutAHealthPathButWithAListingIsHealthy) {
  FakeModelServer vllm;
  vllm.set_models({"Qwen/Qwen3-8B"});
  // A 404 on /health does not make vLLM unhealthy when its model listing succeeds, and no error is
  // reported.
  vllm.enqueue("/health", ScriptedReply::body(404, "Not Found", "text/plain"));
  const auto statuses = ProviderRegistry({vllm_at(vllm.url())}).statuses(true);
  EXPECT_TRUE(statuses[0]["healthy"].get<bool>());
  EXPECT_EQ(statuses[0]["models"], Json({"Qwen/Qwen3-8B"}));
  EXPECT_TRUE(statuses[0]["error"].is_null());
}

// Addresses are IP literals: nothing here may reach a name resolver, and a
// refused server is never contacted at all.
TEST(ProviderRegistryTest, ServersOutsideLoopbackAreRefusedWithTheAddressError) {
  // All three are outside loopback: a documentation-range IPv4 address, a documentation-range IPv6
  // literal and a private 10.x address.
  for (const char* url : {"http://192.0.2.10:8080/v1", "http://[2001:db8::1]:8000", "http://10.0.0.1:8080"}) {
    SCOPED_TRACE(url);
    const ProviderRegistry registry(
        {std::make_shared<LlamaCppProvider>(url, 5), std::make_shared<VllmProvider>(url, 5)});
    for (const auto& status : registry.statuses(true)) {
      EXPECT_FALSE(status["healthy"].get<bool>());
      EXPECT_TRUE(status["models"].empty());
      // Refused addresses carry NOT_LOCAL_ADDRESS_ERROR, whereas unreachable loopback servers
      // report a null error.
      EXPECT_EQ(status["error"], NOT_LOCAL_ADDRESS_ERROR);
    }
  }
}

TEST(ProviderRegistryTest, TheCustomCloudIsHealthyWithAKeyAndListsNothing) {
  FakeModelServer cloud;
  const auto provider = std::make_shared<OpenAICompatibleProvider>(cloud.url(), 5);
  struct Row {
    std::optional<std::string> key;
    bool healthy;
  };
  // A non-empty key makes the cloud healthy; an unset key or an empty string both make it
  // unhealthy.
  for (const Row& row : {Row{"sk-test", true}, Row{std::nullopt, false}, Row{"", false}}) {
    SCOPED_TRACE(row.key.value_or("(unset)"));
    const ScopedEnv key("ZORVIK_CLOUD_API_KEY", row.key);
    // status_of is called on the one provider directly, without building a registry.
    const Json status = ProviderRegistry::status_of(*provider);
    EXPECT_EQ(status["healthy"].get<bool>(), row.healthy);
    EXPECT_TRUE(status["models"].empty());
    EXPECT_TRUE(status["error"].is_null());
    // The key must never appear anywhere in the serialized status.
    EXPECT_EQ(json::dump(status).find("sk-test"), std::string::npos);
  }
  // The fake server receives no request, so cloud health comes from the key alone and its model
  // list stays empty.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ProviderRegistryTest, ACancelledReportFails) {
  FakeModelServer ollama;
  std::stop_source stop;
  // Stop is requested before the call, so statuses throws CancelledError instead of returning
  // statuses.
  stop.request_stop();
  EXPECT_THROW(ProviderRegistry({ollama_at(ollama.url())}).statuses(true, stop.get_token()), CancelledError);
}

}  // namespace
}  // namespace zorvik
