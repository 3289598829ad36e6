/*
 * Turns one model request into a ModelReply, streaming when the provider can. call_provider feeds
 * each stream chunk into three places: a text buffer, a ToolCallMerger that assembles tool calls
 * from fragments, and a DeltaBatcher. The batcher is used only when no tools are offered; its
 * batches are published as answer-delta events and appended to the caller's published string. A
 * stream that fails before any text arrives is retried once without streaming. The streamed reply
 * records the last usage and the last non-empty raw chunk.
 */
#include "zorvik/agent/model_call.hpp"

#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// The skeleton each new tool call starts from; fragments append to its id, name and arguments.
Json new_call() {
  return Json::object({{"id", ""},
                       {"type", "function"},
                       {"function", Json::object({{"name", ""}, {"arguments", ""}})}});
}

std::string non_empty_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// Example: argument pieces "{\"p\":" then "1}" join into the string "{\"p\":1}"; a whole object
// replaces what was stored, and a piece that is neither string nor object is appended as its JSON
// text.
void merge_arguments(Json& stored, const Json& arguments) {
  if (arguments.is_object()) {
    stored = arguments;
    return;
  }
  if (arguments.is_null()) return;
  const std::string piece = arguments.is_string() ? arguments.get<std::string>() : json::dump(arguments);
  if (piece.empty()) return;
  // An object stored by an earlier whole-object fragment is dropped before a text piece is
  // appended.
  if (!stored.is_string()) stored = "";
  stored.get_ref<std::string&>() += piece;
}

void merge_fragment(Json& call, const Json& fragment) {
  // Ids and names arrive in pieces and are concatenated, while a type replaces the stored one.
  if (const auto id = non_empty_text(fragment, "id"); !id.empty()) call["id"].get_ref<std::string&>() += id;
  if (const auto type = non_empty_text(fragment, "type"); !type.empty()) call["type"] = type;
  const auto function = fragment.find("function");
  if (function == fragment.end() || !function->is_object()) return;
  if (const auto name = non_empty_text(*function, "name"); !name.empty()) {
    call["function"]["name"].get_ref<std::string&>() += name;
  }
  if (const auto arguments = function->find("arguments"); arguments != function->end()) {
    merge_arguments(call["function"]["arguments"], *arguments);
  }
}

void publish_delta(EventBus& bus, const std::optional<std::string>& conversation_id, std::string text,
                   std::string* published) {
  if (published != nullptr) published->append(text);
  bus.publish(AgentEvent(EventType::AnswerDelta, Json::object({{"delta", std::move(text)}}), conversation_id));
}

}  // namespace

std::optional<std::string> DeltaBatcher::add(std::string_view piece, Clock::time_point now) {
  pending_.append(piece);
  pending_chars_ += text::length(piece);
  // An empty piece with nothing pending publishes nothing and leaves the timer alone.
  if (pending_.empty()) return std::nullopt;
  // A batch goes out once enough characters are pending or enough time has passed since the last
  // batch; the first call measures from construction.
  if (pending_chars_ < DELTA_BATCH_CHARS && now - last_publication_ < DELTA_BATCH_INTERVAL) return std::nullopt;
  last_publication_ = now;
  pending_chars_ = 0;
  return std::exchange(pending_, std::string());
}

// Flushes the remainder whatever its size or age, without moving the publication time.
std::optional<std::string> DeltaBatcher::finish() {
  if (pending_.empty()) return std::nullopt;
  pending_chars_ = 0;
  return std::exchange(pending_, std::string());
}

void ToolCallMerger::add(const std::vector<Json>& fragments) {
  for (std::size_t position = 0; position < fragments.size(); ++position) {
    const Json& fragment = fragments[position];
    if (!fragment.is_object()) continue;
    const auto index = fragment.find("index");
    // Without an integer index the fragment's position in this chunk's list is the key, so
    // unindexed fragments at the same position in successive chunks merge into one call.
    const long long key = index != fragment.end() && index->is_number_integer() ? index->get<long long>()
                                                                                : static_cast<long long>(position);
    auto [slot, inserted] = calls_.try_emplace(key);
    if (inserted) slot->second = new_call();
    merge_fragment(slot->second, fragment);
  }
}

std::vector<Json> ToolCallMerger::calls() const {
  std::vector<Json> calls;
  calls.reserve(calls_.size());
  for (const auto& [index, call] : calls_) {
    Json merged = call;
    // A call whose id never arrived is returned without an id field rather than with an empty one.
    if (merged["id"].get_ref<const std::string&>().empty()) merged.erase("id");
    calls.push_back(std::move(merged));
  }
  return calls;
}

ModelReply call_provider(const ModelProvider& provider, const std::string& model,
                         const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                         const std::optional<std::string>& conversation_id, EventBus& bus, std::stop_token stop,
                         std::string* published) {
  const ProviderCapabilities& capabilities = provider.capabilities();
  // Providers without streaming answer in one piece and publish nothing.
  if (!capabilities.streaming) return provider.chat(model, messages, tools, stop);

  // While tools are offered the text may only preface tool calls, so none
  // of it goes out live.
  const bool live = tools.empty();
  std::string text;
  ToolCallMerger merger;
  std::optional<ModelUsage> usage;
  Json final_raw = Json::object();
  DeltaBatcher batcher(DeltaBatcher::Clock::now());

  try {
    provider.stream_chat(
        model, messages, tools,
        [&](const ModelStreamChunk& chunk) {
          text += chunk.delta;
          merger.add(chunk.tool_calls);
          // Usage and raw keep the last chunk that carried them.
          if (chunk.usage) usage = chunk.usage;
          if (chunk.raw.is_object() && !chunk.raw.empty()) final_raw = chunk.raw;
          // Rounds that offer tools still collect text and tool fragments, only without
          // publishing.
          if (!live) return;
          if (auto batch = batcher.add(chunk.delta, DeltaBatcher::Clock::now())) {
            publish_delta(bus, conversation_id, std::move(*batch), published);
          }
        },
        stop);
  } catch (const MissingCapabilityError&) {
    // The same request without streaming would be refused the same way.
    throw;
  } catch (const ProviderError&) {
    // Text already went out (or was collected) once: asking again would
    // repeat it, so only a stream that failed before any text is replaced.
    if (!text.empty()) throw;
    // Tool fragments gathered before the failure are discarded along with the stream.
    return provider.chat(model, messages, tools, stop);
  }
  if (live) {
    // Flushing here makes the published deltas together equal the streamed text.
    if (auto rest = batcher.finish()) publish_delta(bus, conversation_id, std::move(*rest), published);
  }

  ModelReply reply;
  reply.message = Message::assistant(std::move(text));
  if (auto calls = merger.calls(); !calls.empty()) reply.message.tool_calls = std::move(calls);
  reply.model = model;
  reply.provider = std::string(capabilities.provider_id);
  // raw marks the reply as streamed and keeps the last non-empty raw chunk, or an empty object
  // when none came.
  reply.raw = Json::object({{"streamed", true}, {"final", std::move(final_raw)}});
  reply.usage = usage;
  return reply;
}

}  // namespace zorvik
