#include "fakes/fake_mcp_http_server.hpp"

#include <cctype>
#include <memory>
#include <thread>

namespace zorvik::testing {

namespace {

using namespace std::chrono_literals;

constexpr int SERVER_THREADS = 8;
constexpr auto ANSWER_WAIT = 5s;

std::string event(const Json& message, const std::string& id = {}) {
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  return text + "data: " + json::dump(message) + "\n\n";
}

Json tool(const std::string& name, const std::string& description) {
  return {{"name", name}, {"description", description}, {"inputSchema", {{"type", "object"}}}};
}

Json text_result(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

std::string decoded_header(const std::string& value) {
  if (!value.starts_with("=?base64?") || !value.ends_with("?=") || value.size() < 11) return value;
  static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : value.substr(9, value.size() - 11)) {
    const auto at = ALPHABET.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

bool text_starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

Json header_tool_list() {
  const Json where = {{"name", "where"},
                      {"inputSchema",
                       {{"type", "object"},
                        {"properties",
                         {{"region", {{"type", "string"}, {"x-mcp-header", "Region"}}},
                          {"deep", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"x-mcp-header", "N"}}}}}}}}}}}};
  const Json number = {{"name", "bad_number"},
                       {"inputSchema", {{"type", "object"}, {"properties", {{"r", {{"type", "number"}, {"x-mcp-header", "R"}}}}}}}};
  const Json in_items = {{"name", "bad_items"},
                         {"inputSchema",
                          {{"type", "object"},
                           {"properties",
                            {{"l", {{"type", "array"}, {"items", {{"type", "string"}, {"x-mcp-header", "L"}}}}}}}}}};
  return Json::array({where, number, in_items});
}

std::string stateless_version_of(const Json& body) {
  const Json params = body.value("params", Json::object());
  if (!params.is_object() || !params.contains("_meta") || !params["_meta"].is_object()) return {};
  return json::string_or(params["_meta"], "io.modelcontextprotocol/protocolVersion");
}

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json::dump(id); }

void send_stream(httplib::Response& response, std::vector<std::string> pieces, bool cut) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  response.set_chunked_content_provider("text/event-stream", [shared, cut](size_t, httplib::DataSink& sink) {
    for (const std::string& piece : *shared) {
      if (!sink.write(piece.data(), piece.size())) return false;
    }
    if (cut) return false;
    sink.done();
    return true;
  });
}

void play(const FakeMcpAnswer& answer, httplib::Response& response) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  if (answer.cut) {
    const std::string body = answer.body;
    const std::string type = answer.content_type;
    response.set_chunked_content_provider(type, [body](size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      return false;
    });
    return;
  }
  response.set_content(answer.body, answer.content_type);
}

}  // namespace

FakeMcpHttpServer::FakeMcpHttpServer(const std::string& address) {
  httplib::Server& server = loopback_.server();
  server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  server.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
    handle_post(request, response);
  });
  server.Get("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
    handle_get(request, response);
  });
  server.Delete("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
    handle_delete(request, response);
  });
  // Another path of the same origin, reached by a redirect.
  server.Post("/moved", [](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", "/mcp");
  });
  loopback_.start(0, address);
}

FakeMcpHttpServer::~FakeMcpHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  loopback_.stop();
}

void FakeMcpHttpServer::script(const std::string& method, FakeMcpAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[method].push_back(std::move(answer));
}

void FakeMcpHttpServer::forget_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::vector<FakeMcpRequest> FakeMcpHttpServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FakeMcpRequest> FakeMcpHttpServer::posts(const std::string& method) const {
  std::vector<FakeMcpRequest> found;
  for (const FakeMcpRequest& entry : log()) {
    if (entry.method == "POST" && entry.body.is_object() && json::string_or(entry.body, "method") == method) {
      found.push_back(entry);
    }
  }
  return found;
}

int FakeMcpHttpServer::sessions_started() const {
  std::lock_guard lock(mutex_);
  return sessions_started_;
}

void FakeMcpHttpServer::record(const httplib::Request& request, const Json& body, int status) {
  FakeMcpRequest entry;
  entry.method = request.method;
  entry.path = request.path;
  const auto header = [&](const char* name) -> std::optional<std::string> {
    if (!request.has_header(name)) return std::nullopt;
    return request.get_header_value(name);
  };
  entry.session_id = header("Mcp-Session-Id");
  entry.protocol_version = header("MCP-Protocol-Version");
  entry.last_event_id = header("Last-Event-ID");
  entry.mcp_method = header("Mcp-Method");
  entry.mcp_name = header("Mcp-Name");
  for (const auto& [name, value] : request.headers) {
    if (name.size() > 10 && text_starts_with_ignoring_case(name, "Mcp-Param-")) entry.parameter_headers[name.substr(10)] = value;
  }
  entry.accept = request.get_header_value("Accept");
  entry.body = body;
  entry.status = status;
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

bool FakeMcpHttpServer::refuse_session(const httplib::Request& request, httplib::Response& response,
                                       bool initializing) {
  if (initializing) return false;
  const auto refuse = [&](int status, const std::string& message) {
    response.status = status;
    response.set_content(json::dump({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32000}, {"message", message}}}}),
                         "application/json");
    return true;
  };
  if (!request.has_header("Mcp-Session-Id")) return refuse(400, "Bad Request: Mcp-Session-Id header is required");
  {
    std::lock_guard lock(mutex_);
    const std::string id = request.get_header_value("Mcp-Session-Id");
    if (std::find(sessions_.begin(), sessions_.end(), id) == sessions_.end()) return refuse(404, "Session not found");
  }
  if (request.get_header_value("MCP-Protocol-Version") != protocol_version) {
    return refuse(400, "Bad Request: unsupported protocol version");
  }
  return false;
}

Json FakeMcpHttpServer::result_for(const Json& message) {
  const std::string method = json::string_or(message, "method");
  const Json params = message.value("params", Json::object());
  if (method == "initialize") {
    return {{"protocolVersion", protocol_version},
            {"capabilities", {{"tools", Json::object()}}},
            {"serverInfo", {{"name", "fake-mcp-http"}, {"version", "1.2.3"}}}};
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") {
    return {{"tools", Json::array({tool("echo", "Echoes the text"), tool("slow", "Answers late"),
                                   tool("cut", "Cuts its stream once"), tool("cut_without_id", "Cuts its stream")})}};
  }
  if (method == "tools/call") {
    const std::string name = json::string_or(params, "name");
    const Json arguments = params.value("arguments", Json::object());
    if (name == "echo") return text_result("Echo: " + json::string_or(arguments, "text"));
    if (name == "slow") {
      const auto wait = std::chrono::milliseconds(arguments.value("ms", 1000));
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, wait, [this] { return stopping_; });
      return text_result("slept");
    }
    return text_result(name + " done");
  }
  return nullptr;
}

bool FakeMcpHttpServer::wait_for_answer(const std::string& id) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, ANSWER_WAIT, [&] { return stopping_ || answers_.contains(id); });
}

void FakeMcpHttpServer::reply(const Json& message, const Json& answer, httplib::Response& response) {
  if (!sse) {
    response.set_content(json::dump(answer), "application/json");
    return;
  }
  std::vector<Json> before;
  // Before the handshake is done a server asks nothing of the client.
  if (server_requests_first && json::string_or(message, "method") != "initialize") {
    int first = 0;
    {
      std::lock_guard lock(mutex_);
      first = server_request_count_;
      server_request_count_ += 2;
    }
    const std::string ping_id = "srv-" + std::to_string(first + 1);
    const std::string sampling_id = "srv-" + std::to_string(first + 2);
    before.push_back({{"jsonrpc", "2.0"}, {"id", ping_id}, {"method", "ping"}});
    before.push_back({{"jsonrpc", "2.0"}, {"id", sampling_id}, {"method", "sampling/createMessage"},
                      {"params", {{"messages", Json::array()}, {"maxTokens", 10}}}});
  }
  before.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                    {"params", {{"level", "info"}, {"data", "working on " + json::string_or(message, "method")}}}});
  response.set_chunked_content_provider("text/event-stream", [this, before, answer](size_t, httplib::DataSink& sink) {
    const std::string opening = ": the stream begins\n\n";
    if (!sink.write(opening.data(), opening.size())) return false;
    for (const Json& item : before) {
      const std::string text = event(item);
      if (!sink.write(text.data(), text.size())) return false;
      if (item.contains("id")) wait_for_answer(item["id"].get<std::string>());
    }
    const std::string text = event(answer);
    if (!sink.write(text.data(), text.size())) return false;
    sink.done();
    return true;
  });
}

void FakeMcpHttpServer::handle_post(const httplib::Request& request, httplib::Response& response) {
  const Json body = json::try_parse(request.body).value_or(Json(nullptr));
  if (!body.is_object()) {
    response.status = 400;
    record(request, body, 400);
    return;
  }
  const std::string method = json::string_or(body, "method");
  {
    std::unique_lock lock(mutex_);
    if (auto found = scripts_.find(method); found != scripts_.end() && !found->second.empty()) {
      const FakeMcpAnswer answer = found->second.front();
      found->second.pop_front();
      lock.unlock();
      record(request, body, answer.status);
      play(answer, response);
      return;
    }
  }
  if (handle_stateless(request, body, response)) return;
  const bool initializing = method == "initialize";
  if (initializing && revisions == "stateless") {
    response.status = 400;
    response.set_content(json::dump({{"jsonrpc", "2.0"}, {"id", body.value("id", Json())},
                                     {"error", {{"code", -32022}, {"message", "Unsupported protocol version"},
                                                {"data", {{"supported", Json::array({stateless_version})},
                                                          {"requested", json::string_or(body.value("params", Json::object()), "protocolVersion")}}}}}}),
                         "application/json");
    record(request, body, 400);
    return;
  }
  if (refuse_session(request, response, initializing)) {
    record(request, body, response.status);
    return;
  }
  const bool has_id = body.contains("id") && !body["id"].is_null();
  if (!has_id || !body.contains("method")) {
    // A notification, or the client's answer to one of our requests.
    if (has_id) {
      std::lock_guard lock(mutex_);
      answers_[id_text(body["id"])] = body;
    }
    changed_.notify_all();
    response.status = 202;
    record(request, body, 202);
    return;
  }
  const Json result = result_for(body);
  Json answer = {{"jsonrpc", "2.0"}, {"id", body["id"]}};
  if (result.is_null()) {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  } else {
    answer["result"] = result;
  }
  if (initializing) {
    std::lock_guard lock(mutex_);
    const std::string id = "session-" + std::to_string(++sessions_started_);
    sessions_.push_back(id);
    response.set_header("Mcp-Session-Id", id);
  }
  record(request, body, 200);
  const std::string tool_name = json::string_or(body.value("params", Json::object()), "name");
  if (method == "tools/call" && (tool_name == "cut" || tool_name == "cut_without_id")) {
    const Json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                           {"params", {{"progressToken", 1}, {"progress", 1}}}};
    if (tool_name == "cut") {
      std::lock_guard lock(mutex_);
      held_results_["ev-1"] = answer;
    }
    send_stream(response, {tool_name == "cut" ? "retry: 20\n" + event(progress, "ev-1") : event(progress)}, true);
    return;
  }
  reply(body, answer, response);
}

bool FakeMcpHttpServer::handle_stateless(const httplib::Request& request, const Json& body, httplib::Response& response) {
  const std::string version = stateless_version_of(body);
  if (version.empty() || revisions == "handshake") return false;
  const std::string method = json::string_or(body, "method");
  const Json params = body.value("params", Json::object());
  const auto refuse = [&](long long code, const std::string& message, Json data = nullptr) {
    Json error = {{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = std::move(data);
    response.status = 400;
    response.set_content(json::dump({{"jsonrpc", "2.0"}, {"id", body.value("id", Json())}, {"error", error}}),
                         "application/json");
    record(request, body, 400);
    return true;
  };
  if (request.get_header_value("MCP-Protocol-Version") != version) return refuse(-32020, "Header mismatch: MCP-Protocol-Version");
  if (request.get_header_value("Mcp-Method") != method) return refuse(-32020, "Header mismatch: Mcp-Method");
  if ((method == "tools/call" || method == "prompts/get") &&
      (!request.has_header("Mcp-Name") || decoded_header(request.get_header_value("Mcp-Name")) != json::string_or(params, "name"))) {
    return refuse(-32020, "Header mismatch: Mcp-Name");
  }
  if (method == "tools/call" && json::string_or(params, "name") == "where") {
    const Json arguments = params.value("arguments", Json::object());
    const auto mirrors = [&](const char* header, const Json* value) {
      if (value == nullptr || value->is_null()) return !request.has_header(header);
      const std::string text = value->is_string() ? value->get<std::string>() : json::dump(*value);
      return request.has_header(header) && decoded_header(request.get_header_value(header)) == text;
    };
    const Json* region = arguments.contains("region") ? &arguments["region"] : nullptr;
    const Json* n = arguments.contains("deep") && arguments["deep"].contains("n") ? &arguments["deep"]["n"] : nullptr;
    if (!mirrors("Mcp-Param-Region", region) || !mirrors("Mcp-Param-N", n)) {
      return refuse(-32020, "Header mismatch: Mcp-Param-*");
    }
  }
  if (version != stateless_version) {
    Json supported = Json::array({stateless_version});
    if (revisions == "both") supported.push_back(protocol_version);
    return refuse(-32022, "Unsupported protocol version", {{"supported", supported}, {"requested", version}});
  }
  if (!body.contains("id")) {
    response.status = 202;
    record(request, body, 202);
    return true;
  }
  Json result;
  if (method == "server/discover") {
    Json supported = Json::array({stateless_version});
    if (revisions == "both") supported.push_back(protocol_version);
    result = {{"supportedVersions", supported},
              {"capabilities", {{"tools", Json::object()}}},
              {"_meta", {{"io.modelcontextprotocol/serverInfo", {{"name", "fake-mcp-http"}, {"version", "2.0.0"}}}}}};
  } else {
    result = result_for(body);
  }
  Json answer = {{"jsonrpc", "2.0"}, {"id", body["id"]}};
  if (result.is_null()) {
    response.status = 404;
    response.set_content(json::dump({{"jsonrpc", "2.0"}, {"id", body["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}),
                         "application/json");
    record(request, body, 404);
    return true;
  }
  result["resultType"] = "complete";
  if (method == "tools/list" && header_tools) {
    for (const Json& tool : header_tool_list()) result["tools"].push_back(tool);
  }
  if (method == "tools/list" || method == "server/discover") {
    result["ttlMs"] = ttl_ms;
    result["cacheScope"] = "public";
  }
  answer["result"] = result;
  record(request, body, 200);
  reply(body, answer, response);
  return true;
}

void FakeMcpHttpServer::handle_get(const httplib::Request& request, httplib::Response& response) {
  if (refuse_session(request, response, false)) {
    record(request, nullptr, response.status);
    return;
  }
  if (resume == Resume::Empty) {
    record(request, nullptr, 200);
    send_stream(response, {": nothing new\n\n"}, false);
    return;
  }
  std::optional<Json> held;
  if (resume == Resume::Deliver) {
    std::lock_guard lock(mutex_);
    const std::string last = request.get_header_value("Last-Event-ID");
    if (auto found = held_results_.find(last); found != held_results_.end()) {
      held = found->second;
      held_results_.erase(found);
    }
  }
  if (!held) {
    response.status = 405;
    record(request, nullptr, 405);
    return;
  }
  record(request, nullptr, 200);
  send_stream(response, {event(*held, "ev-2")}, false);
}

void FakeMcpHttpServer::handle_delete(const httplib::Request& request, httplib::Response& response) {
  if (refuse_session(request, response, false)) {
    record(request, nullptr, response.status);
    return;
  }
  response.status = delete_status;
  record(request, nullptr, delete_status);
  if (delete_status >= 300) return;
  std::lock_guard lock(mutex_);
  std::erase(sessions_, request.get_header_value("Mcp-Session-Id"));
}

}  // namespace zorvik::testing
