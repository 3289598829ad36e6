#include "zorvik/desktop/desktop_api.hpp"

#include <algorithm>
#include <map>

#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/desktop/desktop_api_detail.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

constexpr std::size_t APPROVAL_PREVIEW_CHARS = 2000;
// Under the home's data folder: the `ollama serve` we started, so that the
// next start ends it after a crash.
constexpr std::string_view OLLAMA_RECORD_FILE = "ollama-serve.json";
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
  try {
    return channel->ask_approval(approval_request(tool, arguments));
  } catch (const std::exception&) {
    return false;
  }
}

void DesktopAPI::State::on_event(const AgentEvent& event) {
  // Background tasks record their own deltas; only the chat's reach the page.
  if (event.type != EventType::AnswerDelta || event.task_id) return;
  PageChannel* channel = page.load();
  if (channel == nullptr) return;
  Json published = Json::object();
  published["type"] = event_type_name(event.type);
  for (const auto& [key, value] : event.payload.items()) published[key] = value;
  published["conversation_id"] = event.conversation_id ? Json(*event.conversation_id) : Json(nullptr);
  published["created_at"] = event.created_at;
  channel->publish(published);
}

std::optional<std::string> DesktopAPI::State::current_conversation() {
  std::lock_guard lock(conversation_mutex_);
  return conversation_id_;
}

void DesktopAPI::State::set_current_conversation(std::optional<std::string> id) {
  std::lock_guard lock(conversation_mutex_);
  conversation_id_ = std::move(id);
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
