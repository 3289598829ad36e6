// The bridge's start-up, chat and conversation methods, and the small ones
// beside them (health, links, change log, locale catalogs, shutdown).
#include <chrono>
#include <filesystem>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/version.hpp"
#include "zorvik/desktop/desktop_api_detail.hpp"
#include "zorvik/installation/setup_manager.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/browser.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/net.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/research/public_address.hpp"

namespace zorvik {
namespace {

using State = DesktopAPI::State;

constexpr const char* EMPTY_PROMPT_MESSAGE = "اكتب رسالة أولاً.";
constexpr const char* EMPTY_CONVERSATION_MESSAGE = "المحادثة فارغة";
constexpr const char* REFUSED_LINK_MESSAGE = "الرابط غير عام أو غير آمن";
constexpr std::int64_t LOADED_MESSAGES = 100;
constexpr std::int64_t EXPORTED_MESSAGES = 500;
constexpr const char* EXPORT_SUFFIX = "_zorvik-chat";

Json modes() {
  return Json::array({
      Json::object({{"value", "auto"}, {"label", "ذكي - تلقائي"}}),
      Json::object({{"value", "local"}, {"label", "محلي سريع"}}),
      Json::object({{"value", "deep-local"}, {"label", "محلي عميق"}}),
      Json::object({{"value", "cloud"}, {"label", "سحابي اختياري"}}),
  });
}

Json ok_result() { return Json::object({{"ok", true}}); }
Json failed(const std::string& error) { return Json::object({{"ok", false}, {"error", error}}); }

bool uses_ollama(const Settings& settings) {
  return settings.models.local_runtime == "auto" || settings.models.local_runtime == "ollama";
}

Json bootstrap(State& state, const Json&) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  const Settings& settings = runtime->settings();
  if (uses_ollama(settings)) state.ollama.ensure();
  Json health = runtime->health();
  Json setup = SetupManager(settings).mark_complete_if_ready();
  Json result = Json::object();
  result["health"] = std::move(health);
  result["setup"] = std::move(setup);
  result["version"] = VERSION;
  result["channel"] = CHANNEL;
  result["identity"] = Json::object({{"name", settings.identity.name},
                                     {"owner", settings.identity.owner},
                                     {"timezone", settings.identity.timezone}});
  result["modes"] = modes();
  return result;
}

Json send_message(State& state, const Json& arguments) {
  const std::string prompt = text::trim(arguments["prompt"].get<std::string>());
  if (prompt.empty()) return failed(EMPTY_PROMPT_MESSAGE);
  std::lock_guard lock(state.main_lock);
  try {
    state.ollama.ensure();
    const auto runtime = state.runtime();
    TurnRequest request;
    request.prompt = prompt;
    request.conversation_id = state.current_conversation();
    request.mode = arguments["mode"].get<std::string>();
    request.research_mode = arguments["research_mode"].get<bool>();
    const TurnAnswer answer = runtime->agent().ask(request);
    state.set_current_conversation(answer.conversation_id);
    return Json::object({{"ok", true}, {"answer", answer.answer}, {"conversation_id", answer.conversation_id}});
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

Json reset_conversation(State& state, const Json&) {
  state.set_current_conversation(std::nullopt);
  return ok_result();
}

Json list_conversations(State& state, const Json&) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  Json list = Json::array();
  for (const auto& summary : runtime->memory().list_conversations()) list.push_back(summary.to_json());
  return list;
}

Json load_conversation(State& state, const Json& arguments) {
  const std::string id = arguments["conversation_id"].get<std::string>();
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  // Made current, an unknown id would collect messages that no list shows.
  if (!runtime->memory().has_conversation(id)) throw KeyNotFoundError(id);
  Json messages = Json::array();
  for (const auto& message : runtime->memory().get_messages(id, LOADED_MESSAGES)) messages.push_back(message.to_json());
  state.set_current_conversation(id);
  return Json::object({{"ok", true}, {"conversation_id", id}, {"messages", std::move(messages)}});
}

Json rename_conversation(State& state, const Json& arguments) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  runtime->memory().rename_conversation(arguments["conversation_id"].get<std::string>(),
                                        arguments["title"].get<std::string>());
  return ok_result();
}

Json delete_conversation(State& state, const Json& arguments) {
  const std::string id = arguments["conversation_id"].get<std::string>();
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  runtime->memory().delete_conversation(id);
  if (state.current_conversation() == id) state.set_current_conversation(std::nullopt);
  return ok_result();
}

// A new file in `folder` named by the local time; a counter keeps two
// exports of one second apart (an export is never replaced).
std::filesystem::path write_export(const std::filesystem::path& folder, const std::string& content) {
  std::filesystem::create_directories(folder);
  const std::string stem = time::format_local(std::chrono::system_clock::now(), "%Y-%m-%d_%H%M%S") + EXPORT_SUFFIX;
  for (int counter = 1;; ++counter) {
    const std::string name = counter == 1 ? stem + ".md" : stem + "-" + std::to_string(counter) + ".md";
    const std::filesystem::path path = folder / name;
    if (std::filesystem::exists(path)) continue;
    try {
      fs::write_new_file(path, content);
      return path;
    } catch (const OsError&) {
      if (!std::filesystem::exists(path)) throw;  // taken meanwhile: try the next name
    }
  }
}

Json export_conversation(State& state, const Json& arguments) {
  const std::string id = arguments["conversation_id"].get<std::string>();
  std::vector<ExportMessage> messages;
  std::string owner;
  {
    std::lock_guard lock(state.main_lock);
    const auto runtime = state.runtime();
    owner = runtime->settings().identity.owner;
    for (auto& message : runtime->memory().get_messages(id, EXPORTED_MESSAGES)) {
      messages.push_back({std::move(message.role), std::move(message.content)});
    }
  }
  if (messages.empty()) return failed(EMPTY_CONVERSATION_MESSAGE);
  const auto path = write_export(state.home / "exports", export_text(messages, owner));
  return Json::object({{"ok", true}, {"path", path.string()}});
}

Json get_health(State& state, const Json&) {
  std::lock_guard lock(state.main_lock);
  state.ollama.ensure();
  const auto runtime = state.runtime();
  return runtime->health();
}

Json open_external(State& state, const Json& arguments) {
  const std::string url = arguments["url"].get<std::string>();
  static const net::SystemResolver system_resolver;
  const net::Resolver& resolver = state.options.resolver ? *state.options.resolver : system_resolver;
  const research::UrlCheck check = research::PublicAddressTest(resolver).check(url);
  if (!check.allowed()) return failed(REFUSED_LINK_MESSAGE);
  const bool opened = state.options.open_browser ? state.options.open_browser(check.url) : os::open_in_browser(check.url);
  return Json::object({{"ok", opened}});
}

Json get_changelog(State& state, const Json&) {
  return json::parse(fs::read_file(state.resources / "content" / "changelog.json"));
}

Json get_locale_catalog(State& state, const Json& arguments) {
  const Json& locale = arguments["locale"];
  const std::optional<std::string> wanted = locale.is_string() ? std::optional(locale.get<std::string>()) : std::nullopt;
  return *state.catalogs.load_catalog(wanted);
}

Json shutdown(State& state, const Json&) {
  state.shutdown();
  return nullptr;
}

Param string_param(std::string name) { return Param{std::move(name), ParamType::String}; }

}  // namespace

std::vector<MethodRow> chat_method_rows() {
  return {
      {"bootstrap", {}, bootstrap},
      {"send_message",
       {string_param("prompt"), Param{"mode", ParamType::String, Json("auto")},
        Param{"research_mode", ParamType::Boolean, Json(false)}},
       send_message},
      {"reset_conversation", {}, reset_conversation},
      {"list_conversations", {}, list_conversations},
      {"load_conversation", {string_param("conversation_id")}, load_conversation},
      {"rename_conversation", {string_param("conversation_id"), string_param("title")}, rename_conversation},
      {"delete_conversation", {string_param("conversation_id")}, delete_conversation},
      {"export_conversation", {string_param("conversation_id")}, export_conversation},
      {"get_health", {}, get_health},
      {"open_external", {string_param("url")}, open_external},
      {"get_changelog", {}, get_changelog},
      {"get_locale_catalog", {Param{"locale", ParamType::String, Json(nullptr), true}}, get_locale_catalog},
      {"shutdown", {}, shutdown},
  };
}

}  // namespace zorvik
