// The first-run setup: checks the prerequisites of the local runtime (the
// program itself, git, Ollama, the WebView2 runtime, Node.js, the default
// local model), installs the missing ones through winget on Windows (on Linux
// it says how to get each one from the system's package manager or its
// maker, and installs nothing),
// starts the Ollama server, downloads the default model with `ollama pull`,
// and records a completed setup in data/setup-state.json under the home.
//
// Records are JSON maps with their members in a fixed order (they go to the
// page as they are); every user-facing text comes from the locale catalogs
// in the language of `identity.language`.
//
// installation/ may include every folder up to agent/.
//
// Thread-safety: inspect() may run on any number of threads at once.
// auto_install() runs on one worker thread; its progress callback is called
// on that thread, and its stop token may be fired from any other.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/models/model_manager.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/registry.hpp"
#include "zorvik/platform/system_info.hpp"

namespace zorvik {

// Raised when the setup is cancelled; the message is the locale's
// "setup.backend.cancelled".
class SetupCancelled : public Error {
 public:
  explicit SetupCancelled(const std::string& message) : Error(message, ErrorKind::Cancelled) {}
  std::string_view type_name() const override { return "SetupCancelled"; }
};

// Component id to its package in the Windows package manager.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> WINGET_PACKAGES{{
    {"git", "Git.Git"},
    {"ollama", "Ollama.Ollama"},
    {"webview2", "Microsoft.EdgeWebView2Runtime"},
    {"node", "OpenJS.NodeJS.LTS"},
}};

// The package id of a component, or nothing.
std::optional<std::string_view> winget_package(std::string_view component);

// Facts about the machine that the setup acts on; tests replace them.
struct SetupPlatform {
  os::HostSystem system = os::host_system();
  os::RegistryReader registry = os::system_registry();
  // Makes programs installed meanwhile reachable (the registry's search
  // path appended on Windows). Empty: os::refresh_search_path(registry).
  std::function<void()> refresh_search_path;
  // The running program; an installed copy has its marker beside it.
  std::filesystem::path executable = os::executable_path();
};

struct SetupLimits {
  std::chrono::milliseconds version_command{5'000};
  // Ollama's /api/version and /api/tags: each answer whole within its limit.
  std::chrono::milliseconds server_check{1'500};
  std::chrono::milliseconds model_list{3'000};
  std::chrono::milliseconds install{900'000};
  std::chrono::milliseconds download{7'200'000};
  // How long a cancelled program has after the polite stop.
  std::chrono::milliseconds terminate_grace{5'000};
  // How often a running program's loop looks at the cancel flag.
  std::chrono::milliseconds poll{200};
  int server_start_attempts = 30;
  std::chrono::milliseconds server_start_interval{350};
};

// Called with each progress report.
using SetupProgress = std::function<void(const Json& report)>;

// The WebView2 rule: some registered client name contains "webview2",
// ignoring case.
bool webview2_listed(const std::vector<std::string>& client_names);

// A model name that `ollama pull` may be given: the model manager's rule
// (is_valid_model_name of models/model_manager.hpp), shared so that both
// refuse the same path-like names.

// The download report's percentage for a printed percentage p:
// min(95, 74 + round(p × 0.21)), halves to even.
int download_percent(int printed);

// What a program run by the setup produced.
struct ProgramOutput {
  std::optional<int> exit_code;  // nothing when the time limit ended it
  std::string output;            // its lines, each followed by "\n"
};

// Runs a program with its output merged, handing each line (ended by LF,
// CR or both) to `on_line` on the calling thread while a reader thread
// ("zorvik-setup-output") fills a queue. Every `limits.poll` the loop looks
// at `cancel`: when it fires the process group is terminated, killed after
// `limits.terminate_grace`, and SetupCancelled (with `cancelled_message`) is
// thrown. Past `limit` the group is killed and the output so far returned
// without an exit code. Throws ProcessStartError when it cannot start.
ProgramOutput run_program_output(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                                 const std::function<void(const std::string& line)>& on_line,
                                 std::stop_token cancel, const SetupLimits& limits,
                                 const std::string& cancelled_message);

class SetupManager {
 public:
  // Settings absent: loaded from the settings file.
  explicit SetupManager(std::optional<Settings> settings = std::nullopt, SetupPlatform platform = {},
                        SetupLimits limits = {});

  // The status record: first_run, ready, platform, frozen, winget,
  // components, completed_at. Never throws for what it finds.
  Json inspect() const;

  // Installs what is missing (see the header comment) and returns {ok,
  // results, status, error, error_key}; early {ok false, error, error_key,
  // status} off Windows or without winget. Throws SetupCancelled when
  // `cancel` fires; then nothing after that point runs and the state file is
  // not written.
  Json auto_install(bool include_optional = false, const SetupProgress& progress = {}, std::stop_token cancel = {});

  // Inspects; when ready, records the completion and inspects again.
  Json mark_complete_if_ready();

  // Starts `ollama serve` when the server does not answer and the program is
  // on the search path, then waits for it to answer; failures are ignored.
  void start_ollama_if_needed() const;

  const std::filesystem::path& state_path() const { return state_path_; }
  const std::string& locale() const { return locale_; }

 private:
  bool ollama_online() const;
  std::vector<std::string> ollama_models() const;
  Json component(std::string_view id, bool installed, const Json& detail, std::string_view detail_key) const;
  Json command_component(std::string_view id, std::string_view program) const;
  // The detail key of a program component that is not on the search path.
  std::string missing_detail_key(std::string_view id) const;
  Json model_component(bool online, const std::vector<std::string>& models) const;
  bool webview2_installed() const;
  std::optional<std::string> completed_at() const;
  void write_state() const;

  Json install_package(std::string_view id, std::string_view package, std::stop_token cancel) const;
  Json download_model(const SetupProgress& progress, std::stop_token cancel) const;
  Json report(std::string_view stage, int percent, std::string_view key, const Json& values = Json::object()) const;
  void check_cancel(std::stop_token cancel) const;
  std::string text(std::string_view key, const Json& values = Json::object()) const;

  const Settings settings_;
  const SetupPlatform platform_;
  const SetupLimits limits_;
  const std::string locale_;
  const std::filesystem::path state_path_;
};

}  // namespace zorvik
