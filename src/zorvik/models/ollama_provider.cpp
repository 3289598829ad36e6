/*
 * Drives a local Ollama server over HTTP: /api/chat for complete and streamed replies, /api/show
 * for per-model facts, /api/tags for the model list and /api/version as a health probe. The facts
 * used for each chat body come from model_facts, which works under facts_mutex_. It looks first in
 * learned_facts_, then in the catalog loaded on first use, and last makes one /api/show call whose
 * answer is then kept. The facts decide whether "think" and "tools" are sent and, through a
 * character-based token estimate, whether "num_ctx" is set. A 400 refusal that names a missing
 * capability is written back into learned_facts_, so the next request leaves that feature out.
 */
#include "zorvik/models/ollama_provider.hpp"

#include <algorithm>

#include "zorvik/models/model_catalog.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// The status probes' limits hold for each network operation and for the
// whole answer: a server that trickles its reply fails them in time.
constexpr double HEALTH_TIMEOUT = 3.0;
// Applied as connect, read and total limit of the /api/tags call, so a stalled list fails after
// ten seconds at most.
constexpr double MODELS_TIMEOUT = 10.0;
// Seconds waited before the single retry that chat and stream_chat allow; the wait is passed the
// stop token, and the retry only happens when sleep_for returns true.
constexpr double RETRY_DELAY = 0.6;
// Only the connect and read limits of /api/show, and never above the provider's own timeout_; no
// total limit is set for this call.
constexpr double SHOW_TIMEOUT = 10.0;
// Upper bound on a server's error detail once trimmed, so a long HTML or stack-trace body cannot
// flood the message shown to the user.
constexpr std::size_t DETAIL_LIMIT = 500;
// Rough ratio used by estimated_tokens; a low ratio makes the estimate large, so a long request
// tends to get a bigger context rather than a cut one.
constexpr long long CHARACTERS_PER_TOKEN = 3;

// The server's words when a model lacks what the request used.
constexpr std::string_view NO_THINKING = "does not support thinking";
// Matched as a substring of the error detail, so the model name or other words around it do not
// matter.
constexpr std::string_view NO_TOOLS = "does not support tools";

// Clauses that request_note appends. Each begins with the separator the header describes, so
// several can be chained in one note.
constexpr std::string_view NO_THINKING_NOTE = "؛ طُلب الرد دون تفكير لأن النموذج لا يدعمه";
constexpr std::string_view NO_TOOLS_NOTE = "؛ طُلب الرد دون أدوات لأن النموذج لا يدعمها";
// Followed by the chosen context size in decimal when the request is larger than the model's
// ceiling.
constexpr std::string_view CONTEXT_CUT_NOTE = "؛ الطلب أطول من سياق النموذج فحُدّد السياق بـ ";

// Only these gateway and server statuses earn a retry; 501 and every 4xx fail at once.
bool is_transient(long status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// A missing or non-numeric count reads as 0, which ollama_usage treats as "not reported".
long long count_of(const Json& response, const char* key) {
  const auto found = response.find(key);
  if (found == response.end() || !found->is_number()) return 0;
  return found->get<long long>();
}

// Any shape other than an object with a string member yields an empty string; callers never see an
// exception from a malformed line.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// Exact, case-sensitive match against the catalog's or server's capability names.
bool has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "llama3.2" and "llama3.2:latest" name the same model.
std::string without_latest_tag(const std::string& model) {
  constexpr std::string_view LATEST = ":latest";
  // For example "llama3.2:latest" becomes "llama3.2"; a name without that suffix comes back
  // unchanged.
  return model.ends_with(LATEST) ? model.substr(0, model.size() - LATEST.size()) : model;
}

// Builds the catalog map once, keyed by each descriptor's id; model_facts stores the result in
// catalog_facts_ on first use.
std::map<std::string, OllamaModelFacts> load_catalog_facts() {
  std::map<std::string, OllamaModelFacts> facts;
  try {
    const ModelCatalog catalog;
    for (const ModelDescriptor& model : catalog.models()) {
      // A later descriptor with the same id overwrites an earlier one.
      facts[model.id] = facts_from_capabilities(model.capabilities, model.context_length);
    }
  } catch (const std::exception&) {
    // Without a readable catalog every model is asked about or unknown.
  }
  // On a catalog failure the map is returned empty (or partly filled), and it is still stored, so
  // the catalog is not read again.
  return facts;
}

// The characters of JSON text as written: json::dump replaces bytes that are
// not UTF-8, so every byte but a continuation byte starts a character.
std::size_t characters_of_dump(const std::string& dumped) {
  // Counting only lead bytes gives characters, not bytes; an Arabic letter stored as two UTF-8
  // bytes counts once.
  return static_cast<std::size_t>(std::count_if(dumped.begin(), dumped.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

// Estimates tokens from the JSON each message and tool schema would be sent as. For example 12000
// characters give 12000 / 3 + 1 = 4001; the +1 keeps even an empty request above zero.
long long estimated_tokens(const std::vector<Message>& messages, const std::vector<ToolSpec>& tools) {
  std::size_t characters = 0;
  for (const auto& message : messages) characters += characters_of_dump(json::dump(message.provider_dict()));
  for (const auto& tool : tools) characters += characters_of_dump(json::dump(tool.ollama_schema()));
  return static_cast<long long>(characters) / CHARACTERS_PER_TOKEN + 1;
}

// The tokens a request needs: its estimate (tools only for a model that may
// take them) plus room for the answer.
long long needed_tokens(const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                        const OllamaModelFacts& facts) {
  // An empty tool list stands in when the model is known to lack tools, because chat_body then
  // leaves the schemas out of the body.
  const std::vector<ToolSpec> none;
  // Unknown tool support counts the tools, matching chat_body, which sends them in that case.
  return estimated_tokens(messages, facts.tools.value_or(true) ? tools : none) + OLLAMA_ANSWER_ROOM_TOKENS;
}

// Doubles from 1 until the value is reached; any value up to 1 gives 1, and 6049 gives 8192.
long long next_power_of_two(long long value) {
  long long power = 1;
  while (power < value) power *= 2;
  return power;
}

// Worked case: needed 6049 is above 4096, so the context becomes min(8192, ceiling). With an
// unknown length the ceiling is 131072 and 8192 is used. With a known length of 4096 the result is
// 4096, smaller than needed, which request_note reports.
std::optional<long long> context_for(long long needed, const OllamaModelFacts& facts) {
  // At or under Ollama's default no "num_ctx" is sent, leaving the server's own setting in place.
  if (needed <= OLLAMA_DEFAULT_CONTEXT_TOKENS) return std::nullopt;
  const long long ceiling = facts.context_length.value_or(OLLAMA_UNKNOWN_MODEL_CONTEXT_TOKENS);
  return std::min(next_power_of_two(needed), ceiling);
}

// Takes a reply line or body that carries Ollama's failure form
// {"error": "..."} as the failure it reports.
void throw_if_error_line(const Json& decoded, std::string_view prefix) {
  if (!decoded.is_object()) return;
  const auto error = decoded.find("error");
  if (error == decoded.end() || error->is_null()) return;
  // A non-string error such as an object is kept as its JSON text instead of being lost.
  std::string detail = error->is_string() ? error->get<std::string>() : json::dump(*error);
  detail = text::cut(text::trim(detail), DETAIL_LIMIT);
  // An empty or blank detail is replaced by a fixed text, so the message never ends at the prefix.
  if (detail.empty()) detail = "خطأ داخلي مؤقت في محرك النموذج";
  throw ProviderError(std::string(prefix) + detail);
}

// Every cancelled transfer ends in the same CancelledError text, whatever the transport reported.
[[noreturn]] void rethrow_cancelled(const http::TransportError& error) {
  throw CancelledError("the request to Ollama was cancelled");
}

// Turns one decoded stream line into a chunk. Content, thinking text and tool calls are read from
// "message" on every line; a line lacking them gives empty deltas.
ModelStreamChunk chunk_from_line(const Json& line) {
  ModelStreamChunk chunk;
  // The contains check comes before the subscript, so a line without "message" falls back to an
  // empty object.
  const Json message = line.is_object() && line.contains("message") ? line["message"] : Json::object();
  chunk.delta = text_of(message, "content");
  chunk.thinking_delta = text_of(message, "thinking");
  if (message.is_object()) {
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      // Each tool call is passed on as given; Ollama sends whole calls, so nothing is merged
      // across lines.
      for (const auto& call : *calls) chunk.tool_calls.push_back(call);
    }
  }
  // Only the final line, marked by "done", fills finish_reason, usage and raw; earlier chunks
  // leave them empty.
  if (line.is_object() && json::boolean_or(line, "done")) {
    const auto reason = line.find("done_reason");
    chunk.finish_reason = reason != line.end() && reason->is_string() ? std::optional(reason->get<std::string>())
                                                                        : std::nullopt;
    chunk.usage = ollama_usage(line);
    chunk.raw = line;
  }
  return chunk;
}

}  // namespace

// Trailing slashes are removed here so the endpoint paths can be appended with a single slash.
OllamaProvider::OllamaProvider(std::string_view base_url, double timeout_seconds)
    : base_url_(trim_trailing_slashes(base_url)), timeout_(timeout_seconds) {}

Json OllamaProvider::chat_body(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<ToolSpec>& tools, bool stream, const OllamaModelFacts& facts) {
  // Keys are inserted in the order the header promises.
  Json body = Json::object();
  body["model"] = model;
  Json list = Json::array();
  for (const auto& message : messages) list.push_back(message.provider_dict());
  body["messages"] = std::move(list);
  body["stream"] = stream;
  // "think" is sent when thinking is known to work or not known at all; only a known false leaves
  // it out.
  if (facts.thinking.value_or(true)) body["think"] = true;
  // A fixed low temperature is always sent; "num_ctx" joins the same options object only for a
  // long request.
  Json options = Json::object({{"temperature", 0.2}});
  // Uses the same estimate as request_note, so the size sent and the size reported agree.
  if (const auto context = context_size(messages, tools, facts)) options["num_ctx"] = *context;
  body["options"] = std::move(options);
  // Unknown tool support still sends the schemas; a refusal then teaches the provider through
  // throw_refusal.
  if (!tools.empty() && facts.tools.value_or(true)) {
    Json schemas = Json::array();
    for (const auto& tool : tools) schemas.push_back(tool.ollama_schema());
    body["tools"] = std::move(schemas);
  }
  return body;
}

// Static and free of I/O, so callers may size a request from facts they already hold.
std::optional<long long> OllamaProvider::context_size(const std::vector<Message>& messages,
                                                      const std::vector<ToolSpec>& tools,
                                                      const OllamaModelFacts& facts) {
  return context_for(needed_tokens(messages, tools, facts), facts);
}

// Thinking and tools always end up true or false, never unknown; a zero or negative context length
// stays unknown.
OllamaModelFacts facts_from_capabilities(const std::vector<std::string>& capabilities, long long context_length) {
  OllamaModelFacts facts;
  facts.thinking = has(capabilities, "thinking");
  facts.tools = has(capabilities, "tools");
  if (context_length > 0) facts.context_length = context_length;
  return facts;
}

// Without a "capabilities" array thinking and tools stay unknown. Without "model_info" the context
// length stays unknown too.
OllamaModelFacts facts_from_show(const Json& answer) {
  OllamaModelFacts facts;
  if (!answer.is_object()) return facts;
  if (const auto list = answer.find("capabilities"); list != answer.end() && list->is_array()) {
    std::vector<std::string> capabilities;
    for (const auto& entry : *list) {
      if (entry.is_string()) capabilities.push_back(entry.get<std::string>());
    }
    // The 0 leaves the context length unknown until model_info is read.
    facts = facts_from_capabilities(capabilities, 0);
  }
  const auto info = answer.find("model_info");
  if (info == answer.end() || !info->is_object()) return facts;
  // The key is built from the architecture name, for example "llama" gives "llama.context_length".
  const std::string architecture = json::string_or(*info, "general.architecture");
  const auto length = info->find(architecture + ".context_length");
  // An empty architecture, a non-integer or a non-positive length leaves context_length unset.
  if (!architecture.empty() && length != info->end() && length->is_number_integer() && length->get<long long>() > 0) {
    facts.context_length = length->get<long long>();
  }
  return facts;
}

// The three outcomes are told apart. A non-2xx status gives empty facts that model_facts stores,
// so the model is not asked again. A transport or other exception gives nullopt, and nothing is
// stored.
std::optional<OllamaModelFacts> OllamaProvider::server_facts(const std::string& model, std::stop_token stop) const {
  http::Request request = http::json_request("POST", base_url_ + "/api/show",
                                             json::dump(Json::object({{"model", model}})));
  request.connect_timeout = request.read_timeout = std::min(timeout_, SHOW_TIMEOUT);
  try {
    const http::Response response = http::send(request, stop);
    if (!response.ok()) return OllamaModelFacts{};
    // A body that is not JSON parses to null and yields empty facts.
    return facts_from_show(json::try_parse(response.body).value_or(Json(nullptr)));
  } catch (const std::exception&) {
    // Not answered: nothing is known, and the next request asks again.
    return std::nullopt;
  }
}

// Learned facts win over the catalog, so a capability the server refused overrides what the
// catalog claims.
OllamaModelFacts OllamaProvider::model_facts(const std::string& model, std::stop_token stop) const {
  {
    std::lock_guard lock(facts_mutex_);
    // The catalog is read lazily under the lock, at most once for the provider's life.
    if (!catalog_facts_) catalog_facts_ = load_catalog_facts();
    if (const auto known = learned_facts_.find(model); known != learned_facts_.end()) return known->second;
    // The exact name is tried first, then the name without ":latest".
    for (const std::string& name : {model, without_latest_tag(model)}) {
      if (const auto listed = catalog_facts_->find(name); listed != catalog_facts_->end()) return listed->second;
    }
  }
  // The server is asked outside the lock; two first requests for one model
  // may both ask, and both learn the same.
  const std::optional<OllamaModelFacts> answered = server_facts(model, stop);
  // An unanswered probe returns unknown facts without storing them, so a later request probes
  // again.
  if (!answered) return {};
  std::lock_guard lock(facts_mutex_);
  // try_emplace keeps an entry another thread or a refusal stored in the meantime, so the server's
  // answer never overwrites it.
  return learned_facts_.try_emplace(model, *answered).first->second;
}

// Called only from throw_refusal. It flips thinking or tools to false, starting a new entry from
// the catalog's exact-name facts so the other fields are not lost.
void OllamaProvider::learn_missing_capability(const std::string& model, std::string_view detail) const {
  std::lock_guard lock(facts_mutex_);
  auto [entry, added] = learned_facts_.try_emplace(model);
  // If the catalog was never loaded, the new entry starts fully unknown.
  if (added && catalog_facts_) {
    if (const auto listed = catalog_facts_->find(model); listed != catalog_facts_->end()) entry->second = listed->second;
  }
  OllamaModelFacts& facts = entry->second;
  // Both capabilities may be switched off by one detail text.
  if (detail.find(NO_THINKING) != std::string_view::npos) facts.thinking = false;
  if (detail.find(NO_TOOLS) != std::string_view::npos) facts.tools = false;
}

// May block on an /api/show round trip the first time a model is used.
Json OllamaProvider::body_for(const std::string& model, const std::vector<Message>& messages,
                              const std::vector<ToolSpec>& tools, bool stream, std::stop_token stop) const {
  return chat_body(model, messages, tools, stream, model_facts(model, stop));
}

std::string OllamaProvider::request_note(const std::string& model, const std::vector<Message>& messages,
                                         const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  // Asks for facts the same way body_for does, so the note describes the body that will actually
  // be sent.
  const OllamaModelFacts facts = model_facts(model, stop);
  std::string note;
  if (!facts.thinking.value_or(true)) note += NO_THINKING_NOTE;
  // The tools clause appears only when tools were offered and are known to be refused.
  if (!tools.empty() && !facts.tools.value_or(true)) note += NO_TOOLS_NOTE;
  const long long needed = needed_tokens(messages, tools, facts);
  const auto context = context_for(needed, facts);
  // The note is added only when the model's ceiling is below the estimate, as in the 4096 versus
  // 6049 case.
  if (context && *context < needed) note += std::string(CONTEXT_CUT_NOTE) + std::to_string(*context) + " رمزاً";
  return note;
}

bool OllamaProvider::healthy(std::stop_token stop) const {
  http::Request request;
  request.url = base_url_ + "/api/version";
  // All three limits are three seconds, so a probe cannot hang longer than that.
  request.connect_timeout = request.read_timeout = request.total_timeout = HEALTH_TIMEOUT;
  try {
    // Any status outside 2xx counts as unhealthy; any exception, cancellation included, returns
    // false.
    return http::send(request, stop).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> OllamaProvider::models(std::stop_token stop) const {
  http::Request request;
  request.url = base_url_ + "/api/tags";
  request.connect_timeout = request.read_timeout = request.total_timeout = MODELS_TIMEOUT;
  // Transport errors and failing statuses leave this method as the HTTP client's own exceptions.
  const http::Response response = http::send(request, stop);
  http::raise_for_status(response);
  // json::parse throws on a malformed body, unlike the try_parse used elsewhere in this file.
  const Json decoded = json::parse(response.body);
  std::vector<std::string> names;
  // A valid body of another shape gives an empty list rather than an error.
  if (!decoded.is_object() || !decoded.contains("models") || !decoded["models"].is_array()) return names;
  // An entry without a string "name" adds an empty string.
  for (const auto& entry : decoded["models"]) names.push_back(text_of(entry, "name"));
  return names;
}

ModelReply OllamaProvider::chat(const std::string& model, const std::vector<Message>& messages,
                                const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  // body_for runs before the request exists, so the /api/show probe happens once, not on each
  // retry.
  http::Request request = http::json_request("POST", base_url_ + "/api/chat",
                                             json::dump(body_for(model, messages, tools, false, stop)));
  // No total_timeout is set, so a long generation is limited only per network operation.
  request.connect_timeout = request.read_timeout = timeout_;
  request.max_body_bytes = MAX_REPLY_BODY_BYTES;

  http::Response response;
  // At most two attempts: the loop continues only when attempt is 1.
  for (int attempt = 1;; ++attempt) {
    try {
      response = http::send(request, stop);
    } catch (const http::TransportError& error) {
      // Cancellation and an oversize reply are never retried; other transport failures get one
      // retry after the pause.
      if (error.transport_kind() == http::TransportKind::Cancelled) rethrow_cancelled(error);
      if (error.transport_kind() == http::TransportKind::ResponseTooLarge) throw ProviderError(REPLY_TOO_LARGE_MESSAGE);
      if (attempt == 1 && time::sleep_for(RETRY_DELAY, stop)) continue;
      throw ProviderError("تعذر الاتصال بخدمة Ollama المحلية: " + std::string(error.kind_name()));
    }
    // A 500, 502, 503 or 504 on the first attempt gets the same single retry; a second failing
    // status falls through to throw_refusal.
    if (attempt == 1 && is_transient(response.status) && time::sleep_for(RETRY_DELAY, stop)) continue;
    break;
  }
  // Checked after the loop because a cancelled pause ends the loop without a retry.
  if (stop.stop_requested()) throw CancelledError("the request to Ollama was cancelled");
  if (!response.ok()) {
    throw_refusal(model, response, "تعذر على Ollama إكمال الطلب (HTTP ");
  }
  const auto decoded = json::try_parse(response.body);
  if (!decoded) throw ProviderError("أعاد Ollama استجابة غير صالحة");
  // Ollama may answer 200 with an {"error": ...} body; that is reported as a failure rather than
  // an empty reply.
  throw_if_error_line(*decoded, "تعذر على Ollama إكمال الطلب: ");

  // A reply without an object "message" becomes an empty assistant message, not an error.
  const Json message = decoded->is_object() && decoded->contains("message") && (*decoded)["message"].is_object()
                           ? (*decoded)["message"]
                           : Json::object();
  ModelReply reply;
  reply.message = Message::assistant(text_of(message, "content"));
  // An empty tool_calls array is left out, so an answer with no calls looks the same either way.
  if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array() && !calls->empty()) {
    reply.message.tool_calls = std::vector<Json>(calls->begin(), calls->end());
  }
  reply.model = model;
  reply.provider = "ollama";
  // raw is always an object, so callers can look up keys without checking the type.
  reply.raw = decoded->is_object() ? *decoded : Json::object();
  reply.usage = ollama_usage(reply.raw);
  return reply;
}

void OllamaProvider::stream_chat(const std::string& model, const std::vector<Message>& messages,
                                 const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                                 std::stop_token stop) const {
  http::Request request = http::json_request("POST", base_url_ + "/api/chat",
                                             json::dump(body_for(model, messages, tools, true, stop)));
  request.connect_timeout = request.read_timeout = timeout_;

  // Shared across both attempts, so a retry is refused once any chunk reached on_chunk.
  bool delivered = false;
  const http::LineHandler on_line = [&](std::string_view line) {
    // Blank keep-alive lines are ignored rather than treated as invalid JSON.
    if (text::trim(line).empty()) return;
    const auto decoded = json::try_parse(line);
    if (!decoded) throw ProviderError("أعاد Ollama جزء بث غير صالح");
    // A failure after the 200 status comes as a line of its own.
    throw_if_error_line(*decoded, "تعذر على Ollama إكمال البث: ");
    delivered = true;
    // Each non-blank line gives one chunk, including the final "done" line with its usage.
    on_chunk(chunk_from_line(*decoded));
  };

  for (int attempt = 1;; ++attempt) {
    http::Response response;
    // A new splitter for each attempt, so a half line from a failed transfer never joins the
    // retry's data.
    http::LineSplitter splitter(on_line);
    const http::DataHandler feed = [&splitter](std::string_view data) {
      splitter.feed(data);
      // A line that never ends would otherwise be held whole.
      if (splitter.pending_bytes() > MAX_STREAM_LINE_BYTES) throw ProviderError(REPLY_TOO_LARGE_MESSAGE);
    };
    try {
      response = http::send_streaming(request, feed, stop);
      // finish runs only for a 2xx response, so the last line of an error body is not passed on as
      // a chunk.
      if (response.ok()) splitter.finish();
    } catch (const http::TransportError& error) {
      if (error.transport_kind() == http::TransportKind::Cancelled) rethrow_cancelled(error);
      // Once pieces went out, a second attempt would repeat them: the
      // failure ends the stream instead.
      if (attempt == 1 && !delivered && time::sleep_for(RETRY_DELAY, stop)) continue;
      throw ProviderError("تعذر الاتصال ببث Ollama المحلي: " + std::string(error.kind_name()));
    }
    // Returns only after finish, so the final line, even without a newline, has already gone to
    // on_chunk.
    if (response.ok()) return;
    // Only one retry is made, and only on the first attempt.
    if (attempt == 1 && is_transient(response.status) && time::sleep_for(RETRY_DELAY, stop)) continue;
    if (stop.stop_requested()) throw CancelledError("the request to Ollama was cancelled");
    // Reached on a second failing status, or when the first one is not transient.
    throw_refusal(model, response, "تعذر على Ollama إكمال البث (HTTP ");
  }
}

void OllamaProvider::throw_refusal(const std::string& model, const http::Response& response,
                                   std::string_view prefix) const {
  // ollama_error_detail already trims, cuts and replaces an empty detail, so the message always
  // has text after the status.
  const std::string detail = ollama_error_detail(response.body);
  const std::string message = std::string(prefix) + std::to_string(response.status) + "): " + detail;
  const bool names_capability =
      detail.find(NO_THINKING) != std::string::npos || detail.find(NO_TOOLS) != std::string::npos;
  // For example a 400 whose body is {"error":"m does not support tools"} records tools=false for m
  // and throws MissingCapabilityError. The same text with status 500 is a plain ProviderError.
  if (response.status != 400 || !names_capability) throw ProviderError(message);
  learn_missing_capability(model, detail);
  throw MissingCapabilityError(message);
}

std::optional<ModelUsage> ollama_usage(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  // Zero or missing counts read as 0, so a line with neither count gives no usage.
  const long long prompt = count_of(response, "prompt_eval_count");
  const long long completion = count_of(response, "eval_count");
  if (prompt == 0 && completion == 0) return std::nullopt;
  // The total is computed, not read; Ollama reports no context window, so that field stays empty.
  return ModelUsage{prompt, completion, prompt + completion, std::nullopt};
}

std::string ollama_error_detail(std::string_view body) {
  std::string detail;
  if (const auto decoded = json::try_parse(body)) {
    // JSON that is not an object, or an object without a string "error", yields an empty detail
    // and so the fixed text.
    detail = decoded->is_object() ? text_of(*decoded, "error") : "";
  } else {
    // A body that is not JSON, such as plain text from a proxy, is kept as the detail.
    detail = std::string(body);
  }
  detail = text::cut(text::trim(detail), DETAIL_LIMIT);
  return detail.empty() ? "خطأ داخلي مؤقت في محرك النموذج" : detail;
}

}  // namespace zorvik
