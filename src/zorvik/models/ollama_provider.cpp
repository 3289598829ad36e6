#include "zorvik/models/ollama_provider.hpp"

#include "zorvik/platform/http.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

constexpr double HEALTH_TIMEOUT = 3.0;
constexpr double MODELS_TIMEOUT = 10.0;
constexpr double RETRY_DELAY = 0.6;
constexpr std::size_t DETAIL_LIMIT = 500;

bool is_transient(long status) { return status == 500 || status == 502 || status == 503 || status == 504; }

long long count_of(const Json& response, const char* key) {
  const auto found = response.find(key);
  if (found == response.end() || !found->is_number()) return 0;
  return found->get<long long>();
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

[[noreturn]] void rethrow_cancelled(const http::TransportError& error) {
  throw CancelledError("the request to Ollama was cancelled");
}

ModelStreamChunk chunk_from_line(const Json& line) {
  ModelStreamChunk chunk;
  const Json message = line.is_object() && line.contains("message") ? line["message"] : Json::object();
  chunk.delta = text_of(message, "content");
  chunk.thinking_delta = text_of(message, "thinking");
  if (message.is_object()) {
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const auto& call : *calls) chunk.tool_calls.push_back(call);
    }
  }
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

OllamaProvider::OllamaProvider(std::string_view base_url, double timeout_seconds)
    : base_url_(trim_trailing_slashes(base_url)), timeout_(timeout_seconds) {}

Json OllamaProvider::chat_body(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<ToolSpec>& tools, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  Json list = Json::array();
  for (const auto& message : messages) list.push_back(message.provider_dict());
  body["messages"] = std::move(list);
  body["stream"] = stream;
  body["think"] = true;
  body["options"] = Json::object({{"temperature", 0.2}});
  if (!tools.empty()) {
    Json schemas = Json::array();
    for (const auto& tool : tools) schemas.push_back(tool.ollama_schema());
    body["tools"] = std::move(schemas);
  }
  return body;
}

bool OllamaProvider::healthy(std::stop_token stop) const {
  http::Request request;
  request.url = base_url_ + "/api/version";
  request.connect_timeout = request.read_timeout = HEALTH_TIMEOUT;
  try {
    return http::send(request, stop).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> OllamaProvider::models(std::stop_token stop) const {
  http::Request request;
  request.url = base_url_ + "/api/tags";
  request.connect_timeout = request.read_timeout = MODELS_TIMEOUT;
  const http::Response response = http::send(request, stop);
  http::raise_for_status(response);
  const Json decoded = json::parse(response.body);
  std::vector<std::string> names;
  if (!decoded.is_object() || !decoded.contains("models") || !decoded["models"].is_array()) return names;
  for (const auto& entry : decoded["models"]) names.push_back(text_of(entry, "name"));
  return names;
}

ModelReply OllamaProvider::chat(const std::string& model, const std::vector<Message>& messages,
                                const std::vector<ToolSpec>& tools, std::stop_token stop) const {
  http::Request request = http::json_request("POST", base_url_ + "/api/chat",
                                             json::dump(chat_body(model, messages, tools, false)));
  request.connect_timeout = request.read_timeout = timeout_;

  http::Response response;
  for (int attempt = 1;; ++attempt) {
    try {
      response = http::send(request, stop);
    } catch (const http::TransportError& error) {
      if (error.transport_kind() == http::TransportKind::Cancelled) rethrow_cancelled(error);
      if (attempt == 1 && time::sleep_for(RETRY_DELAY, stop)) continue;
      throw ProviderError("تعذر الاتصال بخدمة Ollama المحلية: " + std::string(error.kind_name()));
    }
    if (attempt == 1 && is_transient(response.status) && time::sleep_for(RETRY_DELAY, stop)) continue;
    break;
  }
  if (stop.stop_requested()) throw CancelledError("the request to Ollama was cancelled");
  if (!response.ok()) {
    throw ProviderError("تعذر على Ollama إكمال الطلب (HTTP " + std::to_string(response.status) +
                        "): " + ollama_error_detail(response.body));
  }
  const auto decoded = json::try_parse(response.body);
  if (!decoded) throw ProviderError("أعاد Ollama استجابة غير صالحة");

  const Json message = decoded->is_object() && decoded->contains("message") && (*decoded)["message"].is_object()
                           ? (*decoded)["message"]
                           : Json::object();
  ModelReply reply;
  reply.message = Message::assistant(text_of(message, "content"));
  if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array() && !calls->empty()) {
    reply.message.tool_calls = std::vector<Json>(calls->begin(), calls->end());
  }
  reply.model = model;
  reply.provider = "ollama";
  reply.raw = decoded->is_object() ? *decoded : Json::object();
  reply.usage = ollama_usage(reply.raw);
  return reply;
}

void OllamaProvider::stream_chat(const std::string& model, const std::vector<Message>& messages,
                                 const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                                 std::stop_token stop) const {
  http::Request request = http::json_request("POST", base_url_ + "/api/chat",
                                             json::dump(chat_body(model, messages, tools, true)));
  request.connect_timeout = request.read_timeout = timeout_;

  bool delivered = false;
  const http::LineHandler on_line = [&](std::string_view line) {
    if (text::trim(line).empty()) return;
    const auto decoded = json::try_parse(line);
    if (!decoded) throw ProviderError("أعاد Ollama جزء بث غير صالح");
    delivered = true;
    on_chunk(chunk_from_line(*decoded));
  };

  for (int attempt = 1;; ++attempt) {
    http::Response response;
    try {
      response = http::send_lines(request, on_line, stop);
    } catch (const http::TransportError& error) {
      if (error.transport_kind() == http::TransportKind::Cancelled) rethrow_cancelled(error);
      // Once pieces went out, a second attempt would repeat them: the
      // failure ends the stream instead.
      if (attempt == 1 && !delivered && time::sleep_for(RETRY_DELAY, stop)) continue;
      throw ProviderError("تعذر الاتصال ببث Ollama المحلي: " + std::string(error.kind_name()));
    }
    if (response.ok()) return;
    if (attempt == 1 && is_transient(response.status) && time::sleep_for(RETRY_DELAY, stop)) continue;
    if (stop.stop_requested()) throw CancelledError("the request to Ollama was cancelled");
    throw ProviderError("تعذر على Ollama إكمال البث (HTTP " + std::to_string(response.status) +
                        "): " + ollama_error_detail(response.body));
  }
}

std::optional<ModelUsage> ollama_usage(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  const long long prompt = count_of(response, "prompt_eval_count");
  const long long completion = count_of(response, "eval_count");
  if (prompt == 0 && completion == 0) return std::nullopt;
  return ModelUsage{prompt, completion, prompt + completion, std::nullopt};
}

std::string ollama_error_detail(std::string_view body) {
  std::string detail;
  if (const auto decoded = json::try_parse(body)) {
    detail = decoded->is_object() ? text_of(*decoded, "error") : "";
  } else {
    detail = std::string(body);
  }
  detail = text::cut(text::trim(detail), DETAIL_LIMIT);
  return detail.empty() ? "خطأ داخلي مؤقت في محرك النموذج" : detail;
}

}  // namespace zorvik
