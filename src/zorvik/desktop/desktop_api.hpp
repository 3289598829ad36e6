// The object the page calls: every method of the desktop bridge, reached by
// name through one dispatch table that decodes the arguments (a JSON array by
// position, an object by name, or nothing) against each method's typed
// parameters before anything runs.
//
// It owns the runtime, built on the first call that needs it (one runtime
// even when first calls overlap; none after shutdown), the current
// conversation, the main lock that serialises chat turns and conversation
// work, and the Ollama server it may have started. The host — the window,
// the browser-mode server or `zorvik bridge` — reaches the page through a
// PageChannel: approvals asked while a tool waits, and the streamed text of a
// chat turn.
//
// Thread-safety: call() may run on any number of threads at once; the
// methods take the locks they need. set_page and shutdown may be called from
// any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

namespace net {
class Resolver;
}

// What the host (window or browser server) offers the API for reaching the
// page.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Asks the page's window.zorvikApproval with the already shortened request
  // {"name": tool, "arguments": {...}}; blocks until the page answers; false
  // on any failure (no page, page gone, script error, host closing).
  virtual bool ask_approval(const Json& request) = 0;
  // As ask_approval, but withdrawn when `stop` fires: then false at once,
  // and the page's question is answered as refused. Hosts that cannot
  // withdraw keep waiting for the page.
  virtual bool ask_approval_until(const Json& request, std::stop_token stop) {
    (void)stop;
    return ask_approval(request);
  }
  // Delivers an event to the page as published ({"type": "answer.delta",
  // "delta": "...", ...}). Never blocks for long; dropping when no page
  // listens is fine.
  virtual void publish(const Json& event) = 0;
};

// Bad input to a call (unknown method, wrong arguments): hosts answer it as
// bad input (HTTP 400, or 404 for an unknown method; exit status 2) and
// nothing has run.
class BridgeInputError : public ValidationError {
 public:
  enum class Reason { UnknownMethod, BadArguments };
  BridgeInputError(const std::string& message, Reason reason) : ValidationError(message), reason_(reason) {}
  Reason reason() const { return reason_; }
  std::string_view type_name() const override { return "BridgeInputError"; }

 private:
  Reason reason_;
};

// Where the bridge looks for a local Ollama server (fixed, not a setting).
inline constexpr const char* OLLAMA_PROBE_URL = "http://127.0.0.1:11434/api/version";

struct OllamaStartLimits {
  std::chrono::milliseconds probe_timeout{1500};
  int attempts = 30;
  std::chrono::milliseconds interval{350};
  // How long a started server has to end after the polite stop.
  std::chrono::milliseconds stop_grace{3000};
};

struct DesktopOptions {
  // The settings file; absent: the application home's.
  std::optional<std::filesystem::path> config_path;
  // The application home (exports); absent: app_home().
  std::optional<std::filesystem::path> home;
  // The packaged resources (content/, locales/); absent: the program's.
  std::optional<std::filesystem::path> resources;
  // The host's way to the page; may be null (approvals are then refused).
  PageChannel* page = nullptr;
  // Tests point these at a fake server and shorten the waits.
  std::string ollama_probe_url = OLLAMA_PROBE_URL;
  OllamaStartLimits ollama_start;
  // Resolves the host names of links; absent: the system's resolver.
  std::shared_ptr<const net::Resolver> resolver;
  // Opens a checked link; absent: the system's default browser.
  std::function<bool(const std::string& url)> open_browser;
};

class DesktopAPI {
 public:
  explicit DesktopAPI(DesktopOptions options = {});
  // Runs shutdown() if it has not run.
  ~DesktopAPI();
  DesktopAPI(const DesktopAPI&) = delete;
  DesktopAPI& operator=(const DesktopAPI&) = delete;

  // The method names, in table order.
  static std::vector<std::string> methods();

  // Runs one method. `arguments` is a JSON array (positional), an object
  // (named) or null (none). Returns the result; throws BridgeInputError for
  // bad input (then nothing has run and no runtime was built), and lets the
  // failures that a method lets propagate escape (hosts report what()).
  Json call(std::string_view method, const Json& arguments);

  // Replaces the host's channel (null: none). Calls already asking the old
  // channel keep it.
  void set_page(PageChannel* page);

  // The `shutdown` method: running tasks paused, the runtime ended, an
  // Ollama server this object started ended. Idempotent; afterwards calls
  // that need the runtime fail.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The approval request as the page receives it: {"name", "arguments"} with
// every top-level string argument longer than 2000 characters cut to 2000
// and a note with its full length.
Json approval_request(const std::string& tool, const Json& arguments);

// The request as a script argument: compact JSON with "</" written as "<\/",
// so that it can never close a script element.
std::string approval_script_argument(const Json& request);

struct AgentEvent;

// Renders a locale key with its values in the program's language.
using Translator = std::function<std::string(const std::string& key, const Json& params)>;

// A chat event as the page receives it ({"type": "tool.started", ...}), or
// nothing for the events the page does not see (the bridge sends
// "turn.started"'s end, "turn.ended", itself).
std::optional<Json> page_event(const AgentEvent& event, const Translator& translate);

// Why a route was chosen, as a locale key: {"key", "params"}.
Json route_why(const Json& route);

// The short line the terminal prints for a page event (route, tool start and
// outcome), or nothing for events without one.
std::optional<std::string> step_line(const Json& page_event);

// An approval's preview as the terminal shows it: the command with its
// folder and shell, the addresses, the MCP call, or the files with their
// counts and the diff cut to `diff_lines` lines and the count of the rest.
std::string preview_text(const Json& preview, std::size_t diff_lines = 40);

// The export's text: title, then per message "## " label, content, blank
// lines between (see export_conversation).
struct ExportMessage {
  std::string role;
  std::string content;
};
std::string export_text(const std::vector<ExportMessage>& messages, std::string_view owner);

}  // namespace zorvik
