// The bridge's start-up, chat and conversation methods, and the small ones
// beside them (health, links, change log, locale catalogs, shutdown).
#include <chrono>
#include <filesystem>
#include <functional>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/agent/turn_help.hpp"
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
constexpr std::int64_t MAX_LISTED = 200;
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

Json localized(State& state, const Json& failure);
void publish_turn_end(State& state, bool ok, const TurnAnswer* answer);

// A failed turn: what to do about it, in the program's language, with the
// key for the page's.
Json turn_failed(State& state, ZorvikRuntime* runtime, const std::exception& error) {
  publish_turn_end(state, false, nullptr);
  Json result = failed(error.what());
  if (runtime == nullptr) return result;
  try {
    const Json detail = localized(state, turn_failure(runtime->agent(), error));
    result["error"] = detail["text"];
    result["error_detail"] = detail;
  } catch (const std::exception&) {
  }
  const auto current = state.current_conversation();
  result["conversation_id"] = current ? Json(*current) : Json(nullptr);
  return result;
}

bool uses_ollama(const Settings& settings) {
  return settings.models.local_runtime == "auto" || settings.models.local_runtime == "ollama";
}

Json conversation_view(State& state, ZorvikRuntime& runtime);
Json first_run(State& state, ZorvikRuntime& runtime);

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
                                     {"language", settings.identity.language},
                                     {"timezone", settings.identity.timezone}});
  result["modes"] = modes();
  result["conversation"] = conversation_view(state, *runtime);
  result["first_run"] = first_run(state, *runtime);
  return result;
}

// The conversation the next message continues: the current one, else (on a
// fresh start, unless the page asked for a new chat) the last one stored.
std::optional<std::string> continued_conversation(State& state, MemoryStore& memory) {
  if (auto current = state.current_conversation()) return current;
  if (state.new_chat_requested()) return std::nullopt;
  auto latest = memory.latest_conversation();
  if (latest) state.set_current_conversation(latest);
  return latest;
}

Json localized(State& state, const Json& failure) {
  const std::string key = failure["key"].get<std::string>();
  return Json::object({{"key", key},
                       {"params", failure["params"]},
                       {"text", state.catalogs.translate(key, state.locale(), failure["params"])}});
}

// Ends a turn on the page: the one "turn.ended" event.
void publish_turn_end(State& state, bool ok, const TurnAnswer* answer) {
  Json event = Json::object({{"type", "turn.ended"}, {"ok", ok}, {"stopped", answer != nullptr && answer->stopped}});
  event["message_id"] = answer != nullptr && answer->message_id != 0 ? Json(answer->message_id) : Json(nullptr);
  event["conversation_id"] = answer != nullptr ? Json(answer->conversation_id) : Json(nullptr);
  for (const char* key : {"provider", "server", "model"}) {
    event[key] = answer != nullptr ? answer->metadata.value(key, Json(nullptr)) : Json(nullptr);
  }
  if (answer != nullptr && answer->stopped) state.publish_turn_event(Json::object({{"type", "turn.stopped"}}));
  state.publish_turn_event(std::move(event));
}

// One chat turn under the main lock (the caller holds it): `prepare` runs on
// the store before the turn (regenerate and edit take messages away there).
Json run_turn(State& state, const std::string& prompt, const Json& arguments,
              const std::function<void(MemoryStore&, const std::string&)>& prepare = {}) {
  std::shared_ptr<ZorvikRuntime> runtime;
  const std::stop_token stop = state.begin_turn();
  struct TurnEnd {
    State& state;
    ~TurnEnd() { state.end_turn(); }
  } turn_end{state};
  try {
    state.ollama.ensure();
    runtime = state.runtime();
    TurnRequest request;
    request.prompt = prompt;
    request.conversation_id = continued_conversation(state, runtime->memory());
    if (prepare && request.conversation_id) prepare(runtime->memory(), *request.conversation_id);
    request.mode = arguments["mode"].get<std::string>();
    request.research_mode = arguments["research_mode"].get<bool>();
    request.keep_stopped_answer = true;
    const TurnAnswer answer = runtime->agent().ask(request, stop);
    state.set_current_conversation(answer.conversation_id);
    publish_turn_end(state, true, &answer);
    return Json::object({{"ok", true},
                         {"answer", answer.answer},
                         {"conversation_id", answer.conversation_id},
                         {"message_id", answer.message_id},
                         {"stopped", answer.stopped},
                         {"metadata", answer.metadata}});
  } catch (const CancelledError& error) {
    if (!stop.stop_requested()) return turn_failed(state, runtime.get(), error);
    // Stopped before anything was stored.
    publish_turn_end(state, true, nullptr);
    const auto current = state.current_conversation();
    return Json::object({{"ok", true},
                         {"answer", ""},
                         {"conversation_id", current ? Json(*current) : Json(nullptr)},
                         {"message_id", nullptr},
                         {"stopped", true},
                         {"metadata", Json::object({{"stopped", true}})}});
  } catch (const std::exception& error) {
    return turn_failed(state, runtime.get(), error);
  }
}

Json send_message(State& state, const Json& arguments) {
  const std::string prompt = text::trim(arguments["prompt"].get<std::string>());
  if (prompt.empty()) return failed(EMPTY_PROMPT_MESSAGE);
  std::lock_guard lock(state.main_lock);
  return run_turn(state, prompt, arguments);
}

Json cancel_turn(State& state, const Json&) {
  return Json::object({{"ok", true}, {"stopped", state.cancel_turn()}});
}

// The last user message asked again: it and what follows leave the store,
// and the same text is sent as a new turn.
Json regenerate_answer(State& state, const Json& arguments) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  const auto conversation = continued_conversation(state, runtime->memory());
  const auto last = conversation ? runtime->memory().last_message(*conversation, "user") : std::nullopt;
  if (!last) {
    const Json detail = localized(state, Json::object({{"key", "errors.nothing_to_regenerate"}, {"params", Json::object()}}));
    return Json::object({{"ok", false}, {"error", detail["text"]}, {"error_detail", detail}});
  }
  const std::int64_t from = last->id;
  return run_turn(state, last->content, arguments,
                  [from](MemoryStore& memory, const std::string& id) { memory.remove_messages_from(id, from); });
}

// The last user message replaced: it and what follows leave the store, and
// the new text is sent in the same conversation.
Json edit_last_message(State& state, const Json& arguments) {
  const std::string prompt = text::trim(arguments["prompt"].get<std::string>());
  if (prompt.empty()) return failed(EMPTY_PROMPT_MESSAGE);
  std::lock_guard lock(state.main_lock);
  return run_turn(state, prompt, arguments, [](MemoryStore& memory, const std::string& id) {
    if (const auto last = memory.last_message(id, "user")) memory.remove_messages_from(id, last->id);
  });
}

Json reset_conversation(State& state, const Json&) {
  state.request_new_chat();
  return ok_result();
}

Json conversation_view(State& state, ZorvikRuntime& runtime) {
  const auto id = continued_conversation(state, runtime.memory());
  Json messages = Json::array();
  if (!id) return Json::object({{"conversation_id", nullptr}, {"title", nullptr}, {"messages", std::move(messages)}});
  for (const auto& message : runtime.memory().get_messages(*id, LOADED_MESSAGES)) {
    messages.push_back(message.to_page_json());
  }
  Json title = nullptr;
  for (const auto& summary : runtime.memory().list_conversations(MAX_LISTED)) {
    if (summary.id == *id) title = summary.title ? Json(*summary.title) : Json(nullptr);
  }
  return Json::object({{"conversation_id", *id}, {"title", std::move(title)}, {"messages", std::move(messages)}});
}

Json get_current_conversation(State& state, const Json&) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  return conversation_view(state, *runtime);
}

Json search_conversations(State& state, const Json& arguments) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  Json found = Json::array();
  for (const auto& match : runtime->memory().find_conversations(arguments["query"].get<std::string>(),
                                                                arguments["limit"].get<std::int64_t>())) {
    found.push_back(match.to_json());
  }
  return found;
}

// Each need with its texts in the program's language.
Json first_run(State& state, ZorvikRuntime& runtime) {
  Json status = first_run_status(runtime.agent());
  for (auto& need : status["needs"]) {
    need["text"] = state.catalogs.translate(need["key"].get<std::string>(), state.locale(), need["params"]);
    need["fix"]["text"] =
        state.catalogs.translate(need["fix"]["key"].get<std::string>(), state.locale(), need["fix"]["params"]);
  }
  return status;
}

Json get_first_run_status(State& state, const Json&) {
  std::lock_guard lock(state.main_lock);
  const auto runtime = state.runtime();
  return first_run(state, *runtime);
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
  for (const auto& message : runtime->memory().get_messages(id, LOADED_MESSAGES)) {
    messages.push_back(message.to_page_json());
  }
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
  // The next message starts a new conversation, not the latest other one.
  if (state.current_conversation() == id) state.request_new_chat();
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
      {"cancel_turn", {}, cancel_turn},
      {"regenerate_answer",
       {Param{"mode", ParamType::String, Json("auto")}, Param{"research_mode", ParamType::Boolean, Json(false)}},
       regenerate_answer},
      {"edit_last_message",
       {string_param("prompt"), Param{"mode", ParamType::String, Json("auto")},
        Param{"research_mode", ParamType::Boolean, Json(false)}},
       edit_last_message},
      {"reset_conversation", {}, reset_conversation},
      {"get_current_conversation", {}, get_current_conversation},
      {"search_conversations", {string_param("query"), Param{"limit", ParamType::Integer, Json(50)}},
       search_conversations},
      {"get_first_run_status", {}, get_first_run_status},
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
