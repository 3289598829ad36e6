#include "zorvik/desktop/desktop_api.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>

#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/desktop/desktop_api_detail.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

constexpr std::size_t APPROVAL_PREVIEW_CHARS = 2000;
// Under the home's data folder: the `ollama serve` we started, so that the
// next start ends it after a crash.
constexpr std::string_view OLLAMA_RECORD_FILE = "ollama-serve.json";
constexpr std::size_t STEP_SUMMARY_CHARS = 200;

// The approvals of a chat turn are asked on the thread that runs it: its
// stop withdraws them.
thread_local std::stop_token this_thread_turn;

// The argument a step line shows: a path, a command, an address, a query or
// an MCP tool, else the first text argument.
Json main_argument(const std::string& tool, const Json& arguments) {
  const auto pick = [&](const char* kind, std::initializer_list<const char*> keys) -> std::optional<Json> {
    for (const char* key : keys) {
      const std::string value = json::string_or(arguments, key);
      if (!value.empty()) return Json::object({{"kind", kind}, {"value", value}});
    }
    return std::nullopt;
  };
  if (!arguments.is_object()) return Json::object({{"kind", "other"}, {"value", ""}});
  if (tool == "mcp_call_tool" || tool.starts_with("mcp_")) {
    const std::string server = json::string_or(arguments, "server");
    const std::string name = json::string_or(arguments, "tool");
    if (!server.empty() || !name.empty()) return Json::object({{"kind", "mcp"}, {"value", server + "/" + name}});
  }
  if (auto found = pick("command", {"command"})) return *found;
  if (auto found = pick("path", {"path", "source", "destination", "root"})) return *found;
  if (auto found = pick("url", {"url"})) return *found;
  if (const auto urls = arguments.find("urls"); urls != arguments.end() && urls->is_array() && !urls->empty()) {
    return Json::object({{"kind", "url"}, {"value", (*urls)[0].is_string() ? (*urls)[0] : Json("")}});
  }
  if (auto found = pick("query", {"query", "pattern"})) return *found;
  for (const auto& [key, value] : arguments.items()) {
    if (value.is_string()) return Json::object({{"kind", "other"}, {"value", text::cut(value.get<std::string>(), 200)}});
  }
  return Json::object({{"kind", "other"}, {"value", ""}});
}

// The first line of a tool's output, cut for a step line.
std::string first_line(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  return text::cut(text::trim(line), STEP_SUMMARY_CHARS);
}
constexpr std::string_view EXPORT_TITLE = "# محادثة زورفيك";
constexpr std::string_view ASSISTANT_LABEL = "زورفيك";

// The one table: every area's rows, in order, with a name index.
struct MethodTable {
  std::vector<MethodRow> rows;
  std::map<std::string, const MethodRow*, std::less<>> by_name;

  MethodTable() {
    for (auto& row : chat_method_rows()) rows.push_back(std::move(row));
    for (const auto& row : rows) by_name.emplace(row.name, &row);
  }
};

const MethodTable& method_table() {
  static const MethodTable table;
  return table;
}

std::string_view type_word(ParamType type) {
  switch (type) {
    case ParamType::String: return "a string";
    case ParamType::Boolean: return "true or false";
    case ParamType::Integer: return "an integer";
    case ParamType::Number: return "a number";
    case ParamType::Object: return "an object";
    case ParamType::Array: return "a list";
    case ParamType::Any: return "a value";
  }
  return "a value";
}

bool has_type(const Json& value, ParamType type) {
  switch (type) {
    case ParamType::String: return value.is_string();
    case ParamType::Boolean: return value.is_boolean();
    case ParamType::Integer: return value.is_number_integer();
    case ParamType::Number: return value.is_number();
    case ParamType::Object: return value.is_object();
    case ParamType::Array: return value.is_array();
    case ParamType::Any: return true;
  }
  return false;
}

[[noreturn]] void bad_arguments(const MethodRow& row, const std::string& detail) {
  throw BridgeInputError(row.name + ": " + detail, BridgeInputError::Reason::BadArguments);
}

// One argument checked, or its default when it was not given.
Json checked_argument(const MethodRow& row, const Param& param, const Json* given) {
  if (given == nullptr) {
    if (!param.fallback) bad_arguments(row, "missing argument '" + param.name + "'");
    return *param.fallback;
  }
  if (given->is_null() && param.nullable) return nullptr;
  if (!has_type(*given, param.type)) {
    bad_arguments(row, "argument '" + param.name + "' must be " + std::string(type_word(param.type)));
  }
  return *given;
}

}  // namespace

std::optional<Json> page_event(const AgentEvent& event, const Translator& translate) {
  const Json& payload = event.payload;
  switch (event.type) {
    case EventType::TaskStarted: return Json::object({{"type", "turn.started"}});
    case EventType::RouteSelected: {
      Json out = Json::object({{"type", "route.selected"}});
      const std::string provider = json::string_or(payload, "provider");
      for (const char* key : {"provider", "model", "mode", "reason", "task_type"}) {
        if (payload.contains(key)) out[key] = payload[key];
      }
      out["server"] = json::string_or(payload, "server_name");
      out["address"] = "";
      if (const auto server = payload.find("server"); server != payload.end() && server->is_object()) {
        out["server"] = (*server)["server"];
        out["address"] = (*server)["address"];
      }
      const Json why = route_why(payload);
      out["why"] = Json::object({{"key", why["key"]},
                                 {"params", why["params"]},
                                 {"text", translate(why["key"].get<std::string>(), why["params"])}});
      return out;
    }
    case EventType::ToolStarted: {
      const std::string tool = json::string_or(payload, "tool");
      const auto arguments = payload.find("arguments");
      return Json::object({{"type", "tool.started"},
                           {"call_id", json::string_or(payload, "call_id")},
                           {"tool", tool},
                           {"main_argument", main_argument(tool, arguments != payload.end() ? *arguments : Json())}});
    }
    case EventType::ToolCompleted: {
      Json out = Json::object({{"type", "tool.completed"},
                               {"call_id", json::string_or(payload, "call_id")},
                               {"tool", json::string_or(payload, "tool")},
                               {"ok", payload.value("ok", false)},
                               {"duration_ms", payload.value("duration_ms", 0.0)},
                               {"summary", first_line(json::string_or(payload, "output"))}});
      if (const auto why = payload.find("why"); why != payload.end() && why->is_object()) {
        const std::string key = json::string_or(*why, "key");
        const Json params = why->value("params", Json::object());
        out["why"] = Json::object({{"key", key}, {"params", params}, {"text", translate(key, params)}});
      }
      return out;
    }
    case EventType::ApprovalRequested:
    case EventType::ApprovalResolved:
    case EventType::AnswerDelta: {
      Json out = Json::object({{"type", event_type_name(event.type)}});
      for (const auto& [key, value] : payload.items()) out[key] = value;
      return out;
    }
    default: return std::nullopt;
  }
}

namespace {

// The digits that start `text` at `at` ("" when none do), with the
// thousands separators the router writes them with.
std::string digits_at(std::string_view text, std::size_t at) {
  std::string out;
  for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == ','); ++at) {
    if (text[at] != ',') out += text[at];
  }
  return out;
}

// The router's scored choice, read back from its sentence: the profile and
// task type, the measured runs and local tests it counted, and whether it
// kept a private request local.
void scored_route(const Json& route, const std::string& reason, std::string& key, Json& params) {
  key = "route.why.scored";
  if (reason.find("مُنعت السحابة") != std::string::npos) key = "route.why.scored_cloud_blocked";
  else if (reason.find("حُصر محلياً") != std::string::npos) key = "route.why.scored_local_only";
  params["profile"] = json::string_or(route, "profile");
  params["task_type"] = json::string_or(route, "task_type");
  const std::size_t open = reason.find(" (");
  const std::string measured = open == std::string::npos ? "" : digits_at(reason, open + 2);
  params["measured"] = measured.empty() ? "0" : measured;
  const std::string_view separator = "، ";
  const std::size_t tests_at = reason.find(separator, open == std::string::npos ? 0 : open);
  const std::string tests = tests_at == std::string::npos ? "" : digits_at(reason, tests_at + separator.size());
  params["tests"] = tests.empty() ? "0" : tests;
}

}  // namespace

Json route_why(const Json& route) {
  const std::string reason = json::string_or(route, "reason");
  Json params = Json::object({{"reason", reason},
                              {"server", json::string_or(route, "provider")},
                              {"model", json::string_or(route, "model")}});
  const auto starts = [&](std::string_view prefix) { return reason.starts_with(prefix); };
  std::string key = "route.why.router";
  if (starts("أفضل نتيجة لملف")) scored_route(route, reason, key, params);
  if (starts("المزود السحابي غير متوفر")) key = "route.why.cloud_unavailable";
  if (starts("بديل تلقائي")) key = "route.why.fallback";
  if (starts("طلب تحوطي")) key = "route.why.hedge";
  return Json::object({{"key", key}, {"params", std::move(params)}});
}

Json decode_arguments(const MethodRow& row, const Json& arguments) {
  Json decoded = Json::object();
  if (arguments.is_null()) {
    for (const auto& param : row.params) decoded[param.name] = checked_argument(row, param, nullptr);
    return decoded;
  }
  if (arguments.is_array()) {
    if (arguments.size() > row.params.size()) {
      bad_arguments(row, "takes " + std::to_string(row.params.size()) + " argument(s), " +
                             std::to_string(arguments.size()) + " given");
    }
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const Json* given = i < arguments.size() ? &arguments[i] : nullptr;
      decoded[row.params[i].name] = checked_argument(row, row.params[i], given);
    }
    return decoded;
  }
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      const bool known = std::any_of(row.params.begin(), row.params.end(), [&](const Param& p) { return p.name == key; });
      if (!known) bad_arguments(row, "unexpected argument '" + key + "'");
    }
    for (const auto& param : row.params) {
      const auto found = arguments.find(param.name);
      decoded[param.name] = checked_argument(row, param, found == arguments.end() ? nullptr : &*found);
    }
    return decoded;
  }
  bad_arguments(row, "arguments must be a list, an object or nothing");
}

// ---------------------------------------------------------------------------
// State

DesktopAPI::State::State(DesktopOptions given)
    : options(std::move(given)),
      home(options.home ? *options.home : app_home()),
      resources(options.resources ? *options.resources : materialized_resources()),
      catalogs(resources / "locales"),
      page(options.page),
      ollama(options.ollama_probe_url, options.ollama_start, home / "data" / OLLAMA_RECORD_FILE) {}

std::shared_ptr<ZorvikRuntime> DesktopAPI::State::runtime() {
  std::lock_guard lock(runtime_mutex_);
  if (closed_) throw RuntimeClosedError();
  if (runtime_) return runtime_;
  // The callbacks hold the state weakly: a runtime kept alive by late work
  // never reaches a bridge that is gone.
  const std::weak_ptr<State> weak = weak_from_this();
  RuntimeOptions runtime_options;
  runtime_options.config_path = options.config_path;
  runtime_options.approval = [weak](const std::string& tool, const Json& arguments) {
    const auto state = weak.lock();
    return state && state->approve(tool, arguments);
  };
  runtime_options.event_handler = [weak](const AgentEvent& event) {
    if (const auto state = weak.lock()) state->on_event(event);
  };
  runtime_ = create_runtime(std::move(runtime_options));
  return runtime_;
}

bool DesktopAPI::State::approve(const std::string& tool, const Json& arguments) {
  PageChannel* channel = page.load();
  if (channel == nullptr) return false;
  // Approvals are asked on the thread that runs the turn.
  const std::stop_token stop = this_thread_turn;
  const std::string approval_id = std::to_string(++approval_count_);
  try {
    Json request = approval_request(tool, arguments);
    request["approval_id"] = approval_id;
    request["preview"] = runtime()->tools().approval_preview(tool, arguments);
    const bool approved = channel->ask_approval_until(request, stop);
    if (!stop.stop_requested()) return approved;
  } catch (const std::exception&) {
    if (!stop.stop_requested()) return false;
  }
  publish_turn_event(Json::object({{"type", "approval.withdrawn"}, {"approval_id", approval_id}}));
  return false;
}

void DesktopAPI::State::on_event(const AgentEvent& event) {
  // Background tasks record their own events; only the chat's reach the page.
  if (event.task_id) return;
  std::optional<Json> published = page_event(event, [this](const std::string& key, const Json& params) {
    return catalogs.translate(key, locale(), params);
  });
  if (!published) return;
  (*published)["conversation_id"] = event.conversation_id ? Json(*event.conversation_id) : Json(nullptr);
  (*published)["created_at"] = event.created_at;
  publish_turn_event(std::move(*published));
}

void DesktopAPI::State::publish_turn_event(Json event) {
  PageChannel* channel = page.load();
  if (channel == nullptr) return;
  {
    std::lock_guard lock(turn_mutex_);
    event["turn_id"] = turn_id_;
  }
  channel->publish(event);
}

std::stop_token DesktopAPI::State::begin_turn() {
  std::lock_guard lock(turn_mutex_);
  turn_stop_.emplace();
  turn_id_ = std::to_string(++turn_count_);
  this_thread_turn = turn_stop_->get_token();
  return this_thread_turn;
}

void DesktopAPI::State::end_turn() {
  std::lock_guard lock(turn_mutex_);
  turn_stop_.reset();
  this_thread_turn = {};
}

bool DesktopAPI::State::cancel_turn() {
  std::lock_guard lock(turn_mutex_);
  if (!turn_stop_) return false;
  return turn_stop_->request_stop() || turn_stop_->stop_requested();
}

std::string DesktopAPI::State::locale() {
  try {
    return normalize_locale(runtime()->settings().identity.language);
  } catch (const std::exception&) {
    return normalize_locale(std::nullopt);
  }
}

bool DesktopAPI::State::new_chat_requested() {
  std::lock_guard lock(conversation_mutex_);
  return new_chat_;
}

void DesktopAPI::State::request_new_chat() {
  std::lock_guard lock(conversation_mutex_);
  conversation_id_.reset();
  new_chat_ = true;
}

std::optional<std::string> DesktopAPI::State::current_conversation() {
  std::lock_guard lock(conversation_mutex_);
  return conversation_id_;
}

void DesktopAPI::State::set_current_conversation(std::optional<std::string> id) {
  std::lock_guard lock(conversation_mutex_);
  conversation_id_ = std::move(id);
  if (conversation_id_) new_chat_ = false;
}

void DesktopAPI::State::shutdown() {
  std::shared_ptr<ZorvikRuntime> ending;
  {
    std::lock_guard lock(runtime_mutex_);
    closed_ = true;
    ending = std::move(runtime_);
  }
  // The runtime pauses the tasks that still run and joins their threads.
  if (ending) {
    try {
      ending->shutdown();
    } catch (const std::exception&) {
    }
  }
  ollama.stop();
}

// ---------------------------------------------------------------------------
// DesktopAPI

DesktopAPI::DesktopAPI(DesktopOptions options) : state_(std::make_shared<State>(std::move(options))) {}

DesktopAPI::~DesktopAPI() { shutdown(); }

std::vector<std::string> DesktopAPI::methods() {
  std::vector<std::string> names;
  for (const auto& row : method_table().rows) names.push_back(row.name);
  return names;
}

Json DesktopAPI::call(std::string_view method, const Json& arguments) {
  const auto& table = method_table();
  const auto found = table.by_name.find(method);
  if (found == table.by_name.end()) {
    throw BridgeInputError("unknown method: " + text::sanitize_utf8(method), BridgeInputError::Reason::UnknownMethod);
  }
  const MethodRow& row = *found->second;
  const Json decoded = decode_arguments(row, arguments);
  return row.handler(*state_, decoded);
}

void DesktopAPI::set_page(PageChannel* page) { state_->page.store(page); }

void DesktopAPI::shutdown() { state_->shutdown(); }

// ---------------------------------------------------------------------------
// Helpers for the hosts and the export

Json approval_request(const std::string& tool, const Json& arguments) {
  Json shortened = arguments;
  if (shortened.is_object()) {
    for (auto& [key, value] : shortened.items()) {
      if (!value.is_string()) continue;
      const std::string& original = value.get_ref<const std::string&>();
      const std::size_t length = text::length(original);
      if (length <= APPROVAL_PREVIEW_CHARS) continue;
      value = text::cut(original, APPROVAL_PREVIEW_CHARS) + "\n... [تم اختصار المعاينة؛ الطول الكامل " +
              std::to_string(length) + " حرفاً]";
    }
  }
  return Json::object({{"name", tool}, {"arguments", std::move(shortened)}});
}

std::string approval_script_argument(const Json& request) {
  const std::string encoded = json::dump(request);
  std::string escaped;
  escaped.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    escaped += encoded[i];
    if (encoded[i] == '<' && i + 1 < encoded.size() && encoded[i + 1] == '/') escaped += '\\';
  }
  return escaped;
}

std::optional<std::string> step_line(const Json& event) {
  const std::string type = json::string_or(event, "type");
  if (type == "route.selected") {
    std::string line = "· " + json::string_or(event, "server") + " / " + json::string_or(event, "model");
    const std::string why = event.contains("why") ? json::string_or(event["why"], "text") : "";
    if (!why.empty()) line += " — " + why;
    return line;
  }
  if (type == "tool.started") {
    const std::string value = event.contains("main_argument") ? json::string_or(event["main_argument"], "value") : "";
    return "· " + json::string_or(event, "tool") + (value.empty() ? "" : " " + text::cut(value, 120));
  }
  if (type == "tool.completed") {
    const bool ok = event.value("ok", false);
    std::string line = std::string(ok ? "  ✓ " : "  ✗ ") + json::string_or(event, "tool");
    const std::string why = event.contains("why") ? json::string_or(event["why"], "text") : "";
    const std::string summary = why.empty() ? json::string_or(event, "summary") : why;
    if (!ok && !summary.empty()) line += ": " + summary;
    return line;
  }
  return std::nullopt;
}

std::string preview_text(const Json& preview, std::size_t diff_lines) {
  const std::string kind = json::string_or(preview, "kind");
  std::string out;
  if (kind == "command") {
    out += "  command: " + json::string_or(preview, "command_visible") + "\n";
    out += "  folder:  " + json::string_or(preview, "cwd") + "\n";
    out += "  shell:   " + json::string_or(preview, "shell") + "\n";
    return out;
  }
  if (kind == "fetch") {
    for (const auto& url : preview.value("urls", Json::array())) {
      if (url.is_string()) out += "  address: " + url.get<std::string>() + "\n";
    }
    if (const std::string query = json::string_or(preview, "query"); !query.empty()) out += "  query: " + query + "\n";
    return out;
  }
  if (kind == "mcp") {
    out += "  server: " + json::string_or(preview, "server") + "\n";
    out += "  tool:   " + json::string_or(preview, "tool") + "\n";
    out += "  arguments: " + json::dump(preview.value("arguments", Json::object())) + "\n";
    return out;
  }
  if (kind == "file_change" || kind == "patch") {
    if (preview.value("missing", false)) return "  (the previewed change is no longer pending)\n";
    for (const auto& file : preview.value("files", Json::array())) {
      out += "  " + json::string_or(file, "operation") + " " + json::string_or(file, "path") + " (+" +
             std::to_string(file.value("added", 0)) + " −" + std::to_string(file.value("removed", 0)) + ")\n";
    }
    if (preview.value("changed_on_disk", false)) out += "  (changed on disk since the preview)\n";
    const std::string diff = json::string_or(preview, "diff");
    std::size_t shown = 0;
    std::size_t total = 0;
    std::size_t start = 0;
    while (start < diff.size()) {
      const std::size_t end = diff.find('\n', start);
      const std::size_t stop = end == std::string::npos ? diff.size() : end;
      if (shown < diff_lines) {
        out += "    " + diff.substr(start, stop - start) + "\n";
        ++shown;
      }
      ++total;
      start = stop + 1;
    }
    if (total > shown) out += "    … " + std::to_string(total - shown) + " more lines\n";
    return out;
  }
  if (const std::string path = json::string_or(preview, "path"); !path.empty()) out += "  path: " + path + "\n";
  return out;
}

std::string export_text(const std::vector<ExportMessage>& messages, std::string_view owner) {
  std::string out(EXPORT_TITLE);
  out += "\n\n";
  for (const auto& message : messages) {
    out += "## ";
    out += message.role == "user" ? owner : ASSISTANT_LABEL;
    out += "\n\n";
    out += message.content;
    out += "\n\n";
  }
  // The lines end with the line feed before the last empty line.
  out.pop_back();
  return out;
}

}  // namespace zorvik
