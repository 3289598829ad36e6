#include "zorvik/installation/setup_manager.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/version.hpp"
#include "zorvik/installation/uninstall.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/platform/winget.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t VERSION_CHARS = 120;
constexpr std::size_t RESULT_OUTPUT_CHARS = 2000;
constexpr std::size_t DOWNLOAD_DETAIL_CHARS = 300;
constexpr int STATE_VERSION = 1;

struct RegistryKey {
  os::RegistryHive hive;
  const char* path;
};

// Where the WebView2 runtime registers, in the order they are asked.
constexpr RegistryKey WEBVIEW2_CLIENT_KEYS[] = {
    {os::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients"},
    {os::RegistryHive::CurrentUser, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients"},
    {os::RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients"},
};

// Halves go to the even neighbour, as the progress figures are defined.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

bool model_installed(const Json& status) {
  for (const auto& record : status["components"]) {
    if (record["id"] == "model") return record["installed"].get<bool>();
  }
  return false;
}

int clamp_percent(int percent) { return std::clamp(percent, 0, 100); }

double seconds_of(milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

std::string first_line(std::string_view output) {
  const std::string trimmed = text::trim(text::sanitize_utf8(output));
  const std::size_t end = trimmed.find_first_of("\r\n");
  return text::cut(text::trim(std::string_view(trimmed).substr(0, end)), VERSION_CHARS);
}

// The first line of `program --version`, or nothing when it fails, runs past
// its limit or prints nothing.
std::optional<std::string> version_of(const stdfs::path& program, milliseconds limit) {
  try {
    process::ProcessOptions options;
    options.timeout = limit;
    const auto result = process::run({program.string(), "--version"}, options);
    if (!result.succeeded()) return std::nullopt;
    std::string line = first_line(result.standard_output);
    if (line.empty()) line = first_line(result.standard_error);
    if (line.empty()) return std::nullopt;
    return line;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<http::Response> get(const std::string& url, milliseconds limit) {
  http::Request request;
  request.url = url;
  // The limit holds for the whole answer: a server that sends a byte now
  // and then must not keep the check (and the main lock) for minutes.
  request.connect_timeout = seconds_of(limit);
  request.read_timeout = seconds_of(limit);
  request.total_timeout = seconds_of(limit);
  request.max_body_bytes = 16 * 1024 * 1024;
  try {
    return http::send(request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Splits a byte stream into lines ended by LF, CR or CR LF.
class LineCutter {
 public:
  template <typename Sink>
  void feed(std::string_view data, Sink&& sink) {
    for (const char character : data) {
      const bool pair_end = after_cr_ && character == '\n';
      after_cr_ = character == '\r';
      if (pair_end) continue;
      if (character == '\n' || character == '\r') {
        sink(std::move(pending_));
        pending_.clear();
      } else {
        pending_.push_back(character);
      }
    }
  }
  template <typename Sink>
  void finish(Sink&& sink) {
    if (!pending_.empty()) sink(std::move(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
  bool after_cr_ = false;
};

// Lines from the reader thread; nothing queued means the output ended.
class LineQueue {
 public:
  void push(std::optional<std::string> line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  // Waits up to `limit`; false when nothing came.
  bool pop(milliseconds limit, std::optional<std::string>& line) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [this] { return !lines_.empty(); })) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<std::string>> lines_;
};

// A started program and its reader; whatever way the caller leaves, the
// group is killed before the reader is joined, so that the join cannot hang.
struct WatchedProgram {
  std::unique_ptr<process::ChildProcess> child;
  std::jthread reader;
  ~WatchedProgram() {
    if (child) child->kill();
    if (reader.joinable()) reader.join();
  }
};

}  // namespace

std::optional<std::string_view> winget_package(std::string_view component) {
  for (const auto& [id, package] : WINGET_PACKAGES) {
    if (id == component) return package;
  }
  return std::nullopt;
}

bool webview2_listed(const std::vector<std::string>& client_names) {
  for (const auto& name : client_names) {
    if (text::fold_case(name).find("webview2") != std::string::npos) return true;
  }
  return false;
}

int download_percent(int printed) { return std::min(95, 74 + round_even(printed * 0.21)); }

ProgramOutput run_program_output(const std::vector<std::string>& arguments, milliseconds limit,
                                 const std::function<void(const std::string&)>& on_line, std::stop_token cancel,
                                 const SetupLimits& limits, const std::string& cancelled_message) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  LineQueue queue;
  WatchedProgram program;
  program.child = process::ChildProcess::start(arguments);
  program.reader = std::jthread([&queue, child = program.child.get()] {
    os::set_current_thread_name("zorvik-setup-output");
    LineCutter cutter;
    const auto deliver = [&queue](std::string line) { queue.push(std::move(line)); };
    for (std::string data = child->read_output(); !data.empty(); data = child->read_output()) {
      cutter.feed(data, deliver);
    }
    cutter.finish(deliver);
    queue.push(std::nullopt);
  });

  ProgramOutput result;
  bool ended = false;
  for (;;) {
    const auto exit_code = program.child->poll_exit();
    if (exit_code && ended) {
      result.exit_code = exit_code;
      return result;
    }
    if (cancel.stop_requested()) {
      program.child->terminate();
      if (!program.child->wait_for(limits.terminate_grace)) program.child->kill();
      throw SetupCancelled(cancelled_message);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      program.child->kill();
      return result;
    }
    std::optional<std::string> line;
    if (!queue.pop(limits.poll, line)) continue;
    if (!line) {
      ended = true;
      // The output is over; the loop now only waits for the exit.
      if (!program.child->poll_exit()) program.child->wait_for(limits.poll);
      continue;
    }
    result.output += *line + "\n";
    if (on_line) on_line(*line);
  }
}

SetupManager::SetupManager(std::optional<Settings> settings, SetupPlatform platform, SetupLimits limits)
    : settings_(settings ? std::move(*settings) : load_settings()),
      platform_(std::move(platform)),
      limits_(limits),
      locale_(normalize_locale(settings_.identity.language)),
      state_path_((settings_.project_root.empty() ? app_home() : settings_.project_root) / "data" /
                  "setup-state.json") {}

std::string SetupManager::text(std::string_view key, const Json& values) const {
  return translate(key, locale_, values);
}

bool SetupManager::ollama_online() const {
  const auto response = get(base_url(settings_.models.ollama_url) + "/api/version", limits_.server_check);
  return response && response->status == 200;
}

std::vector<std::string> SetupManager::ollama_models() const {
  std::vector<std::string> names;
  const auto response = get(base_url(settings_.models.ollama_url) + "/api/tags", limits_.model_list);
  if (!response || !response->ok()) return names;
  const auto body = json::try_parse(response->body);
  if (!body || !body->is_object() || !body->contains("models") || !(*body)["models"].is_array()) return names;
  for (const auto& entry : (*body)["models"]) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
      names.push_back(entry["name"].get<std::string>());
    }
  }
  return names;
}

Json SetupManager::component(std::string_view id, bool installed, const Json& detail,
                             std::string_view detail_key) const {
  const std::string prefix = "setup.component." + std::string(id);
  const Json label_values =
      id == "model" ? Json::object({{"model", settings_.models.local_model}}) : Json::object();
  const auto package = winget_package(id);
  Json record = Json::object();
  record["id"] = id;
  record["label"] = text(prefix + ".label", label_values);
  record["label_key"] = prefix + ".label";
  record["label_values"] = label_values;
  record["required"] = id != "node";
  record["installed"] = installed;
  record["detail"] = detail_key.empty() ? detail : Json(text(detail_key));
  record["detail_key"] = detail_key.empty() ? Json(nullptr) : Json(detail_key);
  record["detail_values"] = Json::object();
  record["installer"] = package ? Json(*package) : Json(nullptr);
  record["description"] = text(prefix + ".description");
  record["description_key"] = prefix + ".description";
  record["why"] = text(prefix + ".why");
  record["why_key"] = prefix + ".why";
  record["estimate"] = text(prefix + ".estimate");
  record["estimate_key"] = prefix + ".estimate";
  record["automatic"] = package.has_value() || id == "model";
  return record;
}

Json SetupManager::command_component(std::string_view id, std::string_view program) const {
  const auto path = process::find_program(program);
  if (!path) return component(id, false, nullptr, missing_detail_key(id));
  const auto version = version_of(*path, limits_.version_command);
  if (!version) return component(id, true, nullptr, "setup.component.installed");
  return component(id, true, *version, "");
}

std::string SetupManager::missing_detail_key(std::string_view id) const {
  // Nothing installs programs here: the detail says how to get this one on
  // this system (its package manager, or the maker's own page).
  if (platform_.system == os::HostSystem::Linux) return "setup.component." + std::string(id) + ".get_linux";
  return "setup.component.not_found";
}

Json SetupManager::model_component(bool online, const std::vector<std::string>& models) const {
  const bool installed =
      online && std::find(models.begin(), models.end(), settings_.models.local_model) != models.end();
  const char* key = installed ? "setup.component.model.ready"
                    : online  ? "setup.component.model.not_downloaded"
                              : "setup.component.model.ollama_offline";
  return component("model", installed, nullptr, key);
}

bool SetupManager::webview2_installed() const {
  if (platform_.system != os::HostSystem::Windows) return true;
  for (const auto& key : WEBVIEW2_CLIENT_KEYS) {
    if (webview2_listed(platform_.registry.subkey_values(key.hive, key.path, "name"))) return true;
  }
  return false;
}

std::optional<std::string> SetupManager::completed_at() const {
  const auto text = fs::try_read_file(state_path_);
  const auto state = text ? json::try_parse(*text) : std::nullopt;
  if (!state || !state->is_object() || !state->contains("completed_at")) return std::nullopt;
  const Json& value = (*state)["completed_at"];
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return value.get<std::string>();
}

void SetupManager::write_state() const {
  fs::atomic_write_json(state_path_, Json::object({{"completed_at", time::now_iso()}, {"version", STATE_VERSION}}));
}

Json SetupManager::inspect() const {
  // The slow questions (three version commands, the server) run at once.
  auto git = std::async(std::launch::async, [this] { return command_component("git", "git"); });
  auto ollama = std::async(std::launch::async, [this] { return command_component("ollama", "ollama"); });
  auto node = std::async(std::launch::async, [this] { return command_component("node", "node"); });
  const bool online = ollama_online();
  const std::vector<std::string> models = online ? ollama_models() : std::vector<std::string>();

  Json components = Json::array();
  components.push_back(component("runtime", true, "Zorvik " + std::string(VERSION), ""));
  components.push_back(git.get());
  components.push_back(ollama.get());
  components.push_back(component("webview2", webview2_installed(), nullptr, "setup.component.webview2.detail"));
  components.push_back(node.get());
  components.push_back(model_component(online, models));

  bool ready = true;
  for (const auto& record : components) {
    if (record["required"].get<bool>() && !record["installed"].get<bool>()) ready = false;
  }
  const auto identity = os::system_identity();
  const auto completed = completed_at();
  std::error_code error;
  Json status = Json::object();
  status["first_run"] = !completed.has_value();
  status["ready"] = ready;
  status["platform"] = identity.name + " " + identity.release + " (" + identity.architecture + ")";
  status["frozen"] = !platform_.executable.empty() &&
                     (stdfs::is_regular_file(platform_.executable.parent_path() / MARKER_NAME, error) ||
                      packaged_install(platform_.executable).has_value());
  status["winget"] = process::find_program(os::WINGET_PROGRAM).has_value();
  status["components"] = std::move(components);
  status["completed_at"] = completed ? Json(*completed) : Json(nullptr);
  return status;
}

Json SetupManager::mark_complete_if_ready() {
  Json status = inspect();
  if (!status["ready"].get<bool>()) return status;
  write_state();
  return inspect();
}

void SetupManager::start_ollama_if_needed() const {
  if (ollama_online() || !process::find_program("ollama")) return;
  try {
    process::start_detached({"ollama", "serve"});
  } catch (const std::exception&) {
    return;
  }
  for (int attempt = 0; attempt < limits_.server_start_attempts; ++attempt) {
    if (ollama_online()) return;
    time::sleep_for(seconds_of(limits_.server_start_interval));
  }
}

Json SetupManager::report(std::string_view stage, int percent, std::string_view key, const Json& values) const {
  Json entry = Json::object();
  entry["stage"] = stage;
  entry["percent"] = clamp_percent(percent);
  entry["message"] = text(key, values);
  entry["at"] = time::now_iso();
  entry["message_key"] = key;
  entry["message_values"] = values;
  entry["detail"] = "";
  entry["detail_key"] = nullptr;
  entry["detail_values"] = Json::object();
  return entry;
}

void SetupManager::check_cancel(std::stop_token cancel) const {
  if (cancel.stop_requested()) throw SetupCancelled(text("setup.backend.cancelled"));
}

Json SetupManager::install_package(std::string_view id, std::string_view package, std::stop_token cancel) const {
  const auto arguments = os::winget_install_arguments(package);
  try {
    const auto run = run_program_output(arguments, limits_.install, {}, cancel, limits_, text("setup.backend.cancelled"));
    if (!run.exit_code) {
      return Json::object({{"id", id}, {"ok", false},
                           {"error", "winget install " + std::string(package) + " timed out after " +
                                         std::to_string(limits_.install.count() / 1000) + " seconds"}});
    }
    return Json::object({{"id", id}, {"ok", *run.exit_code == 0}, {"code", *run.exit_code},
                         {"output", text::tail(text::trim(text::sanitize_utf8(run.output)), RESULT_OUTPUT_CHARS)}});
  } catch (const process::ProcessStartError& error) {
    return Json::object({{"id", id}, {"ok", false}, {"error", error.what()}});
  }
}

Json SetupManager::download_model(const SetupProgress& progress, std::stop_token cancel) const {
  const std::string& model = settings_.models.local_model;
  if (!is_valid_model_name(model)) {
    return Json::object({{"id", "model"}, {"ok", false}, {"error", text("setup.backend.invalid_model")},
                         {"error_key", "setup.backend.invalid_model"}});
  }
  static const Regex percentage(R"((?<![0-9])([0-9]{1,3})%)");
  const auto on_line = [&](const std::string& raw) {
    const std::string line = text::sanitize_utf8(raw);
    const auto found = percentage.search(line);
    if (!found || !progress) return;
    const std::string printed = found->str(1);
    Json entry = Json::object();
    entry["stage"] = "model";
    entry["percent"] = clamp_percent(download_percent(std::stoi(printed)));
    entry["message"] = text("setup.backend.model_progress", Json::object({{"percent", printed}}));
    entry["at"] = time::now_iso();
    entry["message_key"] = "setup.backend.model_progress";
    entry["message_values"] = Json::object({{"percent", printed}});
    entry["component"] = "model";
    entry["detail"] = text::tail(text::trim(line), DOWNLOAD_DETAIL_CHARS);
    progress(entry);
  };
  try {
    const auto run = run_program_output({"ollama", "pull", model}, limits_.download, on_line, cancel, limits_,
                                        text("setup.backend.cancelled"));
    if (!run.exit_code) {
      return Json::object({{"id", "model"}, {"ok", false},
                           {"error", "ollama pull " + model + " timed out after " +
                                         std::to_string(limits_.download.count() / 1000) + " seconds"}});
    }
    return Json::object({{"id", "model"}, {"ok", *run.exit_code == 0}, {"code", *run.exit_code},
                         {"output", text::tail(text::trim(text::sanitize_utf8(run.output)), RESULT_OUTPUT_CHARS)}});
  } catch (const process::ProcessStartError& error) {
    return Json::object({{"id", "model"}, {"ok", false}, {"error", error.what()}});
  }
}

Json SetupManager::auto_install(bool include_optional, const SetupProgress& progress, std::stop_token cancel) {
  const auto emit = [&progress](const Json& entry) {
    if (progress) progress(entry);
  };
  emit(report("scan", 3, "setup.backend.scanning"));
  Json status = inspect();
  const auto early = [&](const char* key) {
    return Json::object({{"ok", false}, {"error", text(key)}, {"error_key", key}, {"status", status}});
  };
  if (platform_.system == os::HostSystem::Linux) return early("setup.backend.linux_manual");
  if (platform_.system != os::HostSystem::Windows) return early("setup.backend.windows_only");
  if (!status["winget"].get<bool>()) return early("setup.backend.winget_missing");

  std::vector<const Json*> installable;
  for (const auto& record : status["components"]) {
    const bool wanted = record["required"].get<bool>() || include_optional;
    if (!record["installed"].get<bool>() && record["id"] != "model" && wanted) installable.push_back(&record);
  }
  const double total = static_cast<double>(installable.size() + 2);
  int done = 0;
  Json results = Json::array();
  for (const Json* record : installable) {
    const std::string id = (*record)["id"];
    const auto package = winget_package(id);
    if (!package) continue;
    check_cancel(cancel);
    const int base = 8 + round_even(done / std::max(1.0, total) * 58);
    const Json label_values = Json::object({{"component", (*record)["label"]}});
    Json starting = report("install", base, "setup.backend.installing", label_values);
    starting["detail"] = text("setup.backend.official_source");
    starting["detail_key"] = "setup.backend.official_source";
    starting["component"] = id;
    emit(starting);

    Json result = install_package(id, *package, cancel);
    ++done;
    const bool ok = result["ok"].get<bool>();
    Json finished = report("install", base + round_even(58 / std::max(1.0, total)),
                           ok ? "setup.backend.install_completed" : "setup.backend.install_failed", label_values);
    finished["detail"] = result.contains("output") ? result["output"] : result.contains("error") ? result["error"] : "";
    finished["component"] = id;
    finished["state"] = ok ? "completed" : "failed";
    emit(finished);
    results.push_back(std::move(result));
  }

  check_cancel(cancel);
  Json service = report("service", 70, "setup.backend.preparing_service");
  service["component"] = "ollama";
  emit(service);
  if (platform_.refresh_search_path) {
    platform_.refresh_search_path();
  } else {
    os::refresh_search_path(platform_.registry);
  }
  start_ollama_if_needed();

  status = inspect();
  if (!model_installed(status) && process::find_program("ollama")) {
    check_cancel(cancel);
    Json downloading = report("model", 74, "setup.backend.downloading_model",
                              Json::object({{"model", settings_.models.local_model}}));
    downloading["detail"] = text("setup.backend.model_download_detail");
    downloading["detail_key"] = "setup.backend.model_download_detail";
    downloading["component"] = "model";
    emit(downloading);
    results.push_back(download_model(progress, cancel));
  }

  check_cancel(cancel);
  emit(report("verify", 96, "setup.backend.verifying"));
  status = inspect();
  const bool ready = status["ready"].get<bool>();
  if (ready) {
    write_state();
    status = inspect();
  }
  Json complete = report("complete", 100, ready ? "setup.backend.ready" : "setup.backend.attention_needed");
  complete["state"] = ready ? "completed" : "failed";
  emit(complete);

  const Json error_key = ready ? Json(nullptr) : Json("setup.backend.manual_action_needed");
  return Json::object({{"ok", ready},
                       {"results", std::move(results)},
                       {"status", std::move(status)},
                       {"error", ready ? Json(nullptr) : Json(text("setup.backend.manual_action_needed"))},
                       {"error_key", error_key}});
}

}  // namespace zorvik
