// Inside the desktop bridge: its shared state and the rows of its one
// dispatch table. Each area of methods (chat and conversations here; tasks,
// settings, models, coding later) defines its rows in its own
// desktop_api_<area>.cpp and the table joins them in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/desktop/ollama_launcher.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

class ZorvikRuntime;
struct AgentEvent;

struct DesktopAPI::State : std::enable_shared_from_this<DesktopAPI::State> {
  explicit State(DesktopOptions options);

  // The runtime, built when absent (one even when callers overlap). Throws
  // RuntimeClosedError after shutdown, or what building throws. Callers keep
  // the pointer for the whole of their work.
  std::shared_ptr<ZorvikRuntime> runtime();

  // The agent's approval callback: the shortened request to the page.
  bool approve(const std::string& tool, const Json& arguments);
  // Every event of the runtime's bus; the chat's streamed text goes to the
  // page.
  void on_event(const AgentEvent& event);

  std::optional<std::string> current_conversation();
  void set_current_conversation(std::optional<std::string> id);
  // True after reset_conversation: the page asked for a new chat, so the
  // last stored conversation is not taken up again.
  bool new_chat_requested();
  void request_new_chat();

  // The running chat turn's stop: begun under the main lock, fired by
  // cancel_turn from any thread. The token also withdraws the turn's
  // waiting approval.
  std::stop_token begin_turn();
  void end_turn();
  bool cancel_turn();  // false: no turn was running
  // Publishes a page event of the running chat turn (adds "turn_id").
  void publish_turn_event(Json event);
  // The language the program's own texts use: the settings' identity.language.
  std::string locale();

  void shutdown();

  const DesktopOptions options;
  const std::filesystem::path home;
  const std::filesystem::path resources;
  // The locale catalogs of those resources, read once and then cached.
  LocaleCatalogs catalogs;
  std::atomic<PageChannel*> page;
  OllamaLauncher ollama;

  // Serialises chat turns, conversation work, bootstrap and health; never
  // taken twice by one call.
  std::mutex main_lock;

 private:
  std::mutex runtime_mutex_;
  std::shared_ptr<ZorvikRuntime> runtime_;
  bool closed_ = false;

  std::mutex conversation_mutex_;
  std::optional<std::string> conversation_id_;
  bool new_chat_ = false;

  std::mutex turn_mutex_;
  std::optional<std::stop_source> turn_stop_;
  std::string turn_id_;
  std::atomic<std::uint64_t> approval_count_{0};
  std::uint64_t turn_count_ = 0;
};

enum class ParamType { String, Boolean, Integer, Number, Object, Array, Any };

struct Param {
  std::string name;
  ParamType type = ParamType::String;
  // Absent: the argument is required.
  std::optional<Json> fallback = std::nullopt;
  // Null is accepted (and passed on) as well as the type.
  bool nullable = false;
};

// The decoded arguments: an object with every parameter, by name.
using MethodHandler = std::function<Json(DesktopAPI::State& state, const Json& arguments)>;

struct MethodRow {
  std::string name;
  std::vector<Param> params;
  MethodHandler handler;
};

// The rows of the start-up, chat and conversation methods, in table order.
std::vector<MethodRow> chat_method_rows();

// The arguments checked against the row and completed with the defaults;
// throws BridgeInputError naming the method and the argument.
Json decode_arguments(const MethodRow& row, const Json& arguments);

}  // namespace zorvik
