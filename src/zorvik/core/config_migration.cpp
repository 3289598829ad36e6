// Migration of the settings file's layout, one numbered step at a time.
#include <cmath>
#include <functional>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// Message of the ValidationError that version_of raises when the stored schema_version is above
// LATEST_CONFIG_VERSION.
constexpr const char* NEWER_VERSION_MESSAGE = "إصدار الإعدادات أحدث من إصدار زورفيك المثبت";

// Adds an empty section when it is missing (or null) and returns it; a
// section of another type is refused rather than emptied.
Json& ensure_section(Json& raw, const char* name) {
  // find() is used so that a lookup alone never adds the key; only the missing-or-null case below
  // writes one.
  auto found = raw.find(name);
  // A section that is present but holds an array, string, number or boolean throws here instead of
  // being overwritten, so a mistyped value is reported and not lost.
  if (found != raw.end() && !found->is_null() && !found->is_object()) {
    throw ValidationError(std::string(name) + ": must be an object");
  }
  // A missing section and a null one are both replaced by an empty object: {"ui": null} becomes
  // {"ui": {}}.
  if (found == raw.end() || found->is_null()) raw[name] = Json::object();
  return raw[name];
}

// Writes the default only when the key is absent; a present key keeps its value even when it is
// null or of another type, so values already in the file survive every step.
void ensure_key(Json& section, const char* key, Json value) {
  if (!section.contains(key)) section[key] = std::move(value);
}

// Raises a setting only when it is missing or still equal to the old default: with old 900 and new
// 3600, a missing key or 900 becomes 3600, while 1200 stays 1200.
void replace_when_missing_or(Json& section, const char* key, const Json& old_value, Json new_value) {
  const auto found = section.find(key);
  if (found == section.end() || *found == old_value) section[key] = std::move(new_value);
}

// True only for a string with at least one character; a missing key, null, a number or "" all give
// false.
bool nonempty_text(const Json& section, const char* key) {
  const auto found = section.find(key);
  return found != section.end() && found->is_string() && !found->get<std::string>().empty();
}

using Step = std::function<void(Json&)>;

// The step at index i takes a file from version i to i + 1, so the order of this list is the
// numbering of the versions. New steps can only go at the end.
const std::vector<Step>& steps() {
  // A function-local static, built once on the first call.
  static const std::vector<Step> all = {
      [](Json& raw) {  // 1
        // The four base sections are created; "mcp_servers" is added as an empty array only when
        // absent, and an existing value is not checked.
        for (const char* name : {"identity", "models", "policy", "memory"}) ensure_section(raw, name);
        if (!raw.contains("mcp_servers")) raw["mcp_servers"] = Json::array();
      },
      [](Json& raw) { ensure_section(raw, "tasks"); },   // 2
      [](Json& raw) { ensure_section(raw, "ui"); },      // 3
      [](Json& raw) { ensure_section(raw, "coding"); },  // 4
      [](Json& raw) { ensure_section(raw, "access"); },  // 5
      [](Json& raw) {                                    // 6
        // Each step ensures again the section it writes to, because a file may carry a version
        // past the step that created that section and still lack it.
        ensure_key(ensure_section(raw, "access"), "trusted_file_access_enabled", false);
      },
      [](Json& raw) {  // 7
        Json& memory = ensure_section(raw, "memory");
        ensure_key(memory, "conversation_history_limit", 80);
        ensure_key(memory, "context_char_budget", 60000);
        ensure_key(memory, "cross_conversation_recall_limit", 4);
        Json& tasks = ensure_section(raw, "tasks");
        // A timeout still at the former default of 900 moves to 3600; a value the user chose is
        // kept.
        replace_when_missing_or(tasks, "timeout_seconds", 900, 3600);
        replace_when_missing_or(tasks, "max_tool_calls", 30, 80);
        replace_when_missing_or(ensure_section(raw, "models"), "max_tool_rounds", 6, 12);
      },
      [](Json& raw) {  // 8
        Json& repository = ensure_section(raw, "repository");
        ensure_key(repository, "max_files", 20000);
        ensure_key(repository, "max_file_bytes", 500000);
        ensure_key(repository, "context_char_budget", 18000);
        ensure_key(repository, "semantic_enabled", false);
        ensure_key(repository, "cache_max_entries", 2000);
      },
      [](Json& raw) {  // 9
        Json& teams = ensure_section(raw, "teams");
        ensure_key(teams, "max_parallel", 4);
        ensure_key(teams, "result_char_limit", 6000);
        ensure_key(teams, "default_step_timeout_seconds", 900);
      },
      [](Json& raw) {  // 10
        Json& routing = ensure_section(raw, "routing");
        ensure_key(routing, "profile", "balanced");
        ensure_key(routing, "max_cost_usd", 0.25);
        ensure_key(routing, "context_char_budget", 60000);
        ensure_key(routing, "fallback_enabled", true);
        ensure_key(routing, "hedged_requests_enabled", false);
        ensure_key(routing, "hedge_delay_seconds", 2.0);
      },
      [](Json& raw) {  // 11
        Json& platform = ensure_section(raw, "platform");
        for (const char* key :
             {"plugins_enabled", "encrypted_sync_enabled", "remote_execution_enabled", "telemetry_enabled"}) {
          ensure_key(platform, key, false);
        }
      },
      [](Json& raw) {  // 12
        Json& models = ensure_section(raw, "models");
        ensure_key(models, "local_runtime", "auto");
        ensure_key(models, "llama_cpp_url", "http://127.0.0.1:8080/v1");
        ensure_key(models, "llama_cpp_model", "");
      },
      [](Json& raw) {  // 13
        Json& models = ensure_section(raw, "models");
        // Both cloud_base_url and cloud_model must be non-empty strings to give "custom"; with a
        // URL but "" as model the provider becomes "disabled". An existing cloud_provider is never
        // touched.
        const bool both = nonempty_text(models, "cloud_base_url") && nonempty_text(models, "cloud_model");
        ensure_key(models, "cloud_provider", both ? "custom" : "disabled");
      },
      [](Json& raw) {  // 14
        Json& models = ensure_section(raw, "models");
        ensure_key(models, "vllm_url", "http://127.0.0.1:8000/v1");
        ensure_key(models, "vllm_model", "");
      },
  };
  return all;
}

// A missing or null schema_version counts as 0, so an unversioned file runs every step.
int version_of(const Json& raw) {
  const auto found = raw.find("schema_version");
  if (found == raw.end() || found->is_null()) return 0;
  // true is refused, as are strings; 3.0 passes the next check and is read as 3, while 3.5 and -1
  // are refused there.
  if (found->is_boolean() || !found->is_number()) throw ValidationError("schema_version: must be an integer");
  const double number = found->get<double>();
  if (number != std::floor(number) || number < 0) throw ValidationError("schema_version: must be an integer");
  // Checked before the conversion: a huge version is a newer file, not an
  // old one.
  if (number > LATEST_CONFIG_VERSION) throw ValidationError(NEWER_VERSION_MESSAGE);
  // The value is at most LATEST_CONFIG_VERSION here, so the cast cannot overflow.
  return static_cast<int>(number);
}

}  // namespace

// Works on a copy, so the caller's object is never changed, even when a step or a version check
// throws partway.
Json migrate_config(const Json& raw) {
  if (!raw.is_object()) throw ValidationError("settings: the file must hold a JSON object");
  Json migrated = raw;
  const auto& all = steps();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const int number = static_cast<int>(index) + 1;
    // The version is read again on every pass. A file at version 7 skips steps 1 to 7 and runs 8
    // to 14. The first call also validates, so a bad or too-new schema_version throws before any
    // step runs.
    if (version_of(migrated) >= number) continue;
    all[index](migrated);
    // Written after each step, so the next pass sees how far migration has come.
    migrated["schema_version"] = number;
  }
  // The result is discarded; the call only throws if the final version is above
  // LATEST_CONFIG_VERSION or malformed.
  version_of(migrated);
  return migrated;
}

}  // namespace zorvik
