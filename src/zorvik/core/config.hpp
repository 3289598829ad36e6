// The validated settings record, loaded from the one settings file under the
// application home, migrated from older layouts, overlaid by the cloud
// environment variables and path-resolved.
//
// A loaded Settings is a plain value: copy it freely, share it read-only.
// Loading touches the process environment (the .env merge), so it belongs to
// start-up and to the runtime's construction, not to concurrent workers.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

inline constexpr int LATEST_CONFIG_VERSION = 14;
inline constexpr const char* DEEPSEEK_BASE_URL = "https://api.deepseek.com";
inline constexpr const char* DEFAULT_DEEPSEEK_MODEL = "deepseek-v4-flash";

struct IdentitySettings {
  std::string name = "زورفيك";
  std::string owner = "Zelmor";
  std::string language = "ar";
  std::string timezone = "Asia/Dubai";
};

struct ModelSettings {
  std::string mode = "auto";
  std::string local_runtime = "auto";
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string llama_cpp_url = "http://127.0.0.1:8080/v1";
  std::string llama_cpp_model;
  std::string vllm_url = "http://127.0.0.1:8000/v1";
  std::string vllm_model;
  std::string local_model = "qwen3.5:9b";
  std::string deep_local_model = "qwen3:32b";
  std::string cloud_provider = "disabled";
  std::string cloud_base_url;
  std::string cloud_model;
  double timeout_seconds = 180;
  long long max_tool_rounds = 12;
};

struct PolicySettings {
  std::vector<std::filesystem::path> read_roots;
  std::vector<std::filesystem::path> write_roots;
  long long max_read_bytes = 200000;
  long long max_tool_output_chars = 12000;
  bool allow_cloud_with_local_content = false;
  bool confirm_shell = true;
};

struct MemorySettings {
  std::filesystem::path database = "data/zorvik.db";
  std::filesystem::path audit_log = "logs/audit.jsonl";
  long long recall_limit = 5;
  long long conversation_history_limit = 80;
  long long context_char_budget = 60000;
  long long cross_conversation_recall_limit = 4;
};

struct TaskSettings {
  double timeout_seconds = 3600;
  long long max_tool_calls = 80;
  long long max_retries = 2;
  double retry_base_seconds = 0.5;
  double event_poll_seconds = 0.35;
};

struct UiSettings {
  std::string font_family = "segoe";
  long long interface_font_size = 14;
  long long chat_font_size = 15;
};

struct CodingSettings {
  std::filesystem::path worktree_root = "data/worktrees";
  double command_timeout_seconds = 300;
  long long max_patch_bytes = 200000;
};

struct RepositorySettings {
  long long max_files = 20000;
  long long max_file_bytes = 500000;
  long long context_char_budget = 18000;
  bool semantic_enabled = false;
  long long cache_max_entries = 2000;
};

struct TeamSettings {
  long long max_parallel = 4;
  long long result_char_limit = 6000;
  double default_step_timeout_seconds = 900;
};

struct RoutingSettings {
  std::string profile = "balanced";
  double max_cost_usd = 0.25;
  long long context_char_budget = 60000;
  bool fallback_enabled = true;
  bool hedged_requests_enabled = false;
  double hedge_delay_seconds = 2.0;
};

struct PlatformSettings {
  bool plugins_enabled = false;
  bool encrypted_sync_enabled = false;
  bool remote_execution_enabled = false;
  bool telemetry_enabled = false;
};

struct AccessSettings {
  bool device_control_enabled = false;
  bool confirm_device_changes = true;
  bool trusted_file_access_enabled = false;
};

struct ResearchSettings {
  // Hosts that deep research never takes a source from (their subdomains
  // too). Optional in the file: written only when not empty.
  std::vector<std::string> excluded_domains;
};

struct McpServerConfig {
  std::string name;
  std::string transport = "stdio";
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  bool enabled = true;
  std::string risk = "confirm";
  // Variables set in the server's environment (also ones otherwise kept from
  // it, such as API keys). Shown by name only.
  std::map<std::string, std::string> env;
  // A call's limit; absent: a call may run as long as it takes.
  std::optional<double> timeout_seconds;
};

struct Settings {
  int schema_version = LATEST_CONFIG_VERSION;
  IdentitySettings identity;
  ModelSettings models;
  PolicySettings policy;
  MemorySettings memory;
  TaskSettings tasks;
  UiSettings ui;
  CodingSettings coding;
  RepositorySettings repository;
  TeamSettings teams;
  RoutingSettings routing;
  PlatformSettings platform;
  AccessSettings access;
  ResearchSettings research;
  std::vector<McpServerConfig> mcp_servers;
  std::filesystem::path project_root;
  std::filesystem::path config_path;

  // Validates a decoded (already migrated) settings object. Missing keys take
  // their defaults; undeclared keys are ignored. Throws ValidationError
  // naming the field ("ui.chat_font_size: ...").
  static Settings from_json(const Json& raw);

  // The file form: every section and key, plus "project_root" and
  // "config_path" as text.
  Json to_json() const;

  // Resolves the root lists, the database, audit log, worktree and settings
  // paths against project_root; adds the device roots when device control is
  // on. Returns *this.
  Settings& resolve_paths();
};

// Returns the settings object migrated to the latest layout; the input is
// not changed. Throws ValidationError with "إصدار الإعدادات أحدث من إصدار
// زورفيك المثبت" for a file from a newer program.
Json migrate_config(const Json& raw);

// Applies the owner name rules; returns the name or throws ValidationError
// with the failed rule's message.
std::string normalize_owner_name(const std::optional<std::string>& value);

// Loads the settings (see app_paths.hpp for the home): merges .env, reads the
// given file, else ZORVIK_CONFIG, else config/zorvik.json under the home,
// else the packaged defaults; migrates, validates, resolves paths and applies
// the cloud overlay. Never writes a file. Throws FileNotFoundError for a
// named file that is missing, JsonParseError, or ValidationError.
Settings load_settings(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Merges NAME=value lines of a .env file into the process environment;
// variables already set keep their values. A missing file is no error.
void merge_env_file(const std::filesystem::path& path);

// The names of the variables that merge_env_file put into the environment in
// this process (the home's secrets: programs we start do not inherit them).
std::vector<std::string> env_file_variable_names();

}  // namespace zorvik
