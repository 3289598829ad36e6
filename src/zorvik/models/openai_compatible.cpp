/*
 * Serves three providers that speak the OpenAI chat-completions form. The custom cloud and its
 * DeepSeek subclass read an API key from an environment variable on each call; llama.cpp and vLLM
 * serve only a loopback address and send no key. Each provider builds its body with build_body and
 * its request with chat_request. A complete reply then goes through complete_chat; a stream goes
 * through stream_chat_events, which feeds the body to ChatStreamParser. The parser buffers bytes
 * into lines, reads each "data:" event with a reused simdjson on-demand parser and sends one
 * ModelStreamChunk per event. An error event becomes a ProviderError with the key masked, and a
 * high surrogate that ends one event is held until the next.
 */
#include "zorvik/models/openai_compatible.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zorvik/platform/http.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

namespace ondemand = simdjson::ondemand;

// The local servers' status probes: limits for each network operation and
// for the whole answer.
constexpr double HEALTH_TIMEOUT = 3.0;
// Applied as connect, read and total limit of the llama.cpp model list.
constexpr double LOCAL_MODELS_TIMEOUT = 10.0;
// A cap: the DeepSeek list uses the smaller of this and the provider's timeout for connect and
// read only.
constexpr double DEEPSEEK_MODELS_TIMEOUT = 20.0;
// Bound on the server's message in a mid-stream error, applied after trimming.
constexpr std::size_t SERVER_MESSAGE_LIMIT = 500;
// The replacement character's UTF-8 bytes, appended wherever a surrogate cannot be paired.
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Read anew by api_key on every call; a value made only of spaces counts as no key.
constexpr const char* CLOUD_KEY_VARIABLE = "ZORVIK_CLOUD_API_KEY";
// Passed by DeepSeekProvider to the base constructor, so the two cloud providers use separate
// keys.
constexpr const char* DEEPSEEK_KEY_VARIABLE = "ZORVIK_DEEPSEEK_API_KEY";

// Raised by State::invalid for any event that is not a well-formed JSON object of the expected
// shapes.
constexpr const char* INVALID_PART = "أعاد المحرك جزء بث غير صالح";
constexpr const char* CLOUD_NOT_CONFIGURED = "المزود السحابي غير مهيأ";
constexpr const char* CLOUD_CHAT_FAILED = "تعذر على المزود السحابي إكمال الطلب";
constexpr const char* CLOUD_STREAM_FAILED = "تعذر على المزود السحابي إكمال البث";
// Raised before any network use when the model name is not in SUPPORTED_MODELS.
constexpr const char* DEEPSEEK_UNSUPPORTED = "نموذج DeepSeek غير مدعوم أو متوقف";
constexpr const char* DEEPSEEK_NO_KEY = "مفتاح DeepSeek غير مهيأ في متغير البيئة ZORVIK_DEEPSEEK_API_KEY";
constexpr const char* DEEPSEEK_UNREACHABLE = "تعذر الاتصال بواجهة DeepSeek الرسمية";
// Raised by chat and stream_chat when the configured URL is not loopback; no request is made.
constexpr const char* LOCAL_REFUSED = "رُفض عنوان llama.cpp غير المحلي لحماية الخصوصية";
constexpr const char* LOCAL_CHAT_FAILED = "تعذر على llama.cpp إكمال الطلب المحلي";
constexpr const char* LOCAL_STREAM_FAILED = "تعذر على llama.cpp إكمال البث المحلي";
constexpr const char* LOCAL_MODELS_REFUSED = "يجب أن يعمل llama.cpp على عنوان محلي loopback";
constexpr const char* LOCAL_MODELS_FAILED = "تعذر قراءة نماذج llama.cpp المحلية";

// Every cancellation in this file ends in this one CancelledError text.
[[noreturn]] void throw_cancelled() { throw CancelledError("the request to the model server was cancelled"); }

// For example 503 gives " (HTTP 503)", appended to a refusal or stream failure text.
std::string status_suffix(long status) { return " (HTTP " + std::to_string(status) + ")"; }

// --- request bodies -------------------------------------------------------

struct BodyForm {
  // Also decides "stream_options", so usage arrives as the stream's last event.
  bool stream = false;
  // Local servers are told "stream" either way and "tool_choice" with tools.
  bool local = false;
};

// Worked case: a cloud request that is not streamed carries no "stream" key, while a local one
// carries "stream": false. Any streamed request also asks for usage.
Json build_body(const std::string& model, const std::vector<Message>& messages,
                const std::vector<ToolSpec>& tools, BodyForm form) {
  Json body = Json::object();
  body["model"] = model;
  Json list = Json::array();
  for (const auto& message : messages) list.push_back(message.provider_dict());
  body["messages"] = std::move(list);
  if (form.stream || form.local) body["stream"] = form.stream;
  if (form.stream) body["stream_options"] = Json::object({{"include_usage", true}});
  // The same fixed low temperature as the Ollama body.
  body["temperature"] = 0.2;
  if (!tools.empty()) {
    Json schemas = Json::array();
    // The tool schema produced for Ollama is sent here too.
    for (const auto& tool : tools) schemas.push_back(tool.ollama_schema());
    body["tools"] = std::move(schemas);
    // Local servers are told "auto" explicitly; cloud bodies leave the choice to the server.
    if (form.local) body["tool_choice"] = "auto";
  }
  return body;
}

// An empty key sends no Authorization header, which is how the local providers call it.
http::Request chat_request(const std::string& url, const Json& body, double timeout,
                           const std::string& api_key) {
  http::Request request = http::json_request("POST", url, json::dump(body));
  request.connect_timeout = request.read_timeout = timeout;
  // Streams are read event by event; a complete reply is held whole.
  if (!body.value("stream", false)) request.max_body_bytes = MAX_REPLY_BODY_BYTES;
  if (!api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + api_key});
  return request;
}

// --- complete replies -----------------------------------------------------

// The reply built from a decoded response, or nothing when it has no first
// choice with a message.
std::optional<ModelReply> reply_from(const Json& decoded, const std::string& model, std::string_view provider) {
  // Each rejected shape returns nullopt, which complete_chat turns into its generic failure text.
  if (!decoded.is_object()) return std::nullopt;
  const auto choices = decoded.find("choices");
  if (choices == decoded.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  // Only the first choice is read; further choices are ignored.
  const Json& choice = choices->front();
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return std::nullopt;
  const Json& message = choice["message"];

  ModelReply reply;
  // Content comes from string_or, so a null content, as in a reply that is only tool calls, gives
  // text without an error.
  reply.message = Message::assistant(json::string_or(message, "content"));
  if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array() && !calls->empty()) {
    reply.message.tool_calls = std::vector<Json>(calls->begin(), calls->end());
  }
  reply.model = model;
  reply.provider = std::string(provider);
  reply.raw = decoded;
  // Without "usage" a null goes in, and chat_completion_usage returns nothing.
  reply.usage = chat_completion_usage(decoded.contains("usage") ? decoded["usage"] : Json(nullptr));
  return reply;
}

// Messages of one provider family for a complete request.
struct ChatFailures {
  // Prefix of the message for a status outside 2xx; empty: use `failed`.
  std::string_view refused;
  std::string_view failed;
};

// One attempt only, unlike the Ollama chat; transport failures other than cancellation and an
// oversize reply all become the family's failed text.
ModelReply complete_chat(const http::Request& request, const std::string& model, std::string_view provider,
                         ChatFailures failures, std::stop_token stop) {
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) throw_cancelled();
    if (error.transport_kind() == http::TransportKind::ResponseTooLarge) throw ProviderError(REPLY_TOO_LARGE_MESSAGE);
    throw ProviderError(std::string(failures.failed));
  }
  if (!response.ok()) {
    // The status is the only detail: a refusal's body may echo the request.
    if (!failures.refused.empty()) throw ProviderError(std::string(failures.refused) + status_suffix(response.status));
    throw ProviderError(std::string(failures.failed));
  }
  const auto decoded = json::try_parse(response.body);
  // Invalid JSON and valid JSON of the wrong shape both fail the same way.
  auto reply = decoded ? reply_from(*decoded, model, provider) : std::nullopt;
  if (!reply) throw ProviderError(std::string(failures.failed));
  return std::move(*reply);
}

// --- streams --------------------------------------------------------------

void stream_chat_events(const http::Request& request, const std::string& error_text, const std::string& secret,
                        const ChunkHandler& on_chunk, std::stop_token stop) {
  // The key given here is masked out of any server message the parser reports.
  ChatStreamParser parser(error_text, on_chunk, secret);
  // Every received piece goes straight to the parser, which may throw from inside the transfer to
  // abort it.
  const http::DataHandler feed = [&parser](std::string_view data) { parser.feed(data); };
  http::Response response;
  try {
    response = http::send_streaming(request, feed, stop);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) throw_cancelled();
    // The transport kind is not shown; only the stream's error text is raised.
    throw ProviderError(error_text);
  }
  // Only the status is reported; the body of a refused stream is not echoed.
  if (!response.ok()) throw ProviderError(error_text + status_suffix(response.status));
  // Runs only after a 2xx response, to read a final line lacking its newline and to release a held
  // surrogate.
  parser.finish();
}

// --- model lists ----------------------------------------------------------

std::vector<std::string> model_ids(const Json& decoded) {
  std::vector<std::string> ids;
  if (!decoded.is_object() || !decoded.contains("data") || !decoded["data"].is_array()) return ids;
  for (const auto& entry : decoded["data"]) {
    if (!entry.is_object() || !entry.contains("id")) continue;
    const Json& id = entry["id"];
    std::string text = id.is_string() ? id.get<std::string>() : id.is_null() ? "" : json::dump(id);
    if (!text.empty()) ids.push_back(std::move(text));
  }
  return ids;
}

std::string without_trailing_v1(const std::string& base_url) {
  if (base_url.ends_with("/v1")) return base_url.substr(0, base_url.size() - 3);
  return base_url;
}

// --- stream values --------------------------------------------------------


char32_t combine(int high, int low) {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

}  // namespace

// --- usage ------------------------------------------------------------------

std::optional<ModelUsage> chat_completion_usage(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  ModelUsage result;
  result.prompt_tokens = json::integer_or(usage, "prompt_tokens");
  result.completion_tokens = json::integer_or(usage, "completion_tokens");
  result.total_tokens = json::integer_or(usage, "total_tokens");
  // A reported total of 0 or an absent total is replaced by the sum, so prompt 10 and completion 5
  // give 15.
  if (result.total_tokens == 0) result.total_tokens = result.prompt_tokens + result.completion_tokens;
  if (const auto window = usage.find("context_window"); window != usage.end() && !window->is_null()) {
    // A non-integer window, such as a float or a string, is left unset instead of failing.
    if (window->is_number_integer() || window->is_number_unsigned()) result.context_window = window->get<long long>();
  }
  return result;
}

// --- the stream parser ------------------------------------------------------

// Keeps the simdjson parser, a padded copy of the current value and the
// chunk being filled, all reused from event to event so that reading one
// event allocates nothing in the common case.
struct ChatStreamParser::State {
  // Fixed text of the failure raised for this stream, with the server's message appended when it
  // gives one.
  std::string error_text;
  ChunkHandler on_chunk;
  // The API key to mask; empty for local servers, which turns masking off.
  std::string secret;

  // Bytes of a line whose newline has not arrived yet; feed keeps it within MAX_STREAM_LINE_BYTES.
  std::string partial_line;
  // simdjson needs SIMDJSON_PADDING readable bytes after the input, so each value is copied here
  // first.
  std::vector<char> padded;
  ondemand::parser parser;
  // One chunk object is reused and cleared for each event; on_chunk must copy anything it keeps.
  ModelStreamChunk chunk;

  // A high surrogate that ended the last text of its kind, waiting for the
  // low half at the start of the next one.
  int held_content_high = -1;
  // -1 means nothing is held; otherwise the UTF-16 unit waiting for its pair.
  int held_thinking_high = -1;

  // The current event has a usage object with members: it goes out whole
  // as the chunk's raw object.
  bool usage_non_empty = false;

  // Never returns, so callers can test a simdjson error and stop in one line.
  [[noreturn]] void invalid() const { throw ProviderError(INVALID_PART); }

  // Takes one server-sent-events line. Lines other than "data:" (event names, ids, comments) are
  // ignored, and the payload is trimmed of spaces and tabs.
  void read_line(std::string_view line) {
    // A CRLF line end leaves a carriage return after the split on newlines; it is dropped here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) return;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // An empty payload and the closing "[DONE]" marker give no chunk.
    if (line.empty() || line == "[DONE]") return;
    read_value(line);
  }

  // Parses one event, fills the reused chunk and hands it to on_chunk, so every valid event gives
  // exactly one call, even when its deltas are empty.
  void read_value(std::string_view value) {
    padded.resize(value.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), value.data(), value.size());
    // Cleared before parsing so nothing from the previous event leaks into this one.
    reset_chunk();

    ondemand::document document;
    // The length passed is the value's, while the capacity includes the padding.
    if (parser.iterate(padded.data(), value.size(), padded.size()).get(document)) invalid();
    ondemand::object root;
    if (document.get_object().get(root)) invalid();
    // Unknown members are skipped by the on-demand iterator; only choices, usage and error are
    // read.
    for (auto member : root) {
      ondemand::field field;
      if (std::move(member).get(field)) invalid();
      const ondemand::raw_json_string key = field.key();
      ondemand::value content = field.value();
      if (key == "choices") {
        read_choices(content);
      } else if (key == "usage") {
        read_usage(content);
      } else if (key == "error") {
        read_error(content);
      }
    }
    // Whatever follows the object makes the value invalid JSON.
    if (!document.current_location().error()) invalid();

    // raw is filled only for the finishing event or one with a non-empty usage, since re-parsing
    // costs an allocation.
    if (chunk.finish_reason || usage_non_empty) {
      auto whole = json::try_parse(value);
      if (!whole) invalid();
      chunk.raw = std::move(*whole);
    }
    on_chunk(chunk);
  }

  // Clearing keeps the strings' and vector's capacity, so the next event can reuse it.
  void reset_chunk() {
    chunk.delta.clear();
    chunk.thinking_delta.clear();
    chunk.tool_calls.clear();
    chunk.finish_reason.reset();
    chunk.usage.reset();
    // raw is reset only when it holds something, avoiding a new object on most events.
    if (!chunk.raw.empty()) chunk.raw = Json::object();
    // usage_non_empty is cleared with the chunk because it describes the current event only.
    usage_non_empty = false;
  }

  // A null choices list, as in a usage-only final event, reads as no choice.
  void read_choices(ondemand::value value) {
    if (is_null(value)) return;
    ondemand::array choices;
    if (value.get_array().get(choices)) invalid();
    bool first = true;
    // Every element is still visited, so a malformed later choice makes the event invalid even
    // though only the first is used.
    for (auto element : choices) {
      ondemand::value choice;
      if (std::move(element).get(choice)) invalid();
      if (first) read_choice(choice);
      first = false;
    }
  }

  // Reads delta and finish_reason from one choice; other members are skipped.
  void read_choice(ondemand::value value) {
    ondemand::object choice;
    if (value.get_object().get(choice)) invalid();
    for (auto member : choice) {
      ondemand::field field;
      if (std::move(member).get(field)) invalid();
      const ondemand::raw_json_string key = field.key();
      ondemand::value content = field.value();
      if (key == "delta") {
        read_delta(content);
      } else if (key == "finish_reason") {
        // A null finish_reason, as sent on every event but the last, leaves the chunk unfinished;
        // a non-string value is invalid.
        if (is_null(content)) continue;
        std::string_view reason;
        if (content.get_string().get(reason)) invalid();
        chunk.finish_reason = std::string(reason);
      }
    }
  }

  // A null delta is treated like an empty one.
  void read_delta(ondemand::value value) {
    if (is_null(value)) return;
    ondemand::object delta;
    if (value.get_object().get(delta)) invalid();
    for (auto member : delta) {
      ondemand::field field;
      if (std::move(member).get(field)) invalid();
      const ondemand::raw_json_string key = field.key();
      ondemand::value content = field.value();
      if (key == "content") {
        read_text(content, chunk.delta, held_content_high);
      } else if (key == "reasoning_content") {
        read_text(content, chunk.thinking_delta, held_thinking_high);
      } else if (key == "tool_calls") {
        read_tool_calls(content);
      }
    }
  }

  // Each call fragment is re-serialised and parsed into Json as sent; fragments are not merged
  // across events here.
  void read_tool_calls(ondemand::value value) {
    if (is_null(value)) return;
    ondemand::array calls;
    if (value.get_array().get(calls)) invalid();
    for (auto element : calls) {
      ondemand::value call;
      if (std::move(element).get(call)) invalid();
      std::string_view text;
      if (simdjson::to_json_string(call).get(text)) invalid();
      auto decoded = json::try_parse(text);
      if (!decoded) invalid();
      chunk.tool_calls.push_back(std::move(*decoded));
    }
  }

  // A non-object usage is consumed and ignored. An object becomes chunk.usage, and usage_non_empty
  // records whether it had members.
  void read_usage(ondemand::value value) {
    if (is_null(value)) return;
    ondemand::json_type type;
    if (value.type().get(type)) invalid();
    if (type != ondemand::json_type::object) {
      // The value is still read through, so a malformed non-object usage makes the event invalid.
      skip(value);
      return;
    }
    std::string_view text;
    if (simdjson::to_json_string(value).get(text)) invalid();
    auto decoded = json::try_parse(text);
    if (!decoded) invalid();
    chunk.usage = chat_completion_usage(*decoded);
    // An empty {} still sets chunk.usage, but without members it does not cause raw to be filled.
    usage_non_empty = !decoded->empty();
  }

  // A server that fails in the middle of a stream sends its error as an
  // event of its own; read as an empty delta, the reply would end as a
  // success with half an answer.
  void read_error(ondemand::value value) {
    // A null "error" is how some servers mark no error, so it is passed over.
    if (is_null(value)) return;
    std::string message;
    ondemand::json_type type;
    if (value.type().get(type)) invalid();
    // A string is taken as the message and an object gives its "message" member. Numbers, arrays
    // and booleans leave the message empty, so only the error text is raised.
    if (type == ondemand::json_type::string || type == ondemand::json_type::object) {
      std::string_view text;
      if (simdjson::to_json_string(value).get(text)) invalid();
      const auto decoded = json::try_parse(text);
      if (!decoded) invalid();
      message = decoded->is_string() ? decoded->get<std::string>() : json::string_or(*decoded, "message");
    }
    throw ProviderError(error_with(message));
  }

  // The stream's error text with the server's message, from which the key
  // is blanked out in case the server quotes it back.
  std::string error_with(std::string message) const {
    if (!secret.empty()) {
      // Searching resumes at the replaced spot, so every occurrence is masked.
      for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
        message.replace(at, secret.size(), "***");
      }
    }
    message = text::cut(text::trim(message), SERVER_MESSAGE_LIMIT);
    if (message.empty()) return error_text;
    return error_text + ": " + message;
  }

  // A value whose null check itself fails counts as not null, leaving the caller's type check to
  // report it.
  static bool is_null(ondemand::value& value) {
    bool null = false;
    return !value.is_null().get(null) && null;
  }

  // Serialising the value is what moves the on-demand iterator past it; the text itself is not
  // used.
  void skip(ondemand::value& value) {
    std::string_view ignored;
    if (simdjson::to_json_string(value).get(ignored)) invalid();
  }

  // Appends a text member (null: nothing). The fast path takes simdjson's
  // decoding; a string it refuses because of a lone surrogate escape is
  // decoded here, holding a trailing high surrogate for the next event.
  void read_text(ondemand::value value, std::string& out, int& held_high) {
    if (is_null(value)) return;
    // Taken before get_string, since the raw token is needed for the slow path if decoding fails.
    std::string_view raw = value.raw_json_token();
    std::string_view decoded;
    if (!value.get_string().get(decoded)) {
      // An empty string leaves a held surrogate in place, since it may still pair with the next
      // event.
      if (decoded.empty()) return;
      // Text that simdjson accepted cannot start with a lone low surrogate, so a held high
      // surrogate can never pair with it and goes out as the replacement character.
      release_held(out, held_high);
      out.append(decoded);
      return;
    }
    while (!raw.empty() && raw.back() != '"') raw.remove_suffix(1);
    if (raw.size() < 2 || raw.front() != '"') invalid();
    decode_escaped(raw.substr(1, raw.size() - 2), out, held_high);
  }

  // Writes the held unit as the replacement character and clears the hold; nothing is written when
  // nothing is held.
  static void release_held(std::string& out, int& held_high) {
    if (held_high < 0) return;
    out.append(REPLACEMENT_CHARACTER);
    held_high = -1;
  }

  // Decodes a string's escapes by hand. It is reached only for text simdjson refused, so lone
  // surrogates are expected here.
  void decode_escaped(std::string_view raw, std::string& out, int& held_high) {
    if (raw.empty()) return;
    if (held_high >= 0 && json::is_low_surrogate(json::unicode_escape_at(raw, 0))) {
      text::append_code_point(out, combine(held_high, json::unicode_escape_at(raw, 0)));
      held_high = -1;
      raw.remove_prefix(6);
    }
    // A held unit that did not pair goes out as the replacement character before anything of this
    // text.
    release_held(out, held_high);
    for (std::size_t pos = 0; pos < raw.size();) {
      if (raw[pos] != '\\') {
        // Runs of plain bytes are copied in one append up to the next backslash.
        const auto next = raw.find('\\', pos);
        const auto end = next == std::string_view::npos ? raw.size() : next;
        out.append(raw.substr(pos, end - pos));
        pos = end;
        continue;
      }
      // A backslash as the last byte has no escape letter and makes the event invalid.
      if (pos + 1 >= raw.size()) invalid();
      const char escape = raw[pos + 1];
      if (escape != 'u') {
        out.push_back(simple_escape(escape));
        pos += 2;
        continue;
      }
      const int unit = json::unicode_escape_at(raw, pos);
      if (unit < 0) invalid();
      pos += 6;
      if (json::is_high_surrogate(unit) && json::is_low_surrogate(json::unicode_escape_at(raw, pos))) {
        text::append_code_point(out, combine(unit, json::unicode_escape_at(raw, pos)));
        pos += 6;
      } else if (json::is_high_surrogate(unit) && pos == raw.size()) {
        held_high = unit;
      } else if (json::is_high_surrogate(unit) || json::is_low_surrogate(unit)) {
        out.append(REPLACEMENT_CHARACTER);
      } else {
        text::append_code_point(out, static_cast<char32_t>(unit));
      }
    }
  }

  // Maps the eight single-letter JSON escapes; any other letter makes the event invalid.
  char simple_escape(char escape) const {
    switch (escape) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: invalid();
    }
  }

  // A surrogate still held when the stream ends stands alone: it goes out
  // as a replacement character rather than being dropped.
  void release_at_end() {
    if (held_content_high < 0 && held_thinking_high < 0) return;
    reset_chunk();
    release_held(chunk.delta, held_content_high);
    release_held(chunk.thinking_delta, held_thinking_high);
    on_chunk(chunk);
  }
};

// The state is allocated once per parser, so the reused buffers live for the whole stream.
ChatStreamParser::ChatStreamParser(std::string error_text, ChunkHandler on_chunk, std::string secret)
    : state_(std::make_unique<State>()) {
  state_->error_text = std::move(error_text);
  state_->on_chunk = std::move(on_chunk);
  state_->secret = std::move(secret);
}

// Defined here, where State is complete, as std::unique_ptr needs to delete it.
ChatStreamParser::~ChatStreamParser() = default;

// Splits incoming bytes on newlines, which may fall anywhere within a piece. For example "data:
// {\"a\"" is buffered, and a following ":1}\n" completes the line, which is then read.
void ChatStreamParser::feed(std::string_view data) {
  auto& state = *state_;
  while (!data.empty()) {
    const auto* found = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    // No newline in what remains: the rest is buffered, after the size limit is checked.
    if (found == nullptr) {
      // An event that never ends would otherwise be held whole.
      if (state.partial_line.size() + data.size() > MAX_STREAM_LINE_BYTES) throw ProviderError(REPLY_TOO_LARGE_MESSAGE);
      state.partial_line.append(data);
      return;
    }
    const std::size_t end = static_cast<std::size_t>(found - data.data());
    // With nothing buffered, the line is read straight from the incoming piece without copying.
    if (state.partial_line.empty()) {
      state.read_line(data.substr(0, end));
    } else {
      state.partial_line.append(data.substr(0, end));
      const std::string line = std::move(state.partial_line);
      // Clearing after the move puts the buffer in a known empty state, since a moved-from string
      // is only guaranteed to be valid.
      state.partial_line.clear();
      state.read_line(line);
    }
    // Skips the line and its newline, so several events in one piece are read in order.
    data.remove_prefix(end + 1);
  }
}

// Call once after the last feed: it reads a final line that lacked its newline, then releases any
// held surrogate.
void ChatStreamParser::finish() {
  auto& state = *state_;
  if (!state.partial_line.empty()) {
    const std::string line = std::move(state.partial_line);
    state.partial_line.clear();
    state.read_line(line);
  }
  state.release_at_end();
}

// --- custom cloud -------------------------------------------------------------

OpenAICompatibleProvider::OpenAICompatibleProvider(std::string_view base_url, double timeout_seconds)
    : OpenAICompatibleProvider(base_url, timeout_seconds, CLOUD_KEY_VARIABLE) {}

// The variable's name is stored, not its value, so the key is read when each request is made.
OpenAICompatibleProvider::OpenAICompatibleProvider(std::string_view base_url, double timeout_seconds,
                                                   const char* key_variable)
    : base_url_(trim_trailing_slashes(base_url)), timeout_(timeout_seconds), key_variable_(key_variable) {}

// The environment is read on every call, so a key set or removed later takes effect without
// rebuilding the provider.
std::string OpenAICompatibleProvider::api_key() const {
  // A key of spaces (a line left blank in .env) is no key.
  const char* value = std::getenv(key_variable_);
  return value == nullptr ? std::string() : text::trim(value);
}

// Makes no network request: only a base URL and a non-blank key are required.
bool OpenAICompatibleProvider::healthy(std::stop_token) const {
  return !base_url_.empty() && !api_key().empty();
}

// The custom cloud offers no model list, whatever the server has.
std::vector<std::string> OpenAICompatibleProvider::models(std::stop_token) const { return {}; }

// Static, so the body can be built without a provider or a key.
Json OpenAICompatibleProvider::chat_body(const std::string& model, const std::vector<Message>& messages,
                                         const std::vector<ToolSpec>& tools, bool stream) {
  return build_body(model, messages, tools, BodyForm{.stream = stream, .local = false});
}

ModelReply OpenAICompatibleProvider::chat(const std::string& model, const std::vector<Message>& messages,
                                          const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  const std::string key = api_key();
  // Checked before the body is built, so a missing key fails without any network use.
  if (base_url_.empty() || key.empty()) throw ProviderError(CLOUD_NOT_CONFIGURED);
  const auto request = chat_request(base_url_ + "/chat/completions", chat_body(model, messages, tools, false),
                                    timeout_, key);
  // The provider id comes from capabilities(), which may be overridden, so a subclass such as
  // DeepSeek reports its own id.
  return complete_chat(request, model, capabilities().provider_id,
                       ChatFailures{.refused = "رفض المزود السحابي الطلب", .failed = CLOUD_CHAT_FAILED}, stop);
}

void OpenAICompatibleProvider::stream_chat(const std::string& model, const std::vector<Message>& messages,
                                           const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                                           std::stop_token stop) const {
  const std::string key = api_key();
  if (base_url_.empty() || key.empty()) throw ProviderError(CLOUD_NOT_CONFIGURED);
  const auto request = chat_request(base_url_ + "/chat/completions", chat_body(model, messages, tools, true),
                                    timeout_, key);
  // The key doubles as the secret to mask, in case the server quotes it back in an error event.
  stream_chat_events(request, CLOUD_STREAM_FAILED, key, on_chunk, stop);
}

// --- DeepSeek -----------------------------------------------------------------

DeepSeekProvider::DeepSeekProvider(double timeout_seconds) : DeepSeekProvider(timeout_seconds, BASE_URL) {}

DeepSeekProvider::DeepSeekProvider(double timeout_seconds, std::string_view base_url)
    : OpenAICompatibleProvider(base_url, timeout_seconds, DEEPSEEK_KEY_VARIABLE) {}

// Exact, case-sensitive lookup in the fixed list.
bool DeepSeekProvider::is_supported_model(std::string_view model) {
  return std::find(SUPPORTED_MODELS.begin(), SUPPORTED_MODELS.end(), model) != SUPPORTED_MODELS.end();
}

// Lists DeepSeek's models over the network; a missing key fails before any request.
std::vector<std::string> DeepSeekProvider::models(std::stop_token stop) const {
  const std::string key = api_key();
  if (key.empty()) throw ProviderError(DEEPSEEK_NO_KEY);
  http::Request request;
  request.url = base_url() + "/models";
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.headers.push_back({"Accept", "application/json"});
  // No total limit is set; connect and read are capped at twenty seconds or the provider's
  // timeout, whichever is smaller.
  request.connect_timeout = request.read_timeout = std::min(timeout(), DEEPSEEK_MODELS_TIMEOUT);
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) throw_cancelled();
    throw ProviderError(DEEPSEEK_UNREACHABLE);
  }
  // Only the status is shown for a refused list.
  if (!response.ok()) throw ProviderError("فشل التحقق من DeepSeek" + status_suffix(response.status));
  const auto decoded = json::try_parse(response.body);
  if (!decoded) throw ProviderError(DEEPSEEK_UNREACHABLE);
  // The ids as listed, without filtering by SUPPORTED_MODELS.
  return model_ids(*decoded);
}

ModelReply DeepSeekProvider::chat(const std::string& model, const std::vector<Message>& messages,
                                  const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  // The model is checked before the key or the network, so an unsupported name fails first.
  if (!is_supported_model(model)) throw ProviderError(DEEPSEEK_UNSUPPORTED);
  return OpenAICompatibleProvider::chat(model, messages, tools, stop);
}

void DeepSeekProvider::stream_chat(const std::string& model, const std::vector<Message>& messages,
                                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                                   std::stop_token stop) const {
  if (!is_supported_model(model)) throw ProviderError(DEEPSEEK_UNSUPPORTED);
  OpenAICompatibleProvider::stream_chat(model, messages, tools, on_chunk, stop);
}

// --- llama.cpp and vLLM -------------------------------------------------------

LlamaCppProvider::LlamaCppProvider(std::string_view base_url, double timeout_seconds)
    : base_url_(trim_trailing_slashes(base_url)), timeout_(timeout_seconds), loopback_(is_loopback_url(base_url_)) {}

std::string LlamaCppProvider::api_root() const {
  return base_url_.ends_with("/v1") ? base_url_ : base_url_ + "/v1";
}

std::string LlamaCppProvider::health_url() const { return without_trailing_v1(base_url_) + "/health"; }

Json LlamaCppProvider::chat_body(const std::string& model, const std::vector<Message>& messages,
                                 const std::vector<ToolSpec>& tools, bool stream) {
  return build_body(model, messages, tools, BodyForm{.stream = stream, .local = true});
}

// Returns false without a request for a URL that is not loopback. It tries /health first and falls
// back to /v1/models for servers that lack it.
bool LlamaCppProvider::healthy(std::stop_token stop) const {
  if (!loopback_) return false;
  http::Request request;
  // The same three-second limits apply to each of the two probes.
  request.connect_timeout = request.read_timeout = request.total_timeout = HEALTH_TIMEOUT;
  try {
    request.url = health_url();
    // A failing /health status leads to the second probe; an exception from either probe returns
    // false.
    if (http::send(request, stop).ok()) return true;
    request.url = api_root() + "/models";
    return http::send(request, stop).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> LlamaCppProvider::models(std::stop_token stop) const {
  // The refusal is raised before any request, as with chat.
  if (!loopback_) throw ProviderError(LOCAL_MODELS_REFUSED);
  http::Request request;
  request.url = api_root() + "/models";
  request.connect_timeout = request.read_timeout = request.total_timeout = LOCAL_MODELS_TIMEOUT;
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) throw_cancelled();
    throw ProviderError(LOCAL_MODELS_FAILED);
  }
  // A failing status and an invalid body both give the same failure text.
  const auto decoded = response.ok() ? json::try_parse(response.body) : std::nullopt;
  if (!decoded) throw ProviderError(LOCAL_MODELS_FAILED);
  return model_ids(*decoded);
}

ModelReply LlamaCppProvider::chat(const std::string& model, const std::vector<Message>& messages,
                                  const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  if (!loopback_) throw ProviderError(LOCAL_REFUSED);
  // No key is sent to a local server.
  const auto request = chat_request(api_root() + "/chat/completions", chat_body(model, messages, tools, false),
                                    timeout_, "");
  // An empty refused prefix makes complete_chat report only the failed text, even for a status
  // outside 2xx.
  return complete_chat(request, model, capabilities().provider_id, ChatFailures{.refused = "", .failed = LOCAL_CHAT_FAILED},
                       stop);
}

void LlamaCppProvider::stream_chat(const std::string& model, const std::vector<Message>& messages,
                                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                                   std::stop_token stop) const {
  if (!loopback_) throw ProviderError(LOCAL_REFUSED);
  const auto request = chat_request(api_root() + "/chat/completions", chat_body(model, messages, tools, true),
                                    timeout_, "");
  // An empty secret turns masking off for local error messages.
  stream_chat_events(request, LOCAL_STREAM_FAILED, "", on_chunk, stop);
}

}  // namespace zorvik
