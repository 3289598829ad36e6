/*
 * Tests the streaming side of model calls. DeltaBatcher groups streamed text into published
 * deltas, by length in characters or by time since the last publish. ToolCallMerger joins streamed
 * tool-call fragments by index. call_provider is run against a fake chat-completions server. It
 * streams when the provider can and publishes AnswerDelta events only when no tools are offered.
 * It falls back to one complete request when a stream fails before any text, and it fails without
 * retrying once text has gone out.
 */
#include "zorvik/agent/model_call.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_model_server.hpp"
#include "zorvik/models/openai_compatible.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace cc = testing::chat_completions;
using testing::FakeModelServer;
using testing::ScriptedReply;
using Clock = DeltaBatcher::Clock;

// --- batching ------------------------------------------------------------------

TEST(DeltaBatcherTest, PublishesByLengthOrByTimeWhenAPieceArrives) {
  const std::string thirty(30, 'a');
  const std::string arabic_forty = [] {
    std::string text;
    // Each repetition is one two-byte UTF-8 character.
    for (int i = 0; i < 40; ++i) text += "\xD8\xB3";  // 40 characters, 80 bytes
    return text;
  }();
  struct Step {
    std::chrono::milliseconds at;
    std::string piece;
    std::optional<std::string> published;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> rest;
  };
  // Each step says what add must return at that time offset; `rest` is what finish returns
  // afterwards.
  const Case cases[] = {
      {"30-character pieces in quick succession go out 90 at a time",
       {{0ms, thirty, {}}, {10ms, thirty, {}}, {20ms, thirty, thirty + thirty + thirty},
        {30ms, thirty, {}}, {40ms, thirty, {}}, {50ms, thirty, thirty + thirty + thirty},
        {60ms, thirty, {}}},
       thirty},
      {"after a pause the next piece publishes what is pending, itself included",
       {{0ms, "ab", {}}, {50ms, "cd", {}}, {200ms, "ef", "abcdef"}, {210ms, "gh", {}}, {330ms, "", "gh"}},
       std::nullopt},
      {"the time counts from the start of the call",
       {{130ms, "late", "late"}}, std::nullopt},
      {"characters, not bytes, are counted",
       {{0ms, arabic_forty, {}}, {1ms, arabic_forty.substr(0, 78), {}}, {2ms, "\xD8\xB3", arabic_forty + arabic_forty}},
       std::nullopt},
      {"nothing pending publishes nothing, however long the pause", {{500ms, "", {}}}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    DeltaBatcher batcher(start);
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.at.count());
      EXPECT_EQ(batcher.add(step.piece, start + step.at), step.published);
    }
    // finish hands back what is still pending, and a second finish has nothing left.
    EXPECT_EQ(batcher.finish(), row.rest);
    EXPECT_EQ(batcher.finish(), std::nullopt);
  }
}

// --- tool-call fragments -------------------------------------------------------

Json call(const std::string& id, const std::string& name, const Json& arguments, const std::string& type = "function") {
  Json merged = Json::object();
  if (!id.empty()) merged["id"] = id;
  merged["type"] = type;
  merged["function"] = Json::object({{"name", name}, {"arguments", arguments}});
  return merged;
}

TEST(ToolCallMergerTest, MergesFragmentsByIndex) {
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> chunks;
    std::vector<Json> expected;
  };
  const Case cases[] = {
      {"two fragments of index 0 give one call with the whole arguments",
       {{Json::parse(R"({"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}})")},
        {Json::parse(R"({"index":0,"function":{"arguments":"\"Dubai\"}"}})")}},
       {call("call_1", "get_weather", "{\"city\":\"Dubai\"}")}},
      {"a fragment without an index takes its position in the chunk",
       {{Json::parse(R"({"index":0,"id":"a","function":{"name":"one"}})"),
         Json::parse(R"({"id":"b","function":{"name":"two","arguments":"{}"}})")}},
       {call("a", "one", ""), call("b", "two", "{}")}},
      {"calls come out in ascending index order",
       {{Json::parse(R"({"index":2,"id":"c","function":{"name":"late"}})")},
        {Json::parse(R"({"index":0,"id":"a","function":{"name":"early"}})")}},
       {call("a", "early", ""), call("c", "late", "")}},
      {"a call that never received an id has none",
       {{Json::parse(R"({"function":{"name":"list_drives","arguments":{}}})")}},
       {call("", "list_drives", Json::object())}},
      {"ids and names are joined, a type replaces the stored one",
       {{Json::parse(R"({"index":0,"id":"call_","type":"custom","function":{"name":"get_"}})")},
        {Json::parse(R"({"index":0,"id":"9","type":"","function":{"name":"weather"}})")}},
       {call("call_9", "get_weather", "", "custom")}},
      {"argument objects replace, text after an object starts afresh",
       {{Json::parse(R"({"index":0,"function":{"name":"f","arguments":{"a":1}}})")},
        {Json::parse(R"({"index":0,"function":{"arguments":{"b":2}}})")},
        {Json::parse(R"({"index":1,"function":{"name":"g","arguments":{"a":1}}})")},
        {Json::parse(R"({"index":1,"function":{"arguments":"{\"c\":3}"}})")}},
       {call("", "f", Json::object({{"b", 2}})), call("", "g", "{\"c\":3}")}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ToolCallMerger merger;
    for (const auto& chunk : row.chunks) merger.add(chunk);
    EXPECT_EQ(merger.calls(), row.expected);
  }
}

// --- the provider call against a real server --------------------------------

// A provider that cannot stream: the llama.cpp provider with its streaming
// flag cleared. Its stream_chat must never be used.
class CompleteOnlyProvider final : public ModelProvider {
 public:
  explicit CompleteOnlyProvider(std::string url) : inner_(url) {}
  const ProviderCapabilities& capabilities() const override { return CAPABILITIES; }
  bool healthy(std::stop_token stop) const override { return inner_.healthy(stop); }
  std::vector<std::string> models(std::stop_token stop) const override { return inner_.models(stop); }
  ModelReply chat(const std::string& model, const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                  std::stop_token stop) const override {
    return inner_.chat(model, messages, tools, stop);
  }
  void stream_chat(const std::string&, const std::vector<Message>&, const std::vector<ToolSpec>&, const ChunkHandler&,
                   std::stop_token) const override {
    // Reaching this means call_provider ignored the capabilities and tried to stream.
    ADD_FAILURE() << "stream_chat called on a provider without streaming";
  }

 private:
  // Fields left out take their defaults, so streaming stays off.
  static constexpr ProviderCapabilities CAPABILITIES{.provider_id = "llama_cpp", .label_ar = "test", .local = true};
  LlamaCppProvider inner_;
};

class ModelCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the text and conversation id of each AnswerDelta, in publish order.
    bus_.subscribe([this](const AgentEvent& event) {
      if (event.type != EventType::AnswerDelta) return;
      deltas_.push_back(json::string_or(event.payload, "delta"));
      conversation_ids_.push_back(event.conversation_id.value_or("(none)"));
    });
  }

  // Every call asks model `qwen` on behalf of conversation `conv-1`.
  ModelReply ask(const ModelProvider& provider, const std::vector<ToolSpec>& tools = {}) {
    return call_provider(provider, "qwen", {Message::user("hello there")}, tools, std::string("conv-1"), bus_);
  }

  std::string published() const {
    std::string text;
    for (const auto& delta : deltas_) text += delta;
    return text;
  }

  // The `stream` flag of each chat-completions request, in the order the server received them.
  std::vector<bool> stream_flags() const {
    std::vector<bool> flags;
    for (const auto& request : server_.requests_to("/v1/chat/completions")) {
      flags.push_back(json::boolean_or(request.json, "stream"));
    }
    return flags;
  }

  static ToolSpec tool() { return ToolSpec("list_drives", "Lists the drives", Json::object({{"type", "object"}})); }

  FakeModelServer server_;
  LlamaCppProvider provider_{server_.url()};
  EventBus bus_;
  std::vector<std::string> deltas_;
  std::vector<std::string> conversation_ids_;
};

TEST_F(ModelCallTest, StreamedTextIsPublishedAndTheReplyMatchesACompleteOne) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 12; ++i) pieces.push_back("piece " + std::to_string(i) + " of the answer; ");
  // Each piece is about 23 characters, so 12 pieces need several 80-character batches.
  server_.enqueue("/v1/chat/completions", cc::stream(pieces, {}, cc::usage(9, 12)));

  const ModelReply reply = ask(provider_);
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  EXPECT_EQ(reply.message.content, whole);
  EXPECT_EQ(reply.message.role, Role::Assistant);
  EXPECT_FALSE(reply.message.tool_calls);
  EXPECT_EQ(reply.provider, "llama_cpp");
  EXPECT_EQ(reply.model, "qwen");
  // Prompt 9 and completion 12 tokens give a total of 21.
  EXPECT_EQ(reply.usage, (ModelUsage{9, 12, 21, std::nullopt}));
  EXPECT_EQ(reply.raw["streamed"], true);
  // The raw reply marks the streaming and keeps the last non-empty stream object as `final`.
  EXPECT_EQ(reply.raw["final"]["usage"]["completion_tokens"], 12) << "the last non-empty raw object";

  EXPECT_EQ(published(), whole);
  EXPECT_GE(deltas_.size(), 2u) << "about 25 characters a piece: batches, not one delta per piece";
  EXPECT_LT(deltas_.size(), pieces.size());
  for (const auto& id : conversation_ids_) EXPECT_EQ(id, "conv-1");
}

TEST_F(ModelCallTest, WithToolsOfferedNothingIsPublishedAndFragmentsMerge) {
  server_.enqueue("/v1/chat/completions",
                  cc::stream({"Let me look."},
                             {cc::tool_call_fragment(0, "call_7", "list_drives", "{\"det"),
                              cc::tool_call_fragment(0, "", "", "ail\":true}")},
                             nullptr, "tool_calls"));
  const ModelReply reply = ask(provider_, {tool()});
  // With tools offered, streamed text is held back rather than published.
  EXPECT_TRUE(deltas_.empty());
  EXPECT_EQ(reply.message.content, "Let me look.");
  ASSERT_TRUE(reply.message.tool_calls);
  EXPECT_EQ(*reply.message.tool_calls,
            std::vector<Json>{Json::parse(R"({"id":"call_7","type":"function",
                "function":{"name":"list_drives","arguments":"{\"detail\":true}"}})")});
  EXPECT_EQ(reply.raw["final"]["choices"][0]["finish_reason"], "tool_calls");
  // The stream carried no usage object, so the reply has none.
  EXPECT_FALSE(reply.usage);
}

TEST_F(ModelCallTest, AStreamFailingBeforeTextFallsBackToACompleteRequest) {
  const std::vector<std::pair<const char*, ScriptedReply>> failures = {
      {"a refused stream", ScriptedReply::body(500, "{}")},
      {"an error event before any text",
       cc::raw_stream({cc::event(cc::delta_event(Json::object({{"reasoning_content", "hmm"}}))),
                       cc::event(cc::delta_event(Json::object(
                           {{"tool_calls", Json::array({cc::tool_call_fragment(0, "c", "f", "")})}}))),
                       "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"})},
      {"a malformed event", cc::raw_stream({"data: {oops\n\n"})},
  };
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    server_.enqueue("/v1/chat/completions", failure);
    server_.enqueue("/v1/chat/completions", cc::reply("complete answer"));
    const auto before = server_.requests().size();
    const ModelReply reply = ask(provider_);
    EXPECT_EQ(reply.message.content, "complete answer");
    EXPECT_EQ(reply.raw["id"], "chatcmpl-fake") << "the complete request's own reply";
    const auto flags = stream_flags();
    // Each failure costs exactly two requests, one streamed and one not.
    ASSERT_EQ(flags.size(), before + 2);
    EXPECT_TRUE(flags[before]);
    EXPECT_FALSE(flags[before + 1]);
  }
  // Nothing was published in any case, so a fallback cannot repeat text.
  EXPECT_TRUE(deltas_.empty());
}

TEST_F(ModelCallTest, AStreamFailingAfterTextFailsTheAttempt) {
  ScriptedReply cut = cc::stream({"Some text that already went out. "});
  // Only the first chunk is sent before the connection is cut.
  cut.chunks.resize(1);
  cut.cut_after_chunks = true;
  const std::vector<std::pair<const char*, ScriptedReply>> failures = {
      {"an error event after text",
       cc::raw_stream({cc::event(cc::delta_event(Json::object({{"content", "Half an "}}))),
                       "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"})},
      {"a connection cut after text", cut},
  };
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    server_.enqueue("/v1/chat/completions", failure);
    const auto before = server_.requests().size();
    EXPECT_THROW(ask(provider_), ProviderError);
    // Text had already been published, so the attempt fails rather than repeating it.
    EXPECT_EQ(server_.requests().size(), before + 1) << "no second request";
  }
}

TEST_F(ModelCallTest, CancellingEndsTheStreamWithoutAFallback) {
  // The first piece is long enough to be published at once; the subscriber
  // then cancels while the server waits before its next piece. Without the
  // cancel the stream would end normally and return a reply.
  ScriptedReply slow = cc::stream({std::string(90, 'x'), "second ", "third"});
  slow.delay_between = 1000ms;
  server_.enqueue("/v1/chat/completions", slow);
  std::stop_source stop;
  // Cancels on the first published event, during the one-second pause before the next piece.
  bus_.subscribe([&stop](const AgentEvent&) { stop.request_stop(); });
  EXPECT_THROW(call_provider(provider_, "qwen", {Message::user("hi")}, {}, std::nullopt, bus_, stop.get_token()),
               CancelledError);
  EXPECT_EQ(deltas_, std::vector<std::string>{std::string(90, 'x')});
  EXPECT_EQ(server_.requests().size(), 1u) << "no complete request after a cancel";
}

TEST_F(ModelCallTest, AProviderWithoutStreamingGetsOneCompleteRequest) {
  const CompleteOnlyProvider provider(server_.url());
  const ModelReply reply = ask(provider);
  // The fake server answers a complete request by echoing the user's text.
  EXPECT_EQ(reply.message.content, "I heard: hello there");
  EXPECT_EQ(stream_flags(), std::vector<bool>{false});
  EXPECT_TRUE(deltas_.empty());
  EXPECT_FALSE(reply.raw.contains("streamed"));
}

TEST_F(ModelCallTest, AStreamedVllmReplyNamesVllm) {
  const VllmProvider vllm(server_.url());
  const ModelReply reply = ask(vllm);
  EXPECT_EQ(reply.provider, "vllm");
  EXPECT_EQ(reply.message.content, "I heard: hello there");
  EXPECT_EQ(published(), "I heard: hello there");
  // vLLM streams, and the published deltas add up to the whole answer.
  EXPECT_EQ(stream_flags(), std::vector<bool>{true});
}

}  // namespace
}  // namespace zorvik
