/*
 * Exercises the Ollama provider against an in-process FakeModelServer. It checks the request
 * bodies the provider builds, the free helper rules for loopback URLs, usage, error details and
 * model facts, and how chat and stream_chat react to retries, refusals, size caps, timeouts and
 * cancellation. Pure helpers such as chat_body, context_size, facts_from_show, ollama_error_detail
 * and ollama_usage are called directly. Provider tests queue scripted replies per path and call
 * the provider, then read the recorded requests back with requests_to. Queued replies are used one
 * per request in order, so the queue must hold one reply for every attempt a test expects, retries
 * included.
 */
#include "zorvik/models/ollama_provider.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_model_server.hpp"
#include "zorvik/platform/http.hpp"

namespace zorvik {
namespace {

using testing::FakeModelServer;
using testing::ScriptedReply;
namespace ollama_reply = testing::ollama;

// Runs the call and returns the ProviderError text, so tests can compare the exact fixed message
// the user would see. The sentinel string means nothing was thrown. Any exception that is not a
// ProviderError escapes and fails the test.
std::string provider_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProviderError& error) {
    return error.what();
  }
  return "(no ProviderError)";
}

class OllamaProviderTest : public ::testing::Test {
 protected:
  // A trailing slash must not produce "//api/chat".
  OllamaProvider provider() const { return OllamaProvider(server_.url() + "/", 5); }
  // Builds a fresh provider for every call and collects each chunk the callback receives for one
  // user message to model "m". Tests that must share a provider's remembered model facts build one
  // provider themselves instead of using this helper.
  std::vector<ModelStreamChunk> stream(const std::vector<ToolSpec>& tools = {}) const {
    std::vector<ModelStreamChunk> chunks;
    provider().stream_chat("m", {Message::user("hi")}, tools,
                           [&](const ModelStreamChunk& chunk) { chunks.push_back(chunk); });
    return chunks;
  }
  // gtest builds a new fixture per test, so queued replies and recorded requests never carry over
  // from one test to the next.
  FakeModelServer server_;
};

TEST(LoopbackUrlTest, OnlyPlainLoopbackAddresses) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/v1", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8000/v1", true},
      {"HTTP://LOCALHOST/", true},
      {"http://127.0.0.2:8080", false},
      {"http://user@localhost:8080", false},
      {"http://localhost:8080/v1?x=1", false},
      {"http://localhost:8080/v1#top", false},
      {"ftp://localhost/", false},
      {"http://localhost.evil.com/", false},
      {"http://localhostx/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& row : cases) {
    // Tags any failure with the row's URL so the failing case in the table can be found.
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_loopback_url(row.url), row.loopback);
  }
}

// Pins the whole serialized body, key order included. Non-ASCII text stays raw UTF-8 and is not
// escaped. Without facts, think is true and options holds only temperature 0.2, and an empty tool
// list leaves out the tools key.
TEST(OllamaBodyTest, ExactRequestBody) {
  const ToolSpec tool("list_directory", "List", Json::object({{"type", "object"}}));
  EXPECT_EQ(json::dump(OllamaProvider::chat_body("m", {Message::user("سلام")}, {}, false)),
            R"({"model":"m","messages":[{"role":"user","content":"سلام"}],"stream":false,"think":true,"options":{"temperature":0.2}})");
  // Streaming flips the stream key to true, and each ToolSpec becomes an entry whose function.name
  // is the tool's name.
  const Json with_tools = OllamaProvider::chat_body("m", {}, {tool}, true);
  EXPECT_EQ(with_tools["stream"], true);
  EXPECT_EQ(with_tools["tools"][0]["function"]["name"], "list_directory");
}

// Default facts mean "unknown", so both think and tools are sent. A false fact drops only the
// matching key. Facts alone never add num_ctx: the request here is short, so no context override
// is needed even when the model's length is known (8192 in the "both" row).
TEST(OllamaBodyTest, CapabilitiesTheModelLacksAreLeftOut) {
  const ToolSpec tool("list_directory", "List", Json::object({{"type", "object"}}));
  struct Case {
    const char* name;
    OllamaModelFacts facts;
    bool think;
    bool tools;
  };
  // Facts are written as {thinking, tools, context_length}, the same three fields facts_from_show
  // fills.
  const Case cases[] = {
      {"unknown", {}, true, true},
      {"both", {true, true, 8192}, true, true},
      {"no thinking", {false, true, std::nullopt}, false, true},
      {"no tools", {true, false, std::nullopt}, true, false},
      {"neither", {false, false, std::nullopt}, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Json body = OllamaProvider::chat_body("m", {Message::user("hi")}, {tool}, true, row.facts);
    EXPECT_EQ(body.contains("think"), row.think);
    EXPECT_EQ(body.contains("tools"), row.tools);
    EXPECT_FALSE(body["options"].contains("num_ctx"));
  }
}

// context_size returns nullopt for a short request, which means no num_ctx is sent. For the long
// request it gives 16384. The model's own length caps that value: 131072 leaves 16384 in place,
// while 8192 cuts it to 8192.
TEST(OllamaBodyTest, LongRequestsGetAContextThatFitsUpToTheModels) {
  const std::vector<Message> short_request = {Message::user("hi")};
  // About 10,000 tokens of text plus room for the answer.
  const std::vector<Message> long_request = {Message::system(std::string(30000, 'a')), Message::user("hi")};
  EXPECT_EQ(OllamaProvider::context_size(short_request, {}, {}), std::nullopt);
  EXPECT_EQ(OllamaProvider::context_size(long_request, {}, {}), 16384);
  EXPECT_EQ(OllamaProvider::context_size(long_request, {}, {true, true, 131072}), 16384);
  EXPECT_EQ(OllamaProvider::context_size(long_request, {}, {true, true, 8192}), 8192);
  // Characters, not bytes: 6,000 Arabic letters are 12,000 bytes but stay short.
  std::string arabic;
  for (int i = 0; i < 6000; ++i) arabic += "ب";
  EXPECT_EQ(OllamaProvider::context_size({Message::user(arabic)}, {}, {}), std::nullopt);
  // When a long request meets known facts, num_ctx is appended inside options after temperature,
  // and its value comes from context_size.
  const Json body = OllamaProvider::chat_body("m", long_request, {}, false, {true, true, 8192});
  EXPECT_EQ(json::dump(body["options"]), R"({"temperature":0.2,"num_ctx":8192})");
}

// Having a capabilities list decides both flags: a list without "thinking" yields false rather
// than unknown. The context length is read from the key built from general.architecture, here
// "llama" plus ".context_length".
TEST(OllamaFactsTest, ShowAnswerGivesCapabilitiesAndContextLength) {
  const OllamaModelFacts full = facts_from_show(json::parse(
      R"({"capabilities": ["completion", "tools"],
          "model_info": {"general.architecture": "llama", "llama.context_length": 131072}})"));
  EXPECT_EQ(full.thinking, false);
  EXPECT_EQ(full.tools, true);
  EXPECT_EQ(full.context_length, 131072);
  // An older server lists no capabilities: nothing is known.
  const OllamaModelFacts older = facts_from_show(json::parse(R"({"model_info": {}})"));
  EXPECT_FALSE(older.thinking.has_value());
  EXPECT_FALSE(older.tools.has_value());
  EXPECT_FALSE(older.context_length.has_value());
}

// A string error field is trimmed of surrounding spaces. An object without error, a non-object
// JSON value and an empty body all fall back to one fixed message. A body that is not JSON is used
// as the detail itself, cut to its first 500 characters (600 x's become 500).
TEST(OllamaDetailTest, ErrorDetailRule) {
  EXPECT_EQ(ollama_error_detail(R"({"error": " model not found "})"), "model not found");
  EXPECT_EQ(ollama_error_detail("{}"), "خطأ داخلي مؤقت في محرك النموذج");
  EXPECT_EQ(ollama_error_detail("[1,2]"), "خطأ داخلي مؤقت في محرك النموذج");
  EXPECT_EQ(ollama_error_detail(std::string(600, 'x')), std::string(500, 'x'));
  EXPECT_EQ(ollama_error_detail(""), "خطأ داخلي مؤقت في محرك النموذج");
}

// The total is the prompt count plus the eval count (12 + 30 = 42), and the context window stays
// unset. When both counts are zero, or missing or null, no usage is reported at all, so callers
// cannot tell a free reply from an unreported one.
TEST(OllamaUsageTest, UsageRule) {
  const auto usage = ollama_usage(json::parse(R"({"prompt_eval_count": 12, "eval_count": 30})"));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(*usage, (ModelUsage{12, 30, 42, std::nullopt}));
  EXPECT_FALSE(ollama_usage(json::parse(R"({"prompt_eval_count": 0, "eval_count": 0})")).has_value());
  EXPECT_FALSE(ollama_usage(json::parse(R"({"prompt_eval_count": null})")).has_value());
}

// healthy() reads /api/version and models() reads /api/tags. A 500 on tags escapes as the raw
// http::HttpStatusError and not as a ProviderError. A failing status or a port with nothing
// listening only makes healthy() return false.
TEST_F(OllamaProviderTest, HealthAndModels) {
  EXPECT_TRUE(provider().healthy());
  server_.set_models({"a:1b", "b:7b"});
  EXPECT_EQ(provider().models(), (std::vector<std::string>{"a:1b", "b:7b"}));
  server_.enqueue("/api/tags", ScriptedReply::body(500, "{}"));
  EXPECT_THROW(provider().models(), http::HttpStatusError);
  server_.enqueue("/api/version", ScriptedReply::body(503, "{}"));
  EXPECT_FALSE(provider().healthy());
  EXPECT_FALSE(OllamaProvider("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())).healthy());
}

// A complete chat sends stream false and leaves out tools when none are given. The reply keeps the
// whole parsed answer in raw, names the model and the "ollama" provider, and sums usage as 7 + 3 =
// 10.
TEST_F(OllamaProviderTest, CompleteChatReturnsTextToolCallsAndUsage) {
  const Json call = ollama_reply::tool_call("list_directory", Json::object({{"path", "C:\\"}}));
  server_.enqueue("/api/chat", ollama_reply::chat("نص", {call}, 7, 3));
  const ModelReply reply = provider().chat("qwen", {Message::user("hi")}, {});
  EXPECT_EQ(reply.message.role, Role::Assistant);
  EXPECT_EQ(reply.message.content, "نص");
  ASSERT_TRUE(reply.message.tool_calls.has_value());
  EXPECT_EQ(reply.message.tool_calls->at(0), call);
  EXPECT_EQ(reply.model, "qwen");
  EXPECT_EQ(reply.provider, "ollama");
  EXPECT_EQ(reply.usage, (ModelUsage{7, 3, 10, std::nullopt}));
  EXPECT_EQ(reply.raw["done"], true);

  // Exactly one request proves that a successful reply is never sent again.
  const auto sent = server_.requests_to("/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].json.contains("tools"));
  EXPECT_EQ(sent[0].json["stream"], false);
}

// A null content becomes an empty string, a message with no tool_calls leaves the optional empty,
// and an answer without counts gives no usage.
TEST_F(OllamaProviderTest, NullContentAndNoToolCalls) {
  server_.enqueue("/api/chat", ScriptedReply::body(200, R"({"message": {"content": null}})"));
  const ModelReply reply = provider().chat("m", {Message::user("hi")}, {});
  EXPECT_EQ(reply.message.content, "");
  EXPECT_FALSE(reply.message.tool_calls.has_value());
  EXPECT_FALSE(reply.usage.has_value());
}

// A 5xx status is retried once. A 503 followed by a success returns the success. Two 503s fail,
// and the message carries the status and the second reply's detail.
TEST_F(OllamaProviderTest, OneRetryForTransientStatuses) {
  server_.enqueue("/api/chat", ScriptedReply::body(503, R"({"error": "loading"})"));
  server_.enqueue("/api/chat", ollama_reply::chat("ok"));
  EXPECT_EQ(provider().chat("m", {}, {}).message.content, "ok");

  server_.enqueue("/api/chat", ScriptedReply::body(503, R"({"error": "busy"})"));
  server_.enqueue("/api/chat", ScriptedReply::body(503, R"({"error": "still busy"})"));
  EXPECT_EQ(provider_error([&] { provider().chat("m", {}, {}); }),
            "تعذر على Ollama إكمال الطلب (HTTP 503): still busy");

  // A client error is not retried.
  server_.enqueue("/api/chat", ScriptedReply::body(404, R"({"error": "model 'x' not found"})"));
  // Counting before and after shows that the 404 reached the server exactly once.
  const std::size_t before = server_.requests_to("/api/chat").size();
  EXPECT_EQ(provider_error([&] { provider().chat("x", {}, {}); }),
            "تعذر على Ollama إكمال الطلب (HTTP 404): model 'x' not found");
  EXPECT_EQ(server_.requests_to("/api/chat").size(), before + 1);

  // A 200 whose body is not JSON fails with the fixed invalid-reply message instead of giving an
  // empty answer.
  server_.enqueue("/api/chat", ScriptedReply::body(200, "<html>"));
  EXPECT_EQ(provider_error([&] { provider().chat("m", {}, {}); }), "أعاد Ollama استجابة غير صالحة");
}

// With nothing listening, both forms fail with a connection message that names the transport error
// class. The stream form uses its own wording for this.
TEST_F(OllamaProviderTest, ServerDownFailsAfterTwoAttempts) {
  const OllamaProvider down("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()), 2);
  EXPECT_EQ(provider_error([&] { down.chat("m", {}, {}); }), "تعذر الاتصال بخدمة Ollama المحلية: ConnectError");
  EXPECT_EQ(provider_error([&] { down.stream_chat("m", {}, {}, [](const ModelStreamChunk&) {}); }),
            "تعذر الاتصال ببث Ollama المحلي: ConnectError");
}

// Two text pieces plus a tool call give four chunks: one per piece, one that carries the tool
// calls, and a closing chunk. Only the closing chunk has finish reason "stop", usage 12 + 30 = 42
// and the raw final line; earlier chunks keep raw empty.
TEST_F(OllamaProviderTest, StreamDeliversPiecesAndAClosingChunk) {
  const Json call = ollama_reply::tool_call("read_file", Json::object({{"path", "a"}}));
  server_.enqueue("/api/chat", ollama_reply::stream({"Hel", "lo"}, {call}, 12, 30));
  const auto chunks = stream();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].delta, "Hel");
  EXPECT_EQ(chunks[1].delta, "lo");
  EXPECT_FALSE(chunks[1].finish_reason.has_value());
  EXPECT_TRUE(chunks[1].raw.empty());
  EXPECT_EQ(chunks[2].tool_calls, std::vector<Json>{call});
  EXPECT_EQ(chunks[3].finish_reason, "stop");
  EXPECT_EQ(chunks[3].usage, (ModelUsage{12, 30, 42, std::nullopt}));
  EXPECT_EQ(chunks[3].raw["done"], true);
  // The streaming request itself carries stream true, which the fake needs in order to send NDJSON
  // lines.
  EXPECT_EQ(server_.requests_to("/api/chat").at(0).json["stream"], true);
}

// Whitespace-only lines yield no chunk. A thinking field becomes thinking_delta, and a null
// content becomes an empty delta. A final line without counts closes the stream with no usage,
// giving two chunks in all.
TEST_F(OllamaProviderTest, StreamSkipsBlankLinesAndReadsThinking) {
  ScriptedReply reply;
  reply.content_type = "application/x-ndjson";
  reply.chunks = {"\n  \n", R"({"message": {"thinking": "hmm", "content": null}, "done": false})" "\n",
                  R"({"message": {"content": "x"}, "done": true})" "\n"};
  server_.enqueue("/api/chat", reply);
  const auto chunks = stream();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].thinking_delta, "hmm");
  EXPECT_EQ(chunks[0].delta, "");
  EXPECT_FALSE(chunks[1].usage.has_value());
}

// A malformed line partway through ends the stream with the fixed bad-part message. The piece
// before it has already reached the callback, so callers must cope with partial output before the
// throw.
TEST_F(OllamaProviderTest, BrokenStreamsEndInTheProvidersMessage) {
  ScriptedReply broken = ollama_reply::stream({"a"});
  // Puts an unterminated JSON object straight after the first piece, so the second line fails to
  // parse.
  broken.chunks.insert(broken.chunks.begin() + 1, "{\"message\": \n");
  server_.enqueue("/api/chat", broken);
  std::vector<std::string> seen;
  EXPECT_EQ(provider_error([&] {
              provider().stream_chat("m", {}, {}, [&](const ModelStreamChunk& c) { seen.push_back(c.delta); });
            }),
            "أعاد Ollama جزء بث غير صالح");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  // A 502 with an empty body is retried before any data arrives. The 500 that follows supplies the
  // status and its trimmed detail for the stream's failure message.
  server_.enqueue("/api/chat", ScriptedReply::body(502, ""));
  server_.enqueue("/api/chat", ScriptedReply::body(500, R"({"error": "crashed"})"));
  EXPECT_EQ(provider_error([&] { stream(); }), "تعذر على Ollama إكمال البث (HTTP 500): crashed");

  // Cut after the first piece: no second attempt that would repeat it.
  ScriptedReply cut = ollama_reply::stream({"partial"});
  // Dropping the closing line and then cutting the connection leaves the stream unfinished after
  // one piece has been delivered.
  cut.chunks.pop_back();
  cut.cut_after_chunks = true;
  server_.enqueue("/api/chat", cut);
  const std::size_t before = server_.requests_to("/api/chat").size();
  EXPECT_EQ(provider_error([&] { stream(); }), "تعذر الاتصال ببث Ollama المحلي: RemoteProtocolError");
  // Only one added request: a stream that already delivered text is not sent again.
  EXPECT_EQ(server_.requests_to("/api/chat").size(), before + 1);
}

// An error line on a 200 stream fails it after the text already delivered. The detail is trimmed
// and capped at 500 characters: "out of memory " is 14 characters, so 486 x's remain.
TEST_F(OllamaProviderTest, AnErrorLineAfterTheStatusFailsTheStream) {
  ScriptedReply failing = ollama_reply::stream({"half an"});
  failing.chunks.back() = json::dump(Json::object({{"error", " out of memory " + std::string(600, 'x')}})) + "\n";
  server_.enqueue("/api/chat", failing);
  std::vector<std::string> seen;
  const std::string message = provider_error([&] {
    provider().stream_chat("m", {}, {}, [&](const ModelStreamChunk& c) { seen.push_back(c.delta); });
  });
  EXPECT_EQ(message, "تعذر على Ollama إكمال البث: out of memory " + std::string(486, 'x'));
  EXPECT_EQ(seen, std::vector<std::string>{"half an"});
  // The complete form reports the same failure instead of an empty answer.
  server_.enqueue("/api/chat", ScriptedReply::body(200, R"({"error": "model crashed"})"));
  EXPECT_EQ(provider_error([&] { provider().chat("m", {}, {}); }), "تعذر على Ollama إكمال الطلب: model crashed");
}

// The three catalog models take their facts from a built-in table with no /api/show call. The
// first lacks thinking, the second lacks tools and the third has both. request_note explains each
// dropped capability and returns an empty string when nothing was dropped, which includes asking a
// tool-less model for no tools.
TEST_F(OllamaProviderTest, CatalogModelsWithoutThinkingOrToolsAreAskedWithoutThem) {
  const ToolSpec tool("list_directory", "List", Json::object({{"type", "object"}}));
  const OllamaProvider ollama = provider();
  server_.enqueue("/api/chat", ollama_reply::chat("a"));
  server_.enqueue("/api/chat", ollama_reply::chat("b"));
  server_.enqueue("/api/chat", ollama_reply::chat("c"));
  ollama.chat("llama3.2:3b", {Message::user("hi")}, {tool});
  ollama.chat("deepseek-r1:8b", {Message::user("hi")}, {tool});
  ollama.chat("qwen3:8b", {Message::user("hi")}, {tool});
  const auto chats = server_.requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_FALSE(chats[0].json.contains("think"));
  EXPECT_TRUE(chats[0].json.contains("tools"));
  EXPECT_EQ(chats[1].json["think"], true);
  EXPECT_FALSE(chats[1].json.contains("tools"));
  EXPECT_EQ(chats[2].json["think"], true);
  EXPECT_TRUE(chats[2].json.contains("tools"));
  // An empty /api/show log proves these models were resolved without asking the server.
  EXPECT_TRUE(server_.requests_to("/api/show").empty());
  EXPECT_EQ(ollama.request_note("llama3.2:3b", {}, {tool}), "؛ طُلب الرد دون تفكير لأن النموذج لا يدعمه");
  EXPECT_EQ(ollama.request_note("deepseek-r1:8b", {}, {tool}), "؛ طُلب الرد دون أدوات لأن النموذج لا يدعمها");
  EXPECT_EQ(ollama.request_note("deepseek-r1:8b", {}, {}), "");
  EXPECT_EQ(ollama.request_note("qwen3:8b", {}, {tool}), "");
}

// A model outside the catalog costs one /api/show, and its answer is reused for the same
// provider's later calls. Here the answer lacks thinking and tools, and its 8192 length sets
// num_ctx only for the long request; the short one gets none.
TEST_F(OllamaProviderTest, OtherModelsAreLookedUpOnceWithShow) {
  const ToolSpec tool("list_directory", "List", Json::object({{"type", "object"}}));
  const OllamaProvider ollama = provider();
  server_.enqueue("/api/show", ScriptedReply::body(200, R"({"capabilities": ["completion"],
      "model_info": {"general.architecture": "gemma", "gemma.context_length": 8192}})"));
  server_.enqueue("/api/chat", ollama_reply::chat("a"));
  server_.enqueue("/api/chat", ollama_reply::chat("b"));
  const std::vector<Message> long_request = {Message::system(std::string(30000, 'a'))};
  ollama.chat("custom:2b", long_request, {tool});
  ollama.chat("custom:2b", {Message::user("hi")}, {tool});
  const auto shows = server_.requests_to("/api/show");
  ASSERT_EQ(shows.size(), 1u);
  // The show request body holds only the model name.
  EXPECT_EQ(shows[0].json, Json::object({{"model", "custom:2b"}}));
  const auto chats = server_.requests_to("/api/chat");
  EXPECT_FALSE(chats[0].json.contains("think"));
  EXPECT_FALSE(chats[0].json.contains("tools"));
  EXPECT_EQ(chats[0].json["options"]["num_ctx"], 8192);
  EXPECT_FALSE(chats[1].json["options"].contains("num_ctx"));
  // One note is joined per adjustment, in this order: thinking, then tools, then the context cap
  // with the size that was chosen.
  EXPECT_EQ(ollama.request_note("custom:2b", long_request, {tool}),
            "؛ طُلب الرد دون تفكير لأن النموذج لا يدعمه؛ طُلب الرد دون أدوات لأن النموذج لا يدعمها"
            "؛ الطلب أطول من سياق النموذج فحُدّد السياق بـ 8192 رمزاً");
  // A model the server does not know keeps the usual body.
  server_.enqueue("/api/chat", ollama_reply::chat("c"));
  ollama.chat("unknown:1b", {Message::user("hi")}, {tool});
  EXPECT_EQ(server_.requests_to("/api/chat").back().json["think"], true);
}

// A 400 whose detail says the model does not support thinking throws MissingCapabilityError,
// keeping the usual stream message with status and detail. The provider remembers the refusal, so
// the next request for that model leaves out think.
TEST_F(OllamaProviderTest, ARefusedCapabilityIsReportedAndRemembered) {
  const OllamaProvider ollama = provider();
  server_.enqueue("/api/chat", ScriptedReply::body(400, R"({"error": "\"custom:2b\" does not support thinking"})"));
  try {
    ollama.stream_chat("custom:2b", {Message::user("hi")}, {}, [](const ModelStreamChunk&) {});
    FAIL() << "expected a refusal";
  } catch (const MissingCapabilityError& error) {
    EXPECT_STREQ(error.what(), "تعذر على Ollama إكمال البث (HTTP 400): \"custom:2b\" does not support thinking");
  }
  server_.enqueue("/api/chat", ollama_reply::chat("ok"));
  EXPECT_EQ(ollama.chat("custom:2b", {Message::user("hi")}, {}).message.content, "ok");
  EXPECT_FALSE(server_.requests_to("/api/chat").back().json.contains("think"));
  // Any other 400 is an ordinary provider error.
  server_.enqueue("/api/chat", ScriptedReply::body(400, R"({"error": "invalid message"})"));
  // The inner catch fails the test if an ordinary 400 is taken for a capability refusal, while
  // EXPECT_THROW still requires a ProviderError.
  EXPECT_THROW(
      {
        try {
          ollama.chat("custom:2b", {}, {});
        } catch (const MissingCapabilityError&) {
          ADD_FAILURE() << "not a capability refusal";
        }
      },
      ProviderError);
}

TEST_F(OllamaProviderTest, RepliesPastTheirSizeLimitsFailClearly) {
  // A stream line that never ends, and a complete body past its cap.
  ScriptedReply endless;
  endless.content_type = "application/x-ndjson";
  const std::size_t piece = 1u << 20;
  // Integer division plus one always lands just past the cap whatever its size; a 4 MiB cap, for
  // example, would give five 1 MiB pieces. None of the pieces has a newline, so the line never
  // ends.
  endless.chunks.assign(MAX_STREAM_LINE_BYTES / piece + 1, std::string(piece, 'x'));
  server_.enqueue("/api/chat", endless);
  // Crossing the line cap fails with REPLY_TOO_LARGE_MESSAGE rather than buffering without limit.
  EXPECT_EQ(provider_error([&] { stream(); }), REPLY_TOO_LARGE_MESSAGE);
  EXPECT_EQ(server_.requests_to("/api/chat").size(), 1u);  // not asked again
  ScriptedReply huge;
  // Spaces keep the body growing with no JSON token until it passes MAX_REPLY_BODY_BYTES; the
  // total of 2 requests shows this too was not retried.
  huge.chunks.assign(MAX_REPLY_BODY_BYTES / piece + 1, std::string(piece, ' '));
  server_.enqueue("/api/chat", huge);
  EXPECT_EQ(provider_error([&] { provider().chat("m", {}, {}); }), REPLY_TOO_LARGE_MESSAGE);
  EXPECT_EQ(server_.requests_to("/api/chat").size(), 2u);
}

TEST_F(OllamaProviderTest, AStalledServerTimesOutInsteadOfHanging) {
  ScriptedReply slow = ollama_reply::chat("late");
  slow.delay_before = std::chrono::milliseconds(1500);
  // A second stalled reply is queued so that any retry stalls as well, instead of getting a quick
  // default answer.
  server_.enqueue("/api/chat", slow);
  server_.enqueue("/api/chat", slow);
  // The timeout argument is in seconds, so 0.3 expires long before the 1500 ms delay ends.
  const OllamaProvider impatient(server_.url(), 0.3);
  EXPECT_EQ(provider_error([&] { impatient.chat("m", {}, {}); }), "تعذر الاتصال بخدمة Ollama المحلية: ReadTimeout");
}

// The first chunk's callback requests a stop. The 2 s gap before the next piece means the provider
// must notice the token and throw CancelledError rather than wait. One request proves that
// cancellation is never retried.
TEST_F(OllamaProviderTest, CancellationEndsARequestWithoutRetry) {
  ScriptedReply slow = ollama_reply::stream({"a", "b"});
  slow.delay_between = std::chrono::milliseconds(2000);
  server_.enqueue("/api/chat", slow);
  std::stop_source stop;
  EXPECT_THROW(provider().stream_chat("m", {}, {}, [&](const ModelStreamChunk&) { stop.request_stop(); },
                                      stop.get_token()),
               CancelledError);
  EXPECT_EQ(server_.requests_to("/api/chat").size(), 1u);
}

}  // namespace
}  // namespace zorvik
