#include "fakes/fake_model_server.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "zorvik/platform/hashing.hpp"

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

// The benchmark's tool probe: a small model that calls the tool it is given.
bool offers_add_numbers(const Json& body) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  return std::any_of(body["tools"].begin(), body["tools"].end(), [](const Json& tool) {
    return tool.is_object() && tool.contains("function") && json::string_or(tool["function"], "name") == "add_numbers";
  });
}

std::string tagged(const std::string& name) {
  return name.find(':') == std::string::npos ? name + ":latest" : name;
}

bool same_model(const std::string& a, const std::string& b) { return tagged(a) == tagged(b); }

std::string layer_digest(const std::string& model, std::size_t index) {
  return "sha256:" + hashing::sha256_hex(tagged(model) + "#" + std::to_string(index));
}

// The lies of PullFault::LyingTotals, one per progress line in turn.
Json lying_line(const std::string& digest, long long total, long long completed, long long line) {
  Json value = Json::object({{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}});
  switch (line % 6) {
    case 0: value["total"] = total, value["completed"] = total * 3; break;
    case 1: value["total"] = total, value["completed"] = -5; break;
    case 2: value["total"] = "lots", value["completed"] = "some"; break;
    case 3: value["total"] = 1e30, value["completed"] = static_cast<double>(completed) + 0.5; break;
    case 4: value["total"] = total + 1000, value["completed"] = completed; break;
    default: value["total"] = -1, value["completed"] = 1e300; break;
  }
  return value;
}

// Collects stream lines and writes them in pieces of a useful size.
class LineWriter {
 public:
  explicit LineWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool add(const std::string& line) {
    buffer_ += line;
    buffer_ += '\n';
    return buffer_.size() < 16384 || flush();
  }
  bool flush() {
    if (buffer_.empty()) return true;
    const bool written = sink_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }

 private:
  httplib::DataSink& sink_;
  std::string buffer_;
};

}  // namespace

PullFault pull_fault_named(const std::string& name) {
  if (name == "error-line") return PullFault::ErrorLine;
  if (name == "no-success") return PullFault::NoSuccess;
  if (name == "cut") return PullFault::Cut;
  if (name == "non-json") return PullFault::NonJsonLines;
  if (name == "huge-line") return PullFault::HugeLine;
  if (name == "stall") return PullFault::Stall;
  if (name == "lying-totals") return PullFault::LyingTotals;
  return PullFault::None;
}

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

FakeModelServer::~FakeModelServer() {
  stopping_ = true;
  loopback_.stop();
}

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
  if (offers_add_numbers(body)) {
    play(ollama::chat("", {ollama::tool_call("add_numbers", Json::object({{"a", 17}, {"b", 25}}))}, 10, 5), response);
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
      for (const auto& name : models_) {
        models.push_back(Json::object({{"name", name},
                                       {"model", name},
                                       {"modified_at", "2026-01-01T00:00:00Z"},
                                       {"size", 4'000'000},
                                       {"digest", hashing::sha256_hex(name)},
                                       {"details", {{"format", "gguf"}, {"quantization_level", "Q4_K_M"}}}}));
      }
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

  server.Post("/api/pull", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) answer_pull(request, response);
  });
  server.Delete("/api/delete", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) answer_delete(request, response);
  });
  server.Get("/api/ps", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) play(ScriptedReply::body(200, json::dump(running_models())), response);
  });
  server.Post("/api/generate", [this](const httplib::Request& request, httplib::Response& response) {
    capture(request);
    if (!play_queued(request, response)) answer_generate(request, response);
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

void FakeModelServer::set_pull_script(PullScript script) {
  std::lock_guard lock(mutex_);
  pull_script_ = std::move(script);
}

void FakeModelServer::set_pull_fault(PullFault fault, long long at_byte) {
  std::lock_guard lock(mutex_);
  pull_fault_ = fault;
  pull_fault_at_ = at_byte;
}

void FakeModelServer::set_unknown_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  unknown_models_ = std::move(names);
}

long long FakeModelServer::pulled_bytes(const std::string& model) const {
  std::lock_guard lock(mutex_);
  const auto found = pulled_bytes_.find(tagged(model));
  return found == pulled_bytes_.end() ? 0 : found->second;
}

std::vector<std::string> FakeModelServer::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

bool FakeModelServer::knows_model(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(models_.begin(), models_.end(), [&](const std::string& known) { return same_model(known, name); });
}

void FakeModelServer::answer_pull(const httplib::Request& request, httplib::Response& response) {
  const std::string model = json::string_or(json::try_parse(request.body).value_or(Json::object()), "model");
  PullFault fault = PullFault::None;
  long long fault_at = 0;
  {
    std::lock_guard lock(mutex_);
    if (std::find(unknown_models_.begin(), unknown_models_.end(), model) != unknown_models_.end()) {
      play(ScriptedReply::body(404, R"({"error":"pull model manifest: file does not exist"})"), response);
      return;
    }
    std::swap(fault, pull_fault_);
    fault_at = pull_fault_at_;
  }
  response.status = 200;
  response.set_chunked_content_provider("application/x-ndjson", [this, model, fault, fault_at](size_t, httplib::DataSink& sink) {
    if (!stream_pull(model, fault, fault_at, sink)) return false;
    sink.done();
    return true;
  });
}

bool FakeModelServer::stream_pull(const std::string& model, PullFault fault, long long fault_at,
                                  httplib::DataSink& sink) {
  PullScript script;
  long long resumed = 0;
  {
    std::lock_guard lock(mutex_);
    script = pull_script_;
    resumed = pulled_bytes_[tagged(model)];
  }
  const long long lines_total = static_cast<long long>(script.layer_bytes.size()) * (script.lines_per_layer + 1) + 5;
  const auto pause = std::chrono::duration<double>(script.seconds / static_cast<double>(std::max(1LL, lines_total)));
  LineWriter out(sink);
  const auto emit = [&](const Json& line) {
    if (pause.count() <= 0) return out.add(json::dump(line));
    std::this_thread::sleep_for(pause);
    return out.add(json::dump(line)) && out.flush();
  };
  const auto remember = [&](long long bytes) {
    std::lock_guard lock(mutex_);
    pulled_bytes_[tagged(model)] = bytes;
  };
  if (!emit(Json::object({{"status", "pulling manifest"}}))) return false;
  long long offset = 0;
  long long line_number = 0;
  for (std::size_t index = 0; index < script.layer_bytes.size(); ++index) {
    const long long size = script.layer_bytes[index];
    const std::string digest = layer_digest(model, index);
    const std::string status = "pulling " + digest.substr(7, 12);
    long long position = std::clamp(resumed - offset, 0LL, size);
    Json first = Json::object({{"status", status}, {"digest", digest}, {"total", size}});
    if (position > 0) first["completed"] = position;
    if (!emit(first)) return false;
    const long long step = std::max(1LL, size / std::max(1LL, script.lines_per_layer));
    while (position < size) {
      position = std::min(size, position + step);
      const long long reached = offset + position;
      if (fault != PullFault::None && fault_at >= 0 && reached >= fault_at && fault != PullFault::NonJsonLines &&
          fault != PullFault::LyingTotals && fault != PullFault::NoSuccess) {
        out.flush();
        if (fault == PullFault::Cut) return false;
        if (fault == PullFault::ErrorLine) {
          emit(Json::object({{"error", "write /var/lib/ollama/models/blobs/" + digest.substr(0, 6) + "-" +
                                           digest.substr(7, 12) + "-partial: no space left on device"}}));
          out.flush();
          return true;
        }
        if (fault == PullFault::HugeLine) {
          const std::string huge(3 * 1024 * 1024, 'x');
          sink.write(huge.data(), huge.size());
          return false;
        }
        // Stall: keep the connection open and send nothing.
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      }
      Json line = Json::object({{"status", status}, {"digest", digest}, {"total", size}, {"completed", position}});
      ++line_number;
      if (fault == PullFault::LyingTotals && line_number % 2 == 0) line = lying_line(digest, size, position, line_number / 2);
      if (fault == PullFault::NonJsonLines && line_number % 3 == 0) out.add("<not json> {half");
      if (!emit(line)) return false;
      remember(reached);
    }
    offset += size;
  }
  for (const char* status : {"verifying sha256 digest", "writing manifest", "removing any unused layers"}) {
    if (!emit(Json::object({{"status", status}}))) return false;
  }
  if (fault == PullFault::NoSuccess) return out.flush();
  if (!emit(Json::object({{"status", "success"}})) || !out.flush()) return false;
  finish_pull(model);
  return true;
}

void FakeModelServer::finish_pull(const std::string& model) {
  std::lock_guard lock(mutex_);
  pulled_bytes_.erase(tagged(model));
  const bool listed = std::any_of(models_.begin(), models_.end(), [&](const std::string& known) { return same_model(known, model); });
  if (!listed) models_.push_back(tagged(model));
}

void FakeModelServer::answer_delete(const httplib::Request& request, httplib::Response& response) {
  const std::string model = json::string_or(json::try_parse(request.body).value_or(Json::object()), "model");
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(models_.begin(), models_.end(), [&](const std::string& known) { return same_model(known, model); });
  if (found == models_.end()) {
    play(ScriptedReply::body(404, json::dump(Json::object({{"error", "model '" + model + "' not found"}}))), response);
    return;
  }
  loaded_.erase(std::remove(loaded_.begin(), loaded_.end(), *found), loaded_.end());
  models_.erase(found);
  response.status = 200;
}

Json FakeModelServer::running_models() const {
  Json models = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& name : loaded_) {
    models.push_back(Json::object({{"name", name},
                                   {"model", name},
                                   {"size", 5'000'000},
                                   {"digest", hashing::sha256_hex(name)},
                                   {"expires_at", "2026-01-01T00:05:00Z"},
                                   {"size_vram", 3'000'000},
                                   {"context_length", 4096}}));
  }
  return Json::object({{"models", std::move(models)}});
}

// Counts "1 2 3 ..." as a small model would, one number a line.
void FakeModelServer::answer_generate(const httplib::Request& request, httplib::Response& response) {
  const Json body = json::try_parse(request.body).value_or(Json::object());
  const std::string model = json::string_or(body, "model");
  if (!knows_model(model)) {
    play(ScriptedReply::body(404, json::dump(Json::object({{"error", "model '" + model + "' not found"}}))), response);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (std::find(loaded_.begin(), loaded_.end(), tagged(model)) == loaded_.end()) loaded_.push_back(tagged(model));
  }
  const Json options = body.contains("options") ? body["options"] : Json::object();
  const int count = static_cast<int>(std::clamp(json::integer_or(options, "num_predict", 32), 1LL, 32LL));
  Json closing = Json::object({{"model", model},
                               {"created_at", "2026-01-01T00:00:00Z"},
                               {"response", ""},
                               {"done", true},
                               {"done_reason", "stop"},
                               {"prompt_eval_count", 12},
                               {"eval_count", count},
                               {"eval_duration", count * 20'000'000LL}});
  if (!json::boolean_or(body, "stream", true)) {
    closing["response"] = body.contains("format") ? R"({"status":"ok","value":42})" : "READY";
    play(ScriptedReply::body(200, json::dump(closing)), response);
    return;
  }
  ScriptedReply reply;
  reply.content_type = "application/x-ndjson";
  for (int number = 1; number <= count; ++number) {
    const Json line = Json::object({{"model", model}, {"response", std::to_string(number) + " "}, {"done", false}});
    reply.chunks.push_back(json::dump(line) + "\n");
  }
  reply.chunks.push_back(json::dump(closing) + "\n");
  reply.delay_between = std::chrono::milliseconds(5);
  play(reply, response);
}

}  // namespace zorvik::testing
