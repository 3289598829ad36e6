#include "fakes/fake_model_server.hpp"

#include <memory>
#include <thread>

namespace zorvik::testing {
namespace {

Json final_line(const std::string& content, int prompt_eval_count, int eval_count) {
  Json line = Json::object();
  line["model"] = "fake";
  line["created_at"] = "2026-01-01T00:00:00Z";
  line["message"] = Json::object({{"role", "assistant"}, {"content", content}});
  line["done"] = true;
  line["done_reason"] = "stop";
  if (prompt_eval_count != 0 || eval_count != 0) {
    line["prompt_eval_count"] = prompt_eval_count;
    line["eval_count"] = eval_count;
  }
  return line;
}

// The echo answer cut into words, as a model would stream it.
std::vector<std::string> words_of(const std::string& answer) {
  std::vector<std::string> pieces;
  std::string word;
  for (char c : answer) {
    word.push_back(c);
    if (c == ' ') pieces.push_back(std::move(word)), word.clear();
  }
  if (!word.empty()) pieces.push_back(word);
  return pieces;
}

std::string last_user_text(const Json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if (json::string_or(*it, "role") == "user") return json::string_or(*it, "content");
  }
  return "";
}

}  // namespace

ScriptedReply ScriptedReply::body(int status, std::string text, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.chunks.push_back(std::move(text));
  return reply;
}

namespace ollama {

ScriptedReply chat(const std::string& content, const std::vector<Json>& tool_calls, int prompt_eval_count,
                   int eval_count) {
  Json line = final_line(content, prompt_eval_count, eval_count);
  if (!tool_calls.empty()) line["message"]["tool_calls"] = tool_calls;
  return ScriptedReply::body(200, json::dump(line));
}

ScriptedReply stream(const std::vector<std::string>& pieces, const std::vector<Json>& tool_calls,
                     int prompt_eval_count, int eval_count) {
  ScriptedReply reply;
  reply.content_type = "application/x-ndjson";
  for (const auto& piece : pieces) {
    Json line = Json::object();
    line["model"] = "fake";
    line["message"] = Json::object({{"role", "assistant"}, {"content", piece}});
    line["done"] = false;
    reply.chunks.push_back(json::dump(line) + "\n");
  }
  if (!tool_calls.empty()) {
    Json line = Json::object();
    line["model"] = "fake";
    line["message"] = Json::object({{"role", "assistant"}, {"content", ""}, {"tool_calls", tool_calls}});
    line["done"] = false;
    reply.chunks.push_back(json::dump(line) + "\n");
  }
  reply.chunks.push_back(json::dump(final_line("", prompt_eval_count, eval_count)) + "\n");
  return reply;
}

Json tool_call(const std::string& name, const Json& arguments) {
  return Json::object({{"function", Json::object({{"name", name}, {"arguments", arguments}})}});
}

}  // namespace ollama

namespace chat_completions {

ScriptedReply reply(const std::string& content, const std::vector<Json>& tool_calls, const Json& usage) {
  Json message = Json::object({{"role", "assistant"}, {"content", content}});
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  Json body = Json::object();
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["created"] = 1767225600;
  body["model"] = "fake";
  body["choices"] = Json::array({Json::object({{"index", 0},
                                                {"message", std::move(message)},
                                                {"finish_reason", tool_calls.empty() ? "stop" : "tool_calls"}})});
  if (!usage.is_null()) body["usage"] = usage;
  return ScriptedReply::body(200, json::dump(body));
}

std::string event(const Json& value) { return "data: " + json::dump(value) + "\n\n"; }

Json delta_event(const Json& delta, const Json& finish_reason) {
  Json value = Json::object();
  value["id"] = "chatcmpl-fake";
  value["object"] = "chat.completion.chunk";
  value["created"] = 1767225600;
  value["model"] = "fake";
  value["choices"] =
      Json::array({Json::object({{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}})});
  return value;
}

Json usage_event(const Json& usage) {
  Json value = Json::object();
  value["id"] = "chatcmpl-fake";
  value["object"] = "chat.completion.chunk";
  value["created"] = 1767225600;
  value["model"] = "fake";
  value["choices"] = Json::array();
  value["usage"] = usage;
  return value;
}

Json usage(int prompt_tokens, int completion_tokens) {
  return Json::object({{"prompt_tokens", prompt_tokens},
                       {"completion_tokens", completion_tokens},
                       {"total_tokens", prompt_tokens + completion_tokens}});
}

Json tool_call_fragment(int index, const std::string& id, const std::string& name,
                        const std::string& arguments_piece) {
  Json fragment = Json::object({{"index", index}});
  if (!id.empty()) fragment["id"] = id, fragment["type"] = "function";
  Json function = Json::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = arguments_piece;
  fragment["function"] = std::move(function);
  return fragment;
}

ScriptedReply stream(const std::vector<std::string>& pieces, const std::vector<Json>& tool_call_fragments,
                     const Json& usage, const std::string& finish_reason) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  bool first = true;
  for (const auto& piece : pieces) {
    Json delta = Json::object({{"content", piece}});
    if (first) delta = Json::object({{"role", "assistant"}, {"content", piece}});
    first = false;
    reply.chunks.push_back(event(delta_event(delta)));
  }
  for (const auto& fragment : tool_call_fragments) {
    reply.chunks.push_back(event(delta_event(Json::object({{"tool_calls", Json::array({fragment})}}))));
  }
  reply.chunks.push_back(event(delta_event(Json::object(), finish_reason)));
  if (!usage.is_null()) reply.chunks.push_back(event(usage_event(usage)));
  reply.chunks.push_back("data: [DONE]\n\n");
  return reply;
}

ScriptedReply raw_stream(std::vector<std::string> pieces) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.chunks = std::move(pieces);
  return reply;
}

}  // namespace chat_completions

void play(const ScriptedReply& reply, httplib::Response& response) {
  if (reply.delay_before.count() > 0) std::this_thread::sleep_for(reply.delay_before);
  response.status = reply.status;
  auto shared = std::make_shared<ScriptedReply>(reply);
  response.set_chunked_content_provider(reply.content_type, [shared](size_t, httplib::DataSink& sink) {
    for (std::size_t i = 0; i < shared->chunks.size(); ++i) {
      if (i > 0 && shared->delay_between.count() > 0) std::this_thread::sleep_for(shared->delay_between);
      const auto& chunk = shared->chunks[i];
      if (!sink.write(chunk.data(), chunk.size()) || !sink.is_writable()) {
        if (shared->on_client_gone) shared->on_client_gone();
        return false;
      }
    }
    if (shared->cut_after_chunks) return false;
    sink.done();
    return true;
  });
}

FakeModelServer::FakeModelServer(int port) {
  loopback_.server().new_task_queue = [] { return new httplib::ThreadPool(FAKE_SERVER_THREADS); };
  install_routes();
  loopback_.start(port);
}

FakeModelServer::~FakeModelServer() { loopback_.stop(); }

void FakeModelServer::enqueue(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

void FakeModelServer::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  answer_delay_ = delay;
}

std::chrono::milliseconds FakeModelServer::answer_delay() const {
  std::lock_guard lock(mutex_);
  return answer_delay_;
}

bool FakeModelServer::delay_or_fail(const httplib::Request& request, httplib::Response& response,
                                    bool chat_completions) {
  const std::chrono::milliseconds delay = answer_delay();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  const Json body = json::try_parse(request.body).value_or(Json(nullptr));
  if (last_user_text(body).find(FAIL_MARKER) == std::string::npos) return false;
  const std::string message = "scripted failure (#fail)";
  const Json error = chat_completions ? Json::object({{"error", {{"message", message}, {"type", "server_error"}}}})
                                      : Json::object({{"error", message}});
  play(ScriptedReply::body(500, json::dump(error)), response);
  return true;
}

void FakeModelServer::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

std::vector<CapturedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CapturedRequest> FakeModelServer::requests_to(const std::string& path) const {
  std::vector<CapturedRequest> matching;
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeModelServer::capture(const httplib::Request& request) {
  CapturedRequest captured;
  captured.method = request.method;
  captured.path = request.path;
  captured.body = request.body;
  captured.json = json::try_parse(request.body).value_or(Json(nullptr));
  for (const auto& [name, value] : request.headers) captured.headers[name] = value;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(captured));
  }
  arrived_.notify_all();
}

void FakeModelServer::respond_with(const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[path] = std::move(responder);
}

bool FakeModelServer::play_queued(const httplib::Request& request, httplib::Response& response) {
  std::optional<ScriptedReply> reply;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    auto found = queued_.find(request.path);
    if (found != queued_.end() && !found->second.empty()) {
      reply = std::move(found->second.front());
      found->second.pop_front();
    } else if (auto answering = responders_.find(request.path); answering != responders_.end()) {
      responder = answering->second;
    }
  }
  if (!reply && responder) reply = responder(json::try_parse(request.body).value_or(Json(nullptr)));
  if (!reply) return false;
  play(*reply, response);
  return true;
}

void FakeModelServer::answer_chat(const httplib::Request& request, httplib::Response& response) {
  const Json body = json::try_parse(request.body).value_or(Json(nullptr));
  if (!body.is_object() || !body.contains("model")) {
    play(ScriptedReply::body(400, R"({"error":"model is required"})"), response);
    return;
  }
  const std::string answer = "I heard: " + last_user_text(body);
  if (json::boolean_or(body, "stream", true)) {
    const auto pieces = words_of(answer);
    ScriptedReply reply = ollama::stream(pieces, {}, 10, static_cast<int>(pieces.size()));
    reply.delay_between = std::chrono::milliseconds(answer_delay().count() > 0 ? 0 : 30);
    play(reply, response);
    return;
  }
  play(ollama::chat(answer, {}, 10, 5), response);
}

void FakeModelServer::answer_chat_completions(const httplib::Request& request, httplib::Response& response) {
  const Json body = json::try_parse(request.body).value_or(Json(nullptr));
  if (!body.is_object() || !body.contains("model") || !body.contains("messages")) {
    const Json error = Json::object({{"message", "model and messages are required"},
                                     {"type", "invalid_request_error"}});
    play(ScriptedReply::body(400, json::dump(Json::object({{"error", error}}))), response);
    return;
  }
  const std::string answer = "I heard: " + last_user_text(body);
  const auto pieces = words_of(answer);
  const Json counted = chat_completions::usage(10, static_cast<int>(pieces.size()));
  if (!json::boolean_or(body, "stream", false)) {
    play(chat_completions::reply(answer, {}, counted), response);
    return;
  }
  const bool with_usage =
      body.contains("stream_options") && json::boolean_or(body["stream_options"], "include_usage");
  ScriptedReply reply = chat_completions::stream(pieces, {}, with_usage ? counted : Json(nullptr));
  reply.delay_between = std::chrono::milliseconds(answer_delay().count() > 0 ? 0 : 30);
  play(reply, response);
}

Json FakeModelServer::model_list() const {
  Json data = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& name : models_) {
    data.push_back(Json::object({{"id", name}, {"object", "model"}, {"owned_by", "fake"}}));
  }
  return Json::object({{"object", "list"}, {"data", std::move(data)}});
}

void FakeModelServer::install_routes() {
  auto& server = loopback_.server();
  server.Get("/api/version", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) play(ScriptedReply::body(200, R"({"version":"0.0.0-fake"})"), response);
  });
  server.Get("/api/tags", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (play_queued(request, response)) return;
    Json models = Json::array();
    {
      std::lock_guard lock(mutex_);
      for (const auto& name : models_) models.push_back(Json::object({{"name", name}, {"model", name}}));
    }
    play(ScriptedReply::body(200, json::dump(Json::object({{"models", models}}))), response);
  });
  server.Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (delay_or_fail(request, response, false)) return;
    if (!play_queued(request, response)) answer_chat(request, response);
  });
  // Without a scripted answer the server knows no model's details, as an
  // Ollama does for a name it has not pulled.
  server.Post("/api/show", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (play_queued(request, response)) return;
    const std::string name = json::string_or(json::try_parse(request.body).value_or(Json::object()), "model");
    play(ScriptedReply::body(404, json::dump(Json::object({{"error", "model '" + name + "' not found"}}))), response);
  });

  for (const std::string prefix : {"", "/v1"}) {
    server.Get(prefix + "/models", [this](const httplib::Request& request, httplib::Response& response) {
      capture(request);
      if (!play_queued(request, response)) play(ScriptedReply::body(200, json::dump(model_list())), response);
    });
    server.Post(prefix + "/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      capture(request);
      if (delay_or_fail(request, response, true)) return;
      if (!play_queued(request, response)) answer_chat_completions(request, response);
    });
  }
  server.Get("/health", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) play(ScriptedReply::body(200, R"({"status":"ok"})"), response);
  });
}

}  // namespace zorvik::testing
