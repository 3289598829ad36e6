// The chat-completions providers against a server written by others: the
// OpenAI-compatible mock server from npm, started on a free loopback port for
// this suite and stopped after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/model_call.hpp"
#include "zorvik/models/openai_compatible.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/source_paths.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// The suite sets this as the cloud API key in each test's SetUp. The weather rule answers 200 only
// when the Authorization header carries this key as a bearer token, so a missing or different key
// falls through to the 401 rule.
constexpr const char* PEER_KEY = "sk-peer-test-key";
// 49 characters, then an emoji whose two UTF-16 halves the server's
// 50-unit chunks put into two different events.
const std::string LONG_ANSWER =
    "The quick brown fox jumps over the lazy dog, twic"
    "\xF0\x9F\x98\x80"
    " and then it rests. Streams arrive in pieces of fifty units; the client joins them.";
// The message the "fail please" rule sends with status 500. The streaming tests expect it appended
// verbatim to the provider's error text.
constexpr const char* OVERLOADED = "The mock model is overloaded";

// Builds one rule for POST to the chat-completions path. `match` is an expression the server
// evaluates against the request's body and headers. The response content is stored as serialized
// JSON text, so the server sends it back as given.
Json rule(const std::string& match, int status, const Json& content) {
  return Json::object({{"path", "/v1/chat/completions"},
                       {"method", "POST"},
                       {"match", match},
                       {"response", Json::object({{"status", status}, {"content", json::dump(content)}})}});
}

// A one-choice completion whose finish_reason is "stop". The usage object is attached only when
// one is passed, so replies built without it carry no usage field.
Json completion(const Json& message, const Json& usage = nullptr) {
  Json body = Json::object({{"id", "chatcmpl-peer"},
                            {"object", "chat.completion"},
                            {"model", "peer"},
                            {"choices", Json::array({Json::object({{"index", 0},
                                                                   {"message", message},
                                                                   {"finish_reason", "stop"}})})}});
  if (!usage.is_null()) body["usage"] = usage;
  return body;
}

// The scripted behaviour: rules are matched on the last message, the last
// matching rule wins.
Json peer_config() {
  // The arguments are a JSON string nested inside JSON, which is how the chat-completions format
  // carries them. The tool-call test compares this string byte for byte.
  const Json tool_call = Json::parse(R"({"id":"call_peer","type":"function",
      "function":{"name":"get_weather","arguments":"{\"city\":\"Dubai\"}"}})");
  Json rules = Json::array();
  // "@" matches every request, so this rule is the fallback. Because it comes first, any later
  // rule that also matches overrides it.
  rules.push_back(rule("@", 200, completion(Json::object({{"role", "assistant"}, {"content", "default"}}))));
  rules.push_back(rule("contains(body.messages[-1].content, 'long answer')", 200,
                       completion(Json::object({{"role", "assistant"}, {"content", LONG_ANSWER}}))));
  rules.push_back(rule("contains(body.messages[-1].content, 'fail please')", 500,
                       Json::object({{"error", Json::object({{"message", OVERLOADED}, {"type", "server_error"}})}})));
  // This rule catches every weather message. The next rule matches the same text only with the
  // correct bearer key and, being later, wins then. A wrong or missing key therefore ends at 401.
  rules.push_back(rule("contains(body.messages[-1].content, 'weather')", 401,
                       Json::object({{"error", Json::object({{"message", "Incorrect API key provided"}})}})));
  // The usage reports 21 prompt and 9 completion tokens. The tool-call test expects the reply's
  // usage to total 30.
  rules.push_back(rule(std::string("contains(body.messages[-1].content, 'weather') && headers.authorization == 'Bearer ") +
                           PEER_KEY + "'",
                       200,
                       completion(Json::object({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {tool_call}}}),
                                  Json::object({{"prompt_tokens", 21}, {"completion_tokens", 9}}))));
  // This rule has no match expression, so every GET of the model list gets both ids, in this
  // order.
  rules.push_back(Json::object(
      {{"path", "/v1/models"},
       {"method", "GET"},
       {"response", Json::object({{"status", 200},
                                  {"content", R"({"object":"list","data":[{"id":"peer-small"},{"id":"peer-large"}]})"}})}}));
  // LONG_ANSWER is 49 + 2 + 83 = 134 UTF-16 units. At 50 units per chunk, the streaming test can
  // require at least three content events. The 5 ms interval keeps the stream short.
  return Json::object({{"streaming", Json::object({{"chunkSize", 50}, {"chunkIntervalMs", 5}})}, {"rules", rules}});
}

// The mock server as a child process (in its own process group, through the
// program's process runner on a thread of its own), bound to 127.0.0.1 on a
// free port; stopped on destruction, which cancels the run and so ends the
// group.
class MockLlmPeer {
 public:
  // Fails at once with an install hint when the server script is absent. Otherwise it writes the
  // rule file into `directory` and tries up to three free ports.
  explicit MockLlmPeer(const std::filesystem::path& directory) {
    const std::filesystem::path main =
        std::filesystem::path(ZORVIK_TEST_PEERS_DIR) / "node_modules/@dwmkerr/mock-llm/dist/main.js";
    if (!std::filesystem::exists(main)) {
      throw std::runtime_error("mock-llm is not installed at " + main.string() + ": run scripts/install-deps.sh");
    }
    const auto config = directory / "mock-llm.json";
    // The temporary stream is destroyed at the end of this statement, so the config file is
    // flushed and closed before the server process reads it.
    std::ofstream(config) << json::dump(peer_config());
    // Another process may take the free port before the server binds it;
    // the server then exits at once and a new port is tried.
    for (int attempt = 1;; ++attempt) {
      // A fresh port is taken on each attempt, because the previous one may have been grabbed by
      // another process.
      port_ = testing::unused_loopback_port();
      start(main, config);
      // On failure wait_until_ready has already stopped and joined the runner. output() then holds
      // that run's final text, and the next start begins with no thread.
      if (wait_until_ready()) return;
      // After the third failed start the captured output goes into the exception. SetUpTestSuite
      // keeps it as start_error_, so every test reports why the server did not come up.
      if (attempt == 3) throw std::runtime_error("mock-llm did not start:\n" + output());
    }
  }

  ~MockLlmPeer() { stop(); }
  MockLlmPeer(const MockLlmPeer&) = delete;
  MockLlmPeer& operator=(const MockLlmPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // stop() joins any earlier runner before exited_ is cleared. Otherwise the old thread could set
  // exited_ after the reset and end the next readiness wait at once.
  void start(const std::filesystem::path& main, const std::filesystem::path& config) {
    stop();
    exited_ = false;
    process::ProcessOptions options;
    // Merged output means the failure report shows stdout and stderr together, in one text.
    options.output = process::Output::Merged;
    // The server listens on every interface unless told otherwise.
    options.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port_)}};
    const std::vector<std::string> arguments = {"node", main.string(), "--config", config.string()};
    // options and arguments are captured by value because they are locals of start, and the thread
    // outlives that call. The jthread's stop token reaches process::run, so stop() cancels the
    // child.
    runner_ = std::jthread([this, options, arguments](std::stop_token stop) {
      std::string text;
      try {
        text = process::run(arguments, options, stop).standard_output;
      } catch (const CancelledError&) {
        text = "(stopped)";
      } catch (const std::exception& error) {
        text = error.what();
      }
      // output_ is written under the mutex because output() reads it from the constructor's
      // thread.
      std::lock_guard lock(mutex_);
      output_ = std::move(text);
      exited_ = true;
    });
  }

  // True once the server answers; false when it ended or stayed silent.
  bool wait_until_ready() {
    http::Request probe;
    probe.url = url() + "/health";
    // One-second timeouts keep each probe short. That way the loop rechecks exited_ and the
    // 30-second deadline often.
    probe.connect_timeout = probe.read_timeout = 1.0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The loop ends early when the server process has already ended, for example because it lost
    // the port. A retry then starts without waiting out the full 30 seconds.
    while (std::chrono::steady_clock::now() < deadline && !exited_) {
      try {
        // A TransportError means nothing is listening yet. It is swallowed and the probe is
        // retried after 100 ms.
        if (http::send(probe).ok()) return true;
      } catch (const http::TransportError&) {
      }
      std::this_thread::sleep_for(100ms);
    }
    stop();
    return false;
  }

  void stop() {
    // Returns early when no runner exists, so the destructor, start and wait_until_ready can all
    // call it repeatedly.
    if (!runner_.joinable()) return;
    runner_.request_stop();
    runner_.join();
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  int port_ = 0;
  std::mutex mutex_;
  std::string output_;
  // Atomic because the runner thread sets it while wait_until_ready polls it without taking the
  // mutex.
  std::atomic<bool> exited_ = false;
  std::jthread runner_;
};

class MockLlmPeerTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. The temp directory and peer are static raw pointers freed
  // in TearDownTestSuite. A start failure is caught and kept, so the tests fail with its message
  // instead of the suite aborting.
  static void SetUpTestSuite() {
    directory_ = new testing::TempDir();
    try {
      peer_ = new MockLlmPeer(directory_->path());
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }

  static void TearDownTestSuite() {
    // The peer is deleted before the directory, because the running server reads its config file
    // from inside that directory.
    delete peer_;
    peer_ = nullptr;
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    // Each test stops here with the saved start error when the server never came up.
    ASSERT_NE(peer_, nullptr) << start_error_;
    // Each test gets a fresh TempHome with the correct key. The 401 test's later change of key
    // stays within that test.
    home_.set_env("ZORVIK_CLOUD_API_KEY", PEER_KEY);
  }

  // Collects every chunk the provider passes to the callback, in order, from a single user message
  // with no tools.
  static std::vector<ModelStreamChunk> stream(const ModelProvider& provider, const std::string& prompt) {
    std::vector<ModelStreamChunk> chunks;
    provider.stream_chat("peer", {Message::user(prompt)}, {},
                         [&](const ModelStreamChunk& chunk) { chunks.push_back(chunk); });
    return chunks;
  }

  // Returns the ProviderError message, or a sentinel when nothing was thrown, so EXPECT_EQ prints
  // what happened. Any other exception type escapes and fails the test.
  static std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const ProviderError& error) {
      return error.what();
    }
    return "(no ProviderError)";
  }

  static inline testing::TempDir* directory_ = nullptr;
  static inline MockLlmPeer* peer_ = nullptr;
  static inline std::string start_error_;
  testing::TempHome home_;
};

TEST_F(MockLlmPeerTest, StreamedTextArrivesWholeWithTheSplitEmojiJoined) {
  // The llama.cpp provider takes the bare server URL, while the OpenAI-compatible one is given the
  // /v1 base. Both get the long answer, so both reach the same completions rule.
  const LlamaCppProvider local(peer_->url(), 10);
  const OpenAICompatibleProvider cloud(peer_->url() + "/v1", 10);
  for (const ModelProvider* provider : {static_cast<const ModelProvider*>(&local), static_cast<const ModelProvider*>(&cloud)}) {
    SCOPED_TRACE(provider->capabilities().provider_id);
    const auto chunks = stream(*provider, "a long answer, please");
    std::string text;
    // The joined deltas must equal the original bytes exactly, including the emoji whose two
    // halves arrive in different events.
    for (const auto& chunk : chunks) text += chunk.delta;
    EXPECT_EQ(text, LONG_ANSWER);
    // At least three chunks shows the answer really arrived in pieces rather than as one event.
    EXPECT_GE(chunks.size(), 3u);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().finish_reason, "stop");
    EXPECT_EQ(chunks.back().raw["choices"][0]["finish_reason"], "stop");
  }

  // The agent's provider call over the same stream: the batches add up to
  // the reply.
  EventBus bus;
  std::string published;
  bus.subscribe([&](const AgentEvent& event) { published += json::string_or(event.payload, "delta"); });
  // The concatenated delta payloads published on the bus must equal the final message. reply.raw
  // marks that the reply was built from a stream.
  const ModelReply reply = call_provider(local, "peer", {Message::user("a long answer, please")}, {}, std::nullopt, bus);
  EXPECT_EQ(reply.message.content, LONG_ANSWER);
  EXPECT_EQ(published, LONG_ANSWER);
  EXPECT_EQ(reply.raw["streamed"], true);
}

TEST_F(MockLlmPeerTest, AnInBandErrorFailsTheStreamWithTheServersMessage) {
  const LlamaCppProvider local(peer_->url(), 10);
  const OpenAICompatibleProvider cloud(peer_->url() + "/v1", 10);
  // The server's error arrives inside an otherwise successful stream. Each provider fails with its
  // own fixed prefix followed by the server's message.
  EXPECT_EQ(error_of([&] { stream(local, "fail please"); }),
            std::string("تعذر على llama.cpp إكمال البث المحلي: ") + OVERLOADED);
  EXPECT_EQ(error_of([&] { stream(cloud, "fail please"); }),
            std::string("تعذر على المزود السحابي إكمال البث: ") + OVERLOADED);

  // The agent's call falls back to a complete request, which the server
  // refuses with its status.
  EventBus bus;
  // In the non-streamed fallback the 500 status surfaces differently per provider. The local one
  // reports a fixed message without the status, and the cloud one names HTTP 500.
  EXPECT_EQ(error_of([&] { call_provider(local, "peer", {Message::user("fail please")}, {}, std::nullopt, bus); }),
            "تعذر على llama.cpp إكمال الطلب المحلي");
  EXPECT_EQ(error_of([&] { call_provider(cloud, "peer", {Message::user("fail please")}, {}, std::nullopt, bus); }),
            "رفض المزود السحابي الطلب (HTTP 500)");
}

TEST_F(MockLlmPeerTest, CompleteReplyWithToolCallsNeedsTheKey) {
  const OpenAICompatibleProvider cloud(peer_->url() + "/v1", 10);
  const ToolSpec tool("get_weather", "Weather of a city", Json::object({{"type", "object"}}));
  const ModelReply reply = cloud.chat("peer", {Message::user("weather in Dubai?")}, {tool});
  // The server sends null content alongside the tool call; the reply exposes it as an empty
  // string.
  EXPECT_EQ(reply.message.content, "");
  ASSERT_TRUE(reply.message.tool_calls);
  ASSERT_EQ(reply.message.tool_calls->size(), 1u);
  EXPECT_EQ((*reply.message.tool_calls)[0]["function"]["arguments"], "{\"city\":\"Dubai\"}");
  EXPECT_EQ((*reply.message.tool_calls)[0]["id"], "call_peer");
  // The total of 30 is 21 + 9. The last field stays empty because the server's usage object has no
  // further count.
  EXPECT_EQ(reply.usage, (ModelUsage{21, 9, 30, std::nullopt}));
  EXPECT_EQ(reply.provider, "cloud");

  // With a different key the bearer condition fails, so the plain weather rule answers 401.
  home_.set_env("ZORVIK_CLOUD_API_KEY", "sk-wrong");
  EXPECT_EQ(error_of([&] { cloud.chat("peer", {Message::user("weather in Dubai?")}, {tool}); }),
            "رفض المزود السحابي الطلب (HTTP 401)");
}

TEST_F(MockLlmPeerTest, HealthAndModelList) {
  // Health and the model list are read from the same server through the /v1 base. The model ids
  // keep the server's order.
  const VllmProvider local(peer_->url() + "/v1", 10);
  EXPECT_TRUE(local.healthy());
  EXPECT_EQ(local.models(), (std::vector<std::string>{"peer-small", "peer-large"}));
  // "anything" matches only the catch-all rule, so the default text comes back.
  EXPECT_EQ(local.chat("peer", {Message::user("anything")}, {}).message.content, "default");
}

}  // namespace
}  // namespace zorvik
