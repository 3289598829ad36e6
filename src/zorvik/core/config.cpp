#include "zorvik/core/config.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <set>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

using Choices = std::initializer_list<const char*>;

struct Range {
  double minimum;
  double maximum;
};

constexpr Range ANY{-INFINITY, INFINITY};

// Whether a JSON number holds a value of the record's integer type (2^63,
// the first value past it, converts exactly to double).
bool fits_long_long(const Json& value, double number) {
  constexpr double LIMIT = 9223372036854775808.0;
  if (value.is_number_unsigned()) {
    return value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  }
  return number >= -LIMIT && number < LIMIT;
}

std::string number_text(double value) {
  Json number = value;
  if (value == std::floor(value) && std::fabs(value) < 1e15) number = static_cast<long long>(value);
  return json::dump(number);
}

// Reads one section of the decoded file into the record, naming the field
// ("section.key: ...") in every error.
class SettingsReader {
 public:
  explicit SettingsReader(const Json& raw) : raw_(raw) {}

  void section(const char* name) {
    section_name_ = name;
    const auto found = raw_.find(name);
    if (found == raw_.end() || found->is_null()) {
      section_ = Json::object();
      return;
    }
    if (!found->is_object()) throw ValidationError(std::string(name) + ": must be an object");
    section_ = *found;
  }

  void field(const char* key, std::string& out, Choices choices = {}) {
    const Json* value = find(key);
    if (value == nullptr) return;
    if (!value->is_string()) fail(key, "must be text");
    std::string text = value->get<std::string>();
    if (choices.size() > 0 && std::none_of(choices.begin(), choices.end(),
                                           [&](const char* choice) { return text == choice; })) {
      std::string allowed;
      for (const char* choice : choices) allowed += (allowed.empty() ? "" : ", ") + std::string(choice);
      fail(key, "must be one of " + allowed + " (got '" + text + "')");
    }
    out = std::move(text);
  }

  void field(const char* key, long long& out, Range range = ANY) {
    const Json* value = find(key);
    if (value == nullptr) return;
    if (value->is_boolean() || !value->is_number()) fail(key, "must be an integer");
    const double number = value->get<double>();
    if (value->is_number_float() && number != std::floor(number)) fail(key, "must be an integer");
    if (!fits_long_long(*value, number)) {
      fail(key, "must be an integer between " + std::to_string(std::numeric_limits<long long>::min()) + " and " +
                    std::to_string(std::numeric_limits<long long>::max()));
    }
    check_range(key, number, range);
    out = value->is_number_float() ? static_cast<long long>(number) : value->get<long long>();
  }

  void field(const char* key, double& out, Range range = ANY) {
    const Json* value = find(key);
    if (value == nullptr) return;
    if (value->is_boolean() || !value->is_number()) fail(key, "must be a number");
    const double number = value->get<double>();
    check_range(key, number, range);
    out = number;
  }

  void field(const char* key, bool& out) {
    const Json* value = find(key);
    if (value == nullptr) return;
    if (!value->is_boolean()) fail(key, "must be true or false");
    out = value->get<bool>();
  }

  void field(const char* key, stdfs::path& out) {
    std::string text;
    const Json* value = find(key);
    if (value == nullptr) return;
    field(key, text);
    out = text;
  }

  void field(const char* key, std::vector<stdfs::path>& out) {
    const Json* value = find(key);
    if (value == nullptr) return;
    if (!value->is_array()) fail(key, "must be a list of paths");
    out.clear();
    for (const auto& entry : *value) {
      if (!entry.is_string()) fail(key, "must be a list of paths");
      out.emplace_back(entry.get<std::string>());
    }
  }

  void owner(const char* key, std::string& out) {
    const Json* value = find(key);
    if (value == nullptr) return;
    std::optional<std::string> text;
    if (!value->is_null()) text = value->is_string() ? value->get<std::string>() : json::dump(*value);
    try {
      out = normalize_owner_name(text);
    } catch (const ValidationError& error) {
      fail(key, error.what());
    }
  }

 private:
  const Json* find(const char* key) const {
    const auto found = section_.find(key);
    return found == section_.end() ? nullptr : &*found;
  }

  void check_range(const char* key, double number, Range range) {
    if (number < range.minimum || number > range.maximum) {
      fail(key, "must be between " + number_text(range.minimum) + " and " + number_text(range.maximum) +
                    " (got " + number_text(number) + ")");
    }
  }

  [[noreturn]] void fail(const char* key, const std::string& problem) const {
    throw ValidationError(section_name_ + "." + key + ": " + problem);
  }

  const Json& raw_;
  std::string section_name_;
  Json section_;
};

// Writes the record back into the file form, key by key in the same order.
class SettingsWriter {
 public:
  void section(const char* name) { current_ = &(out_[name] = Json::object()); }
  void field(const char* key, const std::string& value, Choices = {}) { (*current_)[key] = value; }
  void field(const char* key, long long value, Range = ANY) { (*current_)[key] = value; }
  void field(const char* key, double value, Range = ANY) { (*current_)[key] = value; }
  void field(const char* key, bool value) { (*current_)[key] = value; }
  void field(const char* key, const stdfs::path& value) { (*current_)[key] = value.string(); }
  void field(const char* key, const std::vector<stdfs::path>& value) {
    Json list = Json::array();
    for (const auto& path : value) list.push_back(path.string());
    (*current_)[key] = std::move(list);
  }
  void owner(const char* key, const std::string& value) { (*current_)[key] = value; }

  Json& out() { return out_; }

 private:
  Json out_ = Json::object();
  Json* current_ = nullptr;
};

// The one list of sections, keys, allowed values and ranges; read and
// written by the two visitors above.
template <typename Visitor, typename SettingsType>
void visit_sections(Visitor& v, SettingsType& s) {
  v.section("identity");
  v.field("name", s.identity.name);
  v.owner("owner", s.identity.owner);
  v.field("language", s.identity.language);
  v.field("timezone", s.identity.timezone);

  v.section("models");
  v.field("mode", s.models.mode, {"auto", "local", "deep-local", "cloud"});
  v.field("local_runtime", s.models.local_runtime, {"auto", "ollama", "llama_cpp", "vllm"});
  v.field("ollama_url", s.models.ollama_url);
  v.field("llama_cpp_url", s.models.llama_cpp_url);
  v.field("llama_cpp_model", s.models.llama_cpp_model);
  v.field("vllm_url", s.models.vllm_url);
  v.field("vllm_model", s.models.vllm_model);
  v.field("local_model", s.models.local_model);
  v.field("deep_local_model", s.models.deep_local_model);
  v.field("cloud_provider", s.models.cloud_provider, {"disabled", "custom", "deepseek"});
  v.field("cloud_base_url", s.models.cloud_base_url);
  v.field("cloud_model", s.models.cloud_model);
  v.field("timeout_seconds", s.models.timeout_seconds);
  v.field("max_tool_rounds", s.models.max_tool_rounds);

  v.section("policy");
  v.field("read_roots", s.policy.read_roots);
  v.field("write_roots", s.policy.write_roots);
  v.field("max_read_bytes", s.policy.max_read_bytes);
  v.field("max_tool_output_chars", s.policy.max_tool_output_chars);
  v.field("allow_cloud_with_local_content", s.policy.allow_cloud_with_local_content);
  v.field("confirm_shell", s.policy.confirm_shell);

  v.section("memory");
  v.field("database", s.memory.database);
  v.field("audit_log", s.memory.audit_log);
  v.field("recall_limit", s.memory.recall_limit);
  v.field("conversation_history_limit", s.memory.conversation_history_limit);
  v.field("context_char_budget", s.memory.context_char_budget);
  v.field("cross_conversation_recall_limit", s.memory.cross_conversation_recall_limit);

  v.section("tasks");
  v.field("timeout_seconds", s.tasks.timeout_seconds);
  v.field("max_tool_calls", s.tasks.max_tool_calls);
  v.field("max_retries", s.tasks.max_retries);
  v.field("retry_base_seconds", s.tasks.retry_base_seconds);
  v.field("event_poll_seconds", s.tasks.event_poll_seconds);

  v.section("ui");
  v.field("font_family", s.ui.font_family, {"segoe", "noto", "tahoma", "arial"});
  v.field("interface_font_size", s.ui.interface_font_size, {12, 18});
  v.field("chat_font_size", s.ui.chat_font_size, {13, 22});

  v.section("coding");
  v.field("worktree_root", s.coding.worktree_root);
  v.field("command_timeout_seconds", s.coding.command_timeout_seconds, {10, 3600});
  v.field("max_patch_bytes", s.coding.max_patch_bytes, {1000, 2000000});

  v.section("repository");
  v.field("max_files", s.repository.max_files, {100, 200000});
  v.field("max_file_bytes", s.repository.max_file_bytes, {10000, 5000000});
  v.field("context_char_budget", s.repository.context_char_budget, {2000, 120000});
  v.field("semantic_enabled", s.repository.semantic_enabled);
  v.field("cache_max_entries", s.repository.cache_max_entries, {100, 50000});

  v.section("teams");
  v.field("max_parallel", s.teams.max_parallel, {1, 8});
  v.field("result_char_limit", s.teams.result_char_limit, {500, 50000});
  v.field("default_step_timeout_seconds", s.teams.default_step_timeout_seconds, {10, 7200});

  v.section("routing");
  v.field("profile", s.routing.profile, {"strict-local", "balanced", "quality", "budget"});
  v.field("max_cost_usd", s.routing.max_cost_usd, {0, 100});
  v.field("context_char_budget", s.routing.context_char_budget, {4000, 500000});
  v.field("fallback_enabled", s.routing.fallback_enabled);
  v.field("hedged_requests_enabled", s.routing.hedged_requests_enabled);
  v.field("hedge_delay_seconds", s.routing.hedge_delay_seconds, {0.1, 30});

  v.section("platform");
  v.field("plugins_enabled", s.platform.plugins_enabled);
  v.field("encrypted_sync_enabled", s.platform.encrypted_sync_enabled);
  v.field("remote_execution_enabled", s.platform.remote_execution_enabled);
  v.field("telemetry_enabled", s.platform.telemetry_enabled);

  v.section("access");
  v.field("device_control_enabled", s.access.device_control_enabled);
  v.field("confirm_device_changes", s.access.confirm_device_changes);
  v.field("trusted_file_access_enabled", s.access.trusted_file_access_enabled);
}

McpServerConfig read_mcp_server(const Json& entry, std::size_t index) {
  const std::string where = "mcp_servers[" + std::to_string(index) + "]";
  if (!entry.is_object()) throw ValidationError(where + ": must be an object");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw ValidationError(where + "." + key + ": must be text");
    return found->get<std::string>();
  };
  McpServerConfig server;
  auto name = text("name");
  if (!name) throw ValidationError(where + ".name: field required");
  server.name = *name;
  if (auto transport = text("transport")) server.transport = *transport;
  if (server.transport != "stdio" && server.transport != "http") {
    throw ValidationError(where + ".transport: must be one of stdio, http");
  }
  server.command = text("command");
  server.url = text("url");
  if (auto risk = text("risk")) server.risk = *risk;
  if (server.risk != "safe" && server.risk != "confirm" && server.risk != "deny") {
    throw ValidationError(where + ".risk: must be one of safe, confirm, deny");
  }
  if (const auto found = entry.find("enabled"); found != entry.end()) {
    if (!found->is_boolean()) throw ValidationError(where + ".enabled: must be true or false");
    server.enabled = found->get<bool>();
  }
  if (const auto found = entry.find("args"); found != entry.end() && !found->is_null()) {
    if (!found->is_array()) throw ValidationError(where + ".args: must be a list of text");
    for (const auto& arg : *found) {
      if (!arg.is_string()) throw ValidationError(where + ".args: must be a list of text");
      server.args.push_back(arg.get<std::string>());
    }
  }
  if (const auto found = entry.find("env"); found != entry.end() && !found->is_null()) {
    if (!found->is_object()) throw ValidationError(where + ".env: must be an object of text values");
    for (const auto& [name, value] : found->items()) {
      if (!value.is_string()) throw ValidationError(where + ".env." + name + ": must be text");
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
        throw ValidationError(where + ".env: invalid variable name: " + name);
      }
      server.env[name] = value.get<std::string>();
    }
  }
  if (const auto found = entry.find("timeout_seconds"); found != entry.end() && !found->is_null()) {
    if (!found->is_number() || found->is_boolean()) throw ValidationError(where + ".timeout_seconds: must be a number");
    const double seconds = found->get<double>();
    if (!(seconds > 0 && seconds <= 86400)) {
      throw ValidationError(where + ".timeout_seconds: must be greater than 0 and at most 86400");
    }
    server.timeout_seconds = seconds;
  }
  return server;
}

Json write_mcp_server(const McpServerConfig& server) {
  Json out = Json::object();
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["command"] = server.command ? Json(*server.command) : Json(nullptr);
  out["args"] = server.args;
  out["url"] = server.url ? Json(*server.url) : Json(nullptr);
  out["enabled"] = server.enabled;
  out["risk"] = server.risk;
  if (!server.env.empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : server.env) env[name] = value;
    out["env"] = std::move(env);
  }
  if (server.timeout_seconds) out["timeout_seconds"] = *server.timeout_seconds;
  return out;
}

// The optional "research" section: {"excluded_domains": [text, ...]}.
ResearchSettings read_research(const Json& raw) {
  ResearchSettings research;
  const auto section = raw.find("research");
  if (section == raw.end() || section->is_null()) return research;
  if (!section->is_object()) throw ValidationError("research: must be an object");
  const auto domains = section->find("excluded_domains");
  if (domains == section->end() || domains->is_null()) return research;
  if (!domains->is_array()) throw ValidationError("research.excluded_domains: must be a list of domains");
  for (const Json& domain : *domains) {
    if (!domain.is_string()) throw ValidationError("research.excluded_domains: must be a list of domains");
    research.excluded_domains.push_back(domain.get<std::string>());
  }
  return research;
}

stdfs::path canonical_root(const stdfs::path& path, const stdfs::path& project_root) {
  return fs::resolve_lenient(path.is_absolute() ? path : project_root / path);
}

// Keeps the first occurrence of each path under the platform's comparison.
void remove_duplicate_paths(std::vector<stdfs::path>& paths) {
  std::set<std::string> seen;
  std::vector<stdfs::path> unique;
  for (auto& path : paths) {
    if (seen.insert(fs::path_key(fs::resolve_lenient(path))).second) unique.push_back(std::move(path));
  }
  paths = std::move(unique);
}

bool has_directional_or_control(std::u32string_view name) {
  static constexpr char32_t DIRECTIONAL[] = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                              0x2066, 0x2067, 0x2068, 0x2069};
  for (char32_t cp : name) {
    if (std::find(std::begin(DIRECTIONAL), std::end(DIRECTIONAL), cp) != std::end(DIRECTIONAL)) return true;
    if (text::general_category(cp) == "Cc") return true;
  }
  return false;
}

void apply_cloud_overlay(Settings& settings) {
  auto& models = settings.models;
  const std::string chosen =
      text::fold_case(os::get_env("ZORVIK_CLOUD_PROVIDER").value_or(models.cloud_provider));
  if (chosen == "custom" || chosen == "deepseek" || chosen == "disabled") models.cloud_provider = chosen;

  const auto base_url = os::get_env_nonempty("ZORVIK_CLOUD_BASE_URL");
  const auto model = os::get_env_nonempty("ZORVIK_CLOUD_MODEL");
  if (base_url || model) {
    models.cloud_provider = "custom";
    if (base_url) models.cloud_base_url = *base_url;
    if (model) models.cloud_model = *model;
    return;
  }
  if (models.cloud_provider != "deepseek") return;
  models.cloud_base_url = DEEPSEEK_BASE_URL;
  if (auto deepseek_model = os::get_env("ZORVIK_DEEPSEEK_MODEL")) {
    models.cloud_model = *deepseek_model;
  } else if (models.cloud_model.empty()) {
    models.cloud_model = DEFAULT_DEEPSEEK_MODEL;
  }
}

std::string strip_quotes(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Settings Settings::from_json(const Json& raw) {
  if (!raw.is_object()) throw ValidationError("settings: the file must hold a JSON object");
  Settings settings;
  SettingsReader reader(raw);
  visit_sections(reader, settings);
  if (const auto found = raw.find("schema_version"); found != raw.end()) {
    if (!found->is_number_integer()) throw ValidationError("schema_version: must be an integer");
    settings.schema_version = found->get<int>();
  }
  settings.research = read_research(raw);
  if (const auto found = raw.find("mcp_servers"); found != raw.end() && !found->is_null()) {
    if (!found->is_array()) throw ValidationError("mcp_servers: must be a list");
    for (std::size_t i = 0; i < found->size(); ++i) settings.mcp_servers.push_back(read_mcp_server((*found)[i], i));
  }
  if (const auto found = raw.find("project_root"); found != raw.end() && found->is_string()) {
    settings.project_root = found->get<std::string>();
  }
  if (const auto found = raw.find("config_path"); found != raw.end() && found->is_string()) {
    settings.config_path = found->get<std::string>();
  }
  return settings;
}

Json Settings::to_json() const {
  SettingsWriter writer;
  writer.out()["schema_version"] = schema_version;
  visit_sections(writer, *this);
  if (!research.excluded_domains.empty()) writer.out()["research"] = {{"excluded_domains", research.excluded_domains}};
  Json servers = Json::array();
  for (const auto& server : mcp_servers) servers.push_back(write_mcp_server(server));
  writer.out()["mcp_servers"] = std::move(servers);
  writer.out()["project_root"] = project_root.string();
  writer.out()["config_path"] = config_path.string();
  return writer.out();
}

Settings& Settings::resolve_paths() {
  for (auto* roots : {&policy.read_roots, &policy.write_roots}) {
    for (auto& root : *roots) root = canonical_root(root, project_root);
  }
  if (access.device_control_enabled) {
    for (auto* roots : {&policy.read_roots, &policy.write_roots}) {
      for (const auto& device : os::available_device_roots()) roots->push_back(device);
      remove_duplicate_paths(*roots);
    }
  }
  if (memory.database.is_relative()) memory.database = project_root / memory.database;
  if (memory.audit_log.is_relative()) memory.audit_log = project_root / memory.audit_log;
  if (coding.worktree_root.is_relative()) coding.worktree_root = fs::resolve_lenient(project_root / coding.worktree_root);
  if (config_path.is_relative()) config_path = project_root / config_path;
  return *this;
}

std::string normalize_owner_name(const std::optional<std::string>& value) {
  static const std::string REQUIRED = "أدخل اسم المستخدم";
  if (!value) throw ValidationError(REQUIRED);
  const std::string name = text::collapse_whitespace(text::normalize_nfc(*value));
  if (name.empty()) throw ValidationError(REQUIRED);
  if (text::length(name) > 80) throw ValidationError("اسم المستخدم يجب ألا يتجاوز 80 حرفاً");
  if (has_directional_or_control(text::decode(name))) {
    throw ValidationError("اسم المستخدم يحتوي محارف غير مسموحة");
  }
  return name;
}

namespace {
std::mutex env_file_mutex;
std::vector<std::string> env_file_names;
}  // namespace

std::vector<std::string> env_file_variable_names() {
  std::lock_guard lock(env_file_mutex);
  return env_file_names;
}

void merge_env_file(const stdfs::path& path) {
  const auto content = fs::try_read_file(path);
  if (!content) return;
  std::size_t start = 0;
  while (start <= content->size()) {
    const auto end = std::min(content->find('\n', start), content->size());
    std::string line = text::trim(std::string_view(*content).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = text::trim(line.substr(7));
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text::trim(line.substr(0, equals));
    if (name.empty() || os::get_env(name)) continue;
    os::set_env(name, strip_quotes(text::trim(line.substr(equals + 1))));
    // What .env adds is as private as the keys: no child process sees it.
    os::note_secret_variable(name);
    std::lock_guard lock(env_file_mutex);
    env_file_names.push_back(name);
  }
}

Settings load_settings(const std::optional<stdfs::path>& requested_path) {
  const stdfs::path home = app_home();
  merge_env_file(home / ".env");

  stdfs::path path;
  bool named = true;
  if (requested_path) {
    path = *requested_path;
  } else if (auto from_env = os::get_env_nonempty("ZORVIK_CONFIG")) {
    path = *from_env;
  } else {
    path = config_path(home);
    named = false;
  }

  // A relative name is read from the working directory; the same absolute
  // path is recorded, so later writes go to the file that was read.
  std::error_code error;
  if (path.is_relative()) path = stdfs::absolute(path, error);
  Json raw;
  if (stdfs::exists(path, error)) {
    raw = json::parse(fs::read_file(path));
  } else if (named) {
    throw FileNotFoundError("ملف إعدادات زورفيك غير موجود: " + path.string());
  } else {
    raw = json::parse(default_config_text());
  }
  if (!raw.is_object()) throw ValidationError("settings: the file must hold a JSON object");

  Json migrated = migrate_config(raw);
  migrated["project_root"] = home.string();
  migrated["config_path"] = path.string();
  Settings settings = Settings::from_json(migrated);
  settings.resolve_paths();
  apply_cloud_overlay(settings);
  return settings;
}

}  // namespace zorvik
