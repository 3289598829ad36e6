/*
 * Tests the OpenAI-style chat-completions clients. ChatStreamParser is fed raw server-sent-event
 * reads by hand, chat_completion_usage is checked against its usage rule, and the cloud, DeepSeek,
 * llama.cpp and vLLM providers run against a FakeModelServer. Helpers turn a call into its chunks,
 * its joined text or its ProviderError text, so each case compares exact fixed messages.
 * CloudProviderTest adds a TempHome so every test sets its own API key variables or .env file.
 * Many tests end by checking that the fake server recorded no request, which proves a refusal
 * happened before any network use.
 */
#include "zorvik/models/openai_compatible.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace cc = testing::chat_completions;
using testing::FakeModelServer;
using testing::ScriptedReply;

// A recognisable key that every failure message is searched for, so any echo of it is caught. When
// passed to the parser it is masked as ***.
constexpr const char* SECRET = "sk-test-0123456789-secret";
// The prefix handed to the parser, which uses it as the start of every error-event message.
constexpr const char* STREAM_ERROR = "تعذر على المزود السحابي إكمال البث";
// The parser's own message for an event it cannot read, used apart from the prefix passed in.
constexpr const char* INVALID_PART = "أعاد المحرك جزء بث غير صالح";

// Returns keys in the Json object's iteration order, which follows insertion. Comparing against a
// vector therefore pins both the set of request keys and their order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Joins only the text deltas; thinking text and tool-call fragments are left out.
std::string joined_deltas(const std::vector<ModelStreamChunk>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text += chunk.delta;
  return text;
}

// Feeds the pieces to a parser and returns the chunks, or the error text.
struct ParseResult {
  std::vector<ModelStreamChunk> chunks;
  std::string error;
};

// Errors from feed and from finish are both caught, and the chunks delivered before the throw stay
// in the result. finish must run so that a last line without a line feed is still parsed.
ParseResult parse_stream(const std::vector<std::string>& pieces, const std::string& secret = "") {
  ParseResult result;
  ChatStreamParser parser(STREAM_ERROR, [&](const ModelStreamChunk& chunk) { result.chunks.push_back(chunk); },
                          secret);
  try {
    for (const auto& piece : pieces) parser.feed(piece);
    parser.finish();
  } catch (const ProviderError& error) {
    result.error = error.what();
  }
  return result;
}

// Streams one user message "hi" and collects every chunk; errors escape to the caller.
std::vector<ModelStreamChunk> stream_all(const ModelProvider& provider, const std::string& model,
                                         const std::vector<ToolSpec>& tools = {}) {
  std::vector<ModelStreamChunk> chunks;
  provider.stream_chat(model, {Message::user("hi")}, tools,
                       [&](const ModelStreamChunk& chunk) { chunks.push_back(chunk); });
  return chunks;
}

// Same contract as in the Ollama tests: the ProviderError text, or a sentinel when nothing was
// thrown.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProviderError& error) {
    return error.what();
  }
  return "(no ProviderError)";
}

// A small tool with an object schema, used wherever a request must carry tools.
ToolSpec weather_tool() {
  return ToolSpec("get_weather", "Weather of a city",
                  Json::object({{"type", "object"}, {"properties", Json::object({{"city", {{"type", "string"}}}})}}));
}

// --- the stream parser ---------------------------------------------------

TEST(ChatStreamParserTest, ReadsTheServerSentEventFraming) {
  // Both are complete data events that end in a blank line. Cases slice them, for example dropping
  // hi's last two characters ("\n\n") so that it can be ended again with CRLF.
  const std::string hi = cc::event(cc::delta_event(Json::object({{"content", "Hi"}})));
  const std::string there = cc::event(cc::delta_event(Json::object({{"content", " there"}})));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
    std::size_t chunks;
  };
  // Each row gives the raw reads, the expected joined text and the chunk count. Event and comment
  // lines are ignored, CRLF is accepted, a line may split across reads, "data:" needs no space,
  // empty data is skipped, and [DONE] does not stop parsing: text after it is still delivered.
  const Case cases[] = {
      {"event name, data, [DONE] and a blank line give one chunk",
       {"event: message\n", hi, "data: [DONE]\n", "\n"}, "Hi", 1},
      {"CRLF line ends and comment lines", {": keep-alive\r\n", "event: delta\r\n" + hi.substr(0, hi.size() - 2) + "\r\n\r\n", "data: [DONE]\r\n\r\n"}, "Hi", 1},
      {"a line split across reads", {hi.substr(0, 7), hi.substr(7, 20), hi.substr(27), there}, "Hi there", 2},
      {"data without a space and no final line feed",
       {"data:" + json::dump(cc::delta_event(Json::object({{"content", "x"}})))}, "x", 1},
      {"empty data values are skipped", {"data:\n", "data:   \n\n", hi}, "Hi", 1},
      {"the stream ends with the body, not at [DONE]", {hi, "data: [DONE]\n\n", there}, "Hi there", 2},
      {"a stream without a finish reason still ends", {hi}, "Hi", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = parse_stream(row.pieces);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.chunks.size(), row.chunks);
    EXPECT_EQ(joined_deltas(result.chunks), row.text);
  }
}

// Bytes are held until a full line arrives, so a UTF-8 sequence split between reads is joined
// again. A high surrogate escape at the end of one event's content waits for the next text, even
// across an event with empty content, and pairs with a low surrogate into one character. If plain
// text or the end of the stream comes first, it is written out as the replacement bytes.
TEST(ChatStreamParserTest, JoinsCharactersSplitAcrossReadsAndEvents) {
  const std::string accented = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9\"}}]}\n\n";
  // One byte past the 0xC3 lead byte, so the first read ends in the middle of a character.
  const auto split_at = accented.find('\xC3') + 1;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
  };
  const Case cases[] = {
      {"a UTF-8 sequence split between two reads",
       {accented.substr(0, split_at), accented.substr(split_at)}, "caf\xC3\xA9"},
      {"an emoji sent as a surrogate escape in one event and its pair in the next",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\\ud83d\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\\ude00b\"}}]}\n\n"},
       "a\xF0\x9F\x98\x80" "b"},
      {"the pair held across an event without text",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\\ud83d\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\\ude00\"}}]}\n\n"},
       "\xF0\x9F\x98\x80"},
      {"a high surrogate followed by plain text stands alone",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\\ud83d\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"},
       "\xEF\xBF\xBDok"},
      {"a high surrogate at the end of the stream is not lost",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"end\\ud83d\"}}]}\n\n"}, "end\xEF\xBF\xBD"},
      {"a lone low surrogate and other escapes",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\\ude00 \\\"q\\\" \\u00e9\\n\"}}]}\n\n"},
       "\xEF\xBF\xBD \"q\" \xC3\xA9\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = parse_stream(row.pieces);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(joined_deltas(result.chunks), row.text);
  }
}

// Each event becomes one chunk. reasoning_content becomes thinking_delta and tool-call fragments
// pass through unchanged. raw is kept only on chunks that carry a finish reason or usage, and the
// usage-only event sums 7 + 3 = 10. [DONE] yields no chunk, which is why there are four.
TEST(ChatStreamParserTest, FillsTheChunkFields) {
  const Json fragment = cc::tool_call_fragment(0, "call_1", "get_weather", "{\"ci");
  const auto result = parse_stream({
      cc::event(cc::delta_event(Json::object({{"reasoning_content", "thinking"}, {"content", nullptr}}))),
      cc::event(cc::delta_event(Json::object({{"tool_calls", Json::array({fragment})}}))),
      cc::event(cc::delta_event(Json::object(), "tool_calls")),
      cc::event(cc::usage_event(Json::object({{"prompt_tokens", 7}, {"completion_tokens", 3}}))),
      "data: [DONE]\n\n",
  });
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.chunks.size(), 4u);

  EXPECT_EQ(result.chunks[0].thinking_delta, "thinking");
  EXPECT_EQ(result.chunks[0].delta, "");
  EXPECT_TRUE(result.chunks[0].raw.empty());
  EXPECT_FALSE(result.chunks[0].finish_reason);

  ASSERT_EQ(result.chunks[1].tool_calls.size(), 1u);
  EXPECT_EQ(result.chunks[1].tool_calls[0], fragment);
  EXPECT_TRUE(result.chunks[1].raw.empty());

  EXPECT_EQ(result.chunks[2].finish_reason, "tool_calls");
  EXPECT_EQ(result.chunks[2].raw["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_FALSE(result.chunks[2].usage);

  EXPECT_EQ(result.chunks[3].usage, (ModelUsage{7, 3, 10, std::nullopt}));
  EXPECT_EQ(result.chunks[3].raw["usage"]["prompt_tokens"], 7);
  EXPECT_FALSE(result.chunks[3].finish_reason);
}

// Every malformed shape throws the invalid-part message, including trailing text after a valid
// value and content that is not a string. An error event throws STREAM_ERROR plus the error's
// message or text, or STREAM_ERROR alone when it has none, with the secret shown as ***.
TEST(ChatStreamParserTest, FailsOnBadValuesAndErrorEvents) {
  const std::string text_event = cc::event(cc::delta_event(Json::object({{"content", "half an "}})));
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "data: {\"choices\": [\n", INVALID_PART},
      {"plain text", "data: hello\n", INVALID_PART},
      {"an array instead of an object", "data: [1, 2]\n", INVALID_PART},
      {"choices not a list", "data: {\"choices\": {}}\n", INVALID_PART},
      {"a choice that is not an object", "data: {\"choices\": [3]}\n", INVALID_PART},
      {"content that is not text", "data: {\"choices\": [{\"delta\": {\"content\": 5}}]}\n", INVALID_PART},
      {"trailing text after the value", "data: {\"choices\": []} extra\n", INVALID_PART},
      {"an error object with a message",
       "data: {\"error\": {\"message\": \"The server is overloaded\", \"type\": \"server_error\"}}\n",
       std::string(STREAM_ERROR) + ": The server is overloaded"},
      {"an error given as text", "data: {\"error\": \"upstream timed out\"}\n",
       std::string(STREAM_ERROR) + ": upstream timed out"},
      {"an error without a message", "data: {\"error\": {\"code\": 500}}\n", STREAM_ERROR},
      {"an error quoting the key",
       "data: {\"error\": {\"message\": \"Incorrect API key provided: " + std::string(SECRET) + "\"}}\n",
       std::string(STREAM_ERROR) + ": Incorrect API key provided: ***"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The text event before each bad line and [DONE] after it frame the line, so the checks below
    // prove that delivery stops exactly at the failure.
    const auto result = parse_stream({text_event, row.line, "data: [DONE]\n\n"}, SECRET);
    EXPECT_EQ(result.error, row.error);
    // What came before the failure was delivered; nothing after it.
    ASSERT_EQ(result.chunks.size(), 1u);
    EXPECT_EQ(result.chunks[0].delta, "half an ");
  }
}

// Members set to null count as absent, not as bad values or an error event, so a plain "ok" chunk
// with no usage results.
TEST(ChatStreamParserTest, NullErrorAndUsageMembersAreIgnored) {
  const auto result = parse_stream({"data: {\"error\": null, \"usage\": null, \"choices\": "
                                    "[{\"delta\": {\"content\": \"ok\", \"tool_calls\": null}}]}\n\n"});
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.chunks.size(), 1u);
  EXPECT_EQ(result.chunks[0].delta, "ok");
  EXPECT_FALSE(result.chunks[0].usage);
}

// total_tokens is used unless it is missing or 0, in which case the sum is taken (2 + 3 = 5).
// Nulls count as 0, and context_window is kept when present. Unlike the Ollama rule, an empty
// object still gives all-zero usage; only a non-object gives none.
TEST(ChatCompletionUsageTest, FollowsTheUsageRule) {
  struct Case {
    const char* name;
    Json usage;
    std::optional<ModelUsage> expected;
  };
  const Case cases[] = {
      {"no total: the sum", Json::parse(R"({"prompt_tokens": 10, "completion_tokens": 5})"),
       ModelUsage{10, 5, 15, std::nullopt}},
      {"a total of 0: the sum", Json::parse(R"({"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 0})"),
       ModelUsage{2, 3, 5, std::nullopt}},
      {"the server's total and context window",
       Json::parse(R"({"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 9, "context_window": 8192})"),
       ModelUsage{2, 3, 9, 8192}},
      {"nulls count as 0", Json::parse(R"({"prompt_tokens": null, "completion_tokens": 4, "context_window": null})"),
       ModelUsage{0, 4, 4, std::nullopt}},
      {"all zeros still give a usage", Json::object(), ModelUsage{0, 0, 0, std::nullopt}},
      {"not an object", Json(nullptr), std::nullopt},
      {"a list", Json::array({1, 2}), std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chat_completion_usage(row.usage), row.expected);
  }
}

// --- the custom cloud provider and DeepSeek ------------------------------

class CloudProviderTest : public ::testing::Test {
 protected:
  // Gives each test its own home directory, so the key variables and .env written here do not leak
  // between tests.
  testing::TempHome home_;
  FakeModelServer server_;
  // Built from server_.url(), which works only because server_ is declared above this member.
  std::string api_ = server_.url() + "/v1";
};

// Without ZORVIK_CLOUD_API_KEY, healthy is false, chat and stream fail with the not-configured
// message, and models is empty. Setting the key later makes the same object healthy. An empty base
// URL stays unhealthy even with the key set.
TEST_F(CloudProviderTest, WithoutAKeyItIsUnhealthyAndSendsNothing) {
  const OpenAICompatibleProvider provider(api_);
  EXPECT_FALSE(provider.healthy());
  EXPECT_EQ(error_of([&] { provider.chat("m", {Message::user("hi")}, {}); }), "المزود السحابي غير مهيأ");
  EXPECT_EQ(error_of([&] { stream_all(provider, "m"); }), "المزود السحابي غير مهيأ");
  EXPECT_TRUE(provider.models().empty());

  home_.set_env("ZORVIK_CLOUD_API_KEY", SECRET);
  EXPECT_TRUE(provider.healthy()) << "the key is read at every use";
  EXPECT_FALSE(OpenAICompatibleProvider("", 10).healthy());
  // No request at all proves each refusal happened before any network use.
  EXPECT_TRUE(server_.requests().empty());
}

// Whitespace-only values count as unset for both providers. DeepSeek's models names the missing
// variable in its message.
TEST_F(CloudProviderTest, ABlankKeyIsNoKey) {
  const OpenAICompatibleProvider cloud(api_);
  const DeepSeekProvider deepseek(10, api_);
  for (const char* blank : {"   ", "\t \n"}) {
    SCOPED_TRACE(json::dump(blank));
    home_.set_env("ZORVIK_CLOUD_API_KEY", blank);
    home_.set_env("ZORVIK_DEEPSEEK_API_KEY", blank);
    EXPECT_FALSE(cloud.healthy());
    EXPECT_FALSE(deepseek.healthy());
    EXPECT_EQ(error_of([&] { cloud.chat("m", {Message::user("hi")}, {}); }), "المزود السحابي غير مهيأ");
    EXPECT_EQ(error_of([&] { deepseek.models(); }),
              "مفتاح DeepSeek غير مهيأ في متغير البيئة ZORVIK_DEEPSEEK_API_KEY");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// load_settings reads .env: the base URL becomes a setting, but the key never appears in the
// settings JSON. A provider built from that setting is still healthy, so it finds the key on its
// own.
TEST_F(CloudProviderTest, AKeyFromDotEnvReachesTheProviderButNotTheSettings) {
  home_.write(".env", std::string("ZORVIK_CLOUD_API_KEY=") + SECRET + "\nZORVIK_CLOUD_BASE_URL=" + api_ + "\n");
  const Settings settings = load_settings();
  EXPECT_EQ(settings.models.cloud_base_url, api_);
  EXPECT_EQ(json::dump(settings.to_json()).find(SECRET), std::string::npos) << "what `zorvik config` prints";
  EXPECT_TRUE(OpenAICompatibleProvider(settings.models.cloud_base_url).healthy());
}

// A trailing "//" on the base URL still reaches /v1/chat/completions. A complete request holds
// model, messages, temperature 0.2, and tools only when given, with no stream key. Usage is 12 + 4
// = 16, an answer without usage leaves it unset, and raw keeps the whole body.
TEST_F(CloudProviderTest, CompleteRequestCarriesTheKeyAndBuildsTheReply) {
  home_.set_env("ZORVIK_CLOUD_API_KEY", SECRET);
  const OpenAICompatibleProvider provider(api_ + "//");
  const Json call = Json::parse(R"({"id":"call_1","type":"function",
      "function":{"name":"get_weather","arguments":"{\"city\":\"Dubai\"}"}})");
  server_.enqueue("/v1/chat/completions", cc::reply("", {call}, cc::usage(12, 4)));
  server_.enqueue("/v1/chat/completions", cc::reply("plain"));

  const ModelReply reply = provider.chat("gpt-x", {Message::user("weather?")}, {weather_tool()});
  EXPECT_EQ(reply.message.role, Role::Assistant);
  EXPECT_EQ(reply.message.content, "");
  ASSERT_TRUE(reply.message.tool_calls);
  EXPECT_EQ(*reply.message.tool_calls, std::vector<Json>{call});
  EXPECT_EQ(reply.model, "gpt-x");
  EXPECT_EQ(reply.provider, "cloud");
  EXPECT_EQ(reply.usage, (ModelUsage{12, 4, 16, std::nullopt}));
  EXPECT_EQ(reply.raw["id"], "chatcmpl-fake");

  const ModelReply plain = provider.chat("gpt-x", {Message::user("hi")}, {});
  EXPECT_EQ(plain.message.content, "plain");
  EXPECT_FALSE(plain.message.tool_calls);
  EXPECT_FALSE(plain.usage);

  const auto requests = server_.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  // The key is sent only as a Bearer Authorization header.
  EXPECT_EQ(requests[0].headers.at("Authorization"), std::string("Bearer ") + SECRET);
  EXPECT_EQ(keys_of(requests[0].json), (std::vector<std::string>{"model", "messages", "temperature", "tools"}));
  EXPECT_EQ(requests[0].json["tools"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(keys_of(requests[1].json), (std::vector<std::string>{"model", "messages", "temperature"}));
  EXPECT_EQ(requests[1].json["temperature"], 0.2);
}

// An HTTP refusal reports only its status and never the body, which here echoes the key. Bodies
// without choices, bodies that are not JSON, timeouts (0.5 s against a 1.5 s delay) and cut
// streams all give the bare fixed message. Only an in-stream error event adds its text, with the
// key masked.
TEST_F(CloudProviderTest, FailuresUseFixedMessagesAndNeverTheKey) {
  home_.set_env("ZORVIK_CLOUD_API_KEY", SECRET);
  const OpenAICompatibleProvider provider(api_, 0.5);
  const std::string echoed_key = std::string(R"({"error":{"message":"bad key )") + SECRET + R"("}})";
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool stream;
    std::string error;
  };
  ScriptedReply silent = ScriptedReply::body(200, "{}");
  silent.delay_before = 1500ms;
  ScriptedReply cut = cc::stream({"Hello ", "wor"});
  // Keeps the first two chunks and then cuts the connection, so the stream ends without its
  // closing events.
  cut.chunks.resize(2);
  cut.cut_after_chunks = true;
  const Case cases[] = {
      {"a refusal reports only its status", ScriptedReply::body(401, echoed_key), false,
       "رفض المزود السحابي الطلب (HTTP 401)"},
      {"a body without choices", ScriptedReply::body(200, R"({"id":"x"})"), false,
       "تعذر على المزود السحابي إكمال الطلب"},
      {"a body that is not JSON", ScriptedReply::body(200, "<html>"), false, "تعذر على المزود السحابي إكمال الطلب"},
      {"a server that never answers", silent, false, "تعذر على المزود السحابي إكمال الطلب"},
      {"a refused stream", ScriptedReply::body(500, echoed_key), true, std::string(STREAM_ERROR) + " (HTTP 500)"},
      {"a stream cut in the middle", cut, true, STREAM_ERROR},
      {"a stream that never answers", silent, true, STREAM_ERROR},
      {"an error event quoting the key",
       cc::raw_stream({cc::event(cc::delta_event(Json::object({{"content", "half"}}))),
                       "data: " + echoed_key + "\n\n"}),
       true, std::string(STREAM_ERROR) + ": bad key ***"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server_.enqueue("/v1/chat/completions", row.reply);
    const std::string error = error_of([&] {
      if (row.stream) {
        stream_all(provider, "m");
      } else {
        provider.chat("m", {Message::user("hi")}, {});
      }
    });
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(error.find(SECRET), std::string::npos);
  }
}

// Five chunks result: two text pieces, the tool fragment, the finish reason, then usage 5 + 2 = 7.
// A streaming request adds stream and stream_options with include_usage, placed before
// temperature.
TEST_F(CloudProviderTest, StreamsTextToolFragmentsAndUsage) {
  home_.set_env("ZORVIK_CLOUD_API_KEY", SECRET);
  const OpenAICompatibleProvider provider(api_);
  server_.enqueue("/v1/chat/completions",
                  cc::stream({"Hel", "lo"}, {cc::tool_call_fragment(0, "call_1", "get_weather", "{}")},
                             cc::usage(5, 2), "tool_calls"));
  const auto chunks = stream_all(provider, "m", {weather_tool()});
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(joined_deltas(chunks), "Hello");
  EXPECT_EQ(chunks[2].tool_calls.size(), 1u);
  EXPECT_EQ(chunks[3].finish_reason, "tool_calls");
  EXPECT_EQ(chunks[4].usage, (ModelUsage{5, 2, 7, std::nullopt}));

  const auto request = server_.requests_to("/v1/chat/completions").at(0);
  EXPECT_EQ(request.headers.at("Authorization"), std::string("Bearer ") + SECRET);
  EXPECT_EQ(keys_of(request.json),
            (std::vector<std::string>{"model", "messages", "stream", "stream_options", "temperature", "tools"}));
  EXPECT_EQ(request.json["stream_options"], Json::object({{"include_usage", true}}));
}

// The default constructor uses DEEPSEEK_BASE_URL. Each model name in the loop, the empty one
// included, is refused with one message in both chat and stream before any request. An accepted
// model posts to /chat/completions right under the base URL, with no /v1 added.
TEST_F(CloudProviderTest, DeepSeekChecksTheModelBeforeAnyRequest) {
  home_.set_env("ZORVIK_DEEPSEEK_API_KEY", SECRET);
  EXPECT_EQ(DeepSeekProvider::BASE_URL, DEEPSEEK_BASE_URL);
  EXPECT_EQ(DeepSeekProvider().base_url(), DEEPSEEK_BASE_URL);

  const DeepSeekProvider provider(30, server_.url());
  EXPECT_TRUE(provider.healthy());
  for (const std::string model : {"deepseek-chat", "deepseek-reasoner", "", "gpt-4o"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(error_of([&] { provider.chat(model, {Message::user("hi")}, {}); }), "نموذج DeepSeek غير مدعوم أو متوقف");
    EXPECT_EQ(error_of([&] { stream_all(provider, model); }), "نموذج DeepSeek غير مدعوم أو متوقف");
  }
  EXPECT_TRUE(server_.requests().empty());

  server_.enqueue("/chat/completions", cc::reply("hello"));
  const ModelReply reply = provider.chat("deepseek-v4-pro", {Message::user("hi")}, {});
  EXPECT_EQ(reply.provider, "deepseek");
  EXPECT_EQ(reply.model, "deepseek-v4-pro");
  EXPECT_EQ(server_.requests_to("/chat/completions").at(0).headers.at("Authorization"),
            std::string("Bearer ") + SECRET);
}

// models needs the key first. It then sends Bearer and Accept headers to /models and keeps the
// non-empty ids in order, skipping entries with an empty or missing id. A failing status gives a
// message with that status, while a non-JSON body and an unreachable server share one message.
TEST_F(CloudProviderTest, DeepSeekModelList) {
  const DeepSeekProvider provider(30, server_.url());
  EXPECT_FALSE(provider.healthy());
  EXPECT_EQ(error_of([&] { provider.models(); }),
            "مفتاح DeepSeek غير مهيأ في متغير البيئة ZORVIK_DEEPSEEK_API_KEY");
  EXPECT_TRUE(server_.requests().empty());

  home_.set_env("ZORVIK_DEEPSEEK_API_KEY", SECRET);
  server_.enqueue("/models", ScriptedReply::body(200, R"({"object":"list","data":[{"id":"deepseek-v4-flash"},
      {"id":""},{"object":"model"},{"id":"deepseek-v4-pro"}]})"));
  EXPECT_EQ(provider.models(), (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  const auto request = server_.requests_to("/models").at(0);
  EXPECT_EQ(request.headers.at("Authorization"), std::string("Bearer ") + SECRET);
  EXPECT_EQ(request.headers.at("Accept"), "application/json");

  server_.enqueue("/models", ScriptedReply::body(403, R"({"error":"forbidden"})"));
  EXPECT_EQ(error_of([&] { provider.models(); }), "فشل التحقق من DeepSeek (HTTP 403)");
  server_.enqueue("/models", ScriptedReply::body(200, "not json"));
  EXPECT_EQ(error_of([&] { provider.models(); }), "تعذر الاتصال بواجهة DeepSeek الرسمية");
  const DeepSeekProvider nobody(1, "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
  EXPECT_EQ(error_of([&] { nobody.models(); }), "تعذر الاتصال بواجهة DeepSeek الرسمية");
}

// --- llama.cpp and vLLM -----------------------------------------------------

class LocalServerTest : public ::testing::Test {
 protected:
  FakeModelServer server_;
};

// A trailing slash and a final /v1 are removed to find the root. /v1 is appended for the API and
// /health for the health check, and any other path prefix is kept.
TEST_F(LocalServerTest, PathsFollowTheBaseUrl) {
  struct Case {
    std::string base;
    std::string api_root;
    std::string health;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/health"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/health"},
      {"http://localhost:8000/v1", "http://localhost:8000/v1", "http://localhost:8000/health"},
      {"http://[::1]:9000/llama", "http://[::1]:9000/llama/v1", "http://[::1]:9000/llama/health"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.base);
    const LlamaCppProvider provider(row.base);
    EXPECT_TRUE(provider.is_loopback());
    EXPECT_EQ(provider.api_root(), row.api_root);
    EXPECT_EQ(provider.health_url(), row.health);
  }
}

// Local requests carry no Authorization header and always include stream false. tool_choice "auto"
// follows tools only when tools exist, and messages are sent as plain role and content objects.
// vLLM sends the same body and differs only in its provider name.
TEST_F(LocalServerTest, CompleteRequestGoesToTheApiRootWithoutAuthorisation) {
  const LlamaCppProvider provider(server_.url());
  server_.enqueue("/v1/chat/completions", cc::reply("local answer", {}, cc::usage(3, 2)));
  const ModelReply reply = provider.chat("qwen", {Message::system("be brief"), Message::user("hi")}, {weather_tool()});
  EXPECT_EQ(reply.message.content, "local answer");
  EXPECT_EQ(reply.provider, "llama_cpp");
  EXPECT_EQ(reply.usage, (ModelUsage{3, 2, 5, std::nullopt}));

  const auto request = server_.requests_to("/v1/chat/completions").at(0);
  EXPECT_FALSE(request.headers.contains("Authorization"));
  EXPECT_EQ(keys_of(request.json),
            (std::vector<std::string>{"model", "messages", "stream", "temperature", "tools", "tool_choice"}));
  EXPECT_EQ(request.json["stream"], false);
  EXPECT_EQ(request.json["tool_choice"], "auto");
  EXPECT_EQ(request.json["messages"][0], Json::object({{"role", "system"}, {"content", "be brief"}}));

  const VllmProvider vllm(server_.url() + "/v1");
  EXPECT_EQ(vllm.chat("m", {Message::user("hi")}, {}).provider, "vllm");
  EXPECT_EQ(keys_of(server_.requests_to("/v1/chat/completions").at(1).json),
            (std::vector<std::string>{"model", "messages", "stream", "temperature"}));
}

TEST_F(LocalServerTest, StreamBodyAndEchoedAnswer) {
  const LlamaCppProvider provider(server_.url());
  const auto chunks = stream_all(provider, "qwen", {weather_tool()});
  EXPECT_EQ(joined_deltas(chunks), "I heard: hi");
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().usage, (ModelUsage{10, 3, 13, std::nullopt}));
  const auto request = server_.requests_to("/v1/chat/completions").at(0);
  EXPECT_EQ(keys_of(request.json), (std::vector<std::string>{"model", "messages", "stream", "stream_options",
                                                             "temperature", "tools", "tool_choice"}));
}

TEST_F(LocalServerTest, FailuresShareOneMessage) {
  const LlamaCppProvider provider(server_.url(), 0.5);
  ScriptedReply silent = cc::stream({"late"});
  silent.delay_before = 1500ms;
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool stream;
    std::string error;
  };
  const Case cases[] = {
      {"a server error", ScriptedReply::body(500, R"({"error":"boom"})"), false, "تعذر على llama.cpp إكمال الطلب المحلي"},
      {"no choices", ScriptedReply::body(200, R"({"choices":[]})"), false, "تعذر على llama.cpp إكمال الطلب المحلي"},
      {"a choice without a message", ScriptedReply::body(200, R"({"choices":[{"text":"x"}]})"), false,
       "تعذر على llama.cpp إكمال الطلب المحلي"},
      {"a refused stream", ScriptedReply::body(503, "busy"), true, "تعذر على llama.cpp إكمال البث المحلي (HTTP 503)"},
      {"a silent stream", silent, true, "تعذر على llama.cpp إكمال البث المحلي"},
      {"an error event", cc::raw_stream({"data: {\"error\":{\"message\":\"context overflow\"}}\n\n"}), true,
       "تعذر على llama.cpp إكمال البث المحلي: context overflow"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server_.enqueue("/v1/chat/completions", row.reply);
    EXPECT_EQ(error_of([&] {
                if (row.stream) {
                  stream_all(provider, "m");
                } else {
                  provider.chat("m", {Message::user("hi")}, {});
                }
              }),
              row.error);
  }
}

// healthy checks /health first and falls back to /v1/models when that fails. A failure on both, or
// no server at all, gives false.
TEST_F(LocalServerTest, HealthProbesTheHealthPathThenTheModelList) {
  const LlamaCppProvider provider(server_.url() + "/v1");
  EXPECT_TRUE(provider.healthy());
  EXPECT_EQ(server_.requests().back().path, "/health");

  server_.enqueue("/health", ScriptedReply::body(404, "{}"));
  EXPECT_TRUE(provider.healthy());
  EXPECT_EQ(server_.requests().back().path, "/v1/models");

  server_.enqueue("/health", ScriptedReply::body(404, "{}"));
  server_.enqueue("/v1/models", ScriptedReply::body(500, "{}"));
  EXPECT_FALSE(provider.healthy());

  const LlamaCppProvider nobody("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
  EXPECT_FALSE(nobody.healthy());
}

// Empty ids are dropped and the order is kept. A failing status and a non-JSON body give the same
// fixed message.
TEST_F(LocalServerTest, ModelListGivesTheNonEmptyIds) {
  server_.set_models({"qwen3:8b", "", "llama3.2:3b"});
  const LlamaCppProvider provider(server_.url());
  EXPECT_EQ(provider.models(), (std::vector<std::string>{"qwen3:8b", "llama3.2:3b"}));
  server_.enqueue("/v1/models", ScriptedReply::body(500, "{}"));
  EXPECT_EQ(error_of([&] { provider.models(); }), "تعذر قراءة نماذج llama.cpp المحلية");
  server_.enqueue("/v1/models", ScriptedReply::body(200, "<html>"));
  EXPECT_EQ(error_of([&] { provider.models(); }), "تعذر قراءة نماذج llama.cpp المحلية");
}

TEST(LocalServerRefusalTest, AnAddressOutsideLoopbackIsNeverContacted) {
  // Documentation addresses: nothing answers there, and nothing is sent.
  for (const std::string base : {"http://192.0.2.10:8080/v1", "http://127.0.0.2:8080", "http://localhost.example:8000",
                                 "http://user@127.0.0.1:8080"}) {
    SCOPED_TRACE(base);
    // Each address is tried with both classes through a LlamaCppProvider pointer. chat and stream
    // refuse with one message, models with another, and healthy is false, all within a 0.2 s
    // timeout.
    for (const bool vllm : {false, true}) {
      const std::unique_ptr<LlamaCppProvider> provider =
          vllm ? std::make_unique<VllmProvider>(base, 0.2) : std::make_unique<LlamaCppProvider>(base, 0.2);
      EXPECT_FALSE(provider->is_loopback());
      EXPECT_FALSE(provider->healthy());
      EXPECT_EQ(error_of([&] { provider->chat("m", {Message::user("hi")}, {}); }),
                "رُفض عنوان llama.cpp غير المحلي لحماية الخصوصية");
      EXPECT_EQ(error_of([&] { stream_all(*provider, "m"); }), "رُفض عنوان llama.cpp غير المحلي لحماية الخصوصية");
      EXPECT_EQ(error_of([&] { provider->models(); }), "يجب أن يعمل llama.cpp على عنوان محلي loopback");
    }
  }
}

}  // namespace
}  // namespace zorvik
