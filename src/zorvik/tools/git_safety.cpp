/*
 * Builds the git configuration overrides that stop a git call from starting programs named by the
 * repository's own configuration, and turns such a list into GIT_CONFIG_* environment variables.
 * unattended_settings starts from fixed overrides and runs one `git config` query in the target
 * folder under the caller's environment. For every matching key whose scope is local or worktree,
 * it appends an empty-valued override. config_environment numbers the overrides after the count
 * that inherited_config_count reports, so entries the process already carries keep their slots and
 * the new ones follow.
 */
#include "zorvik/tools/git_safety.hpp"

#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/process.hpp"

namespace zorvik::git_safety {

namespace {

constexpr std::chrono::seconds QUERY_TIMEOUT{20};
// 1 << 20 allows 1,048,576 bytes of captured query output.
constexpr std::size_t QUERY_OUTPUT_LIMIT = 1 << 20;

// Configuration keys whose value is a program git starts by itself.
constexpr std::string_view PROGRAM_KEYS =
    R"(^(filter\..+\.(clean|smudge|process)|diff\..+\.(textconv|command)|merge\..+\.driver)"
    R"(|diff\.external|gpg\.program|gpg\..+\.program)$)";

// Scopes that the repository itself brings along.
bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

std::vector<GitSetting> fixed_settings() {
  // These go into every result, even when the query fails, so the monitor, submodule visits and
  // signature checks are always off for unattended calls.
  return {{"core.fsmonitor", "false"}, {"diff.ignoreSubmodules", "all"}, {"log.showSignature", "false"}};
}

// "filter.NAME.clean" -> "filter.NAME."; a driver name may itself hold dots.
std::string section_prefix(const std::string& key) { return key.substr(0, key.rfind('.') + 1); }

}  // namespace

std::vector<GitSetting> unattended_settings(const std::filesystem::path& folder,
                                            const std::map<std::string, std::optional<std::string>>& environment,
                                            std::stop_token stop) {
  std::vector<GitSetting> settings = fixed_settings();
  process::ProcessOptions options;
  options.working_directory = folder;
  options.timeout = QUERY_TIMEOUT;
  options.capture_limit = QUERY_OUTPUT_LIMIT;
  options.environment = environment;
  process::ProcessResult result;
  try {
    result = process::run({"git", "config", "-z", "--show-scope", "--name-only", "--get-regexp",
                           std::string(PROGRAM_KEYS)},
                          options, stop);
  } catch (const OsError&) {
    return settings;  // no git to start, so none to keep in check
  }
  // Exit code 1: no key matched.
  if (result.exit_code != 0) return settings;

  // "scope NUL key NUL" pairs.
  const std::string& output = result.standard_output;
  // Splitting on NUL keeps keys with spaces or newlines whole; a final piece with no NUL after it
  // is dropped.
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\0', start);
    if (end == std::string::npos) break;
    fields.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // Walks scope/key pairs; an unpaired last field is ignored.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (!repository_scope(fields[i])) continue;
    const std::string& key = fields[i + 1];
    // An empty value overrides the key for this call only; keys from global or system scope were
    // skipped just above, so the user's own drivers remain.
    settings.push_back({key, ""});
    // A required filter without its program would fail every read.
    if (key.starts_with("filter.")) settings.push_back({section_prefix(key) + "required", "false"});
  }
  return settings;
}

std::vector<GitSetting> approved_settings() { return {{"core.fsmonitor", "false"}}; }

std::map<std::string, std::optional<std::string>> config_environment(const std::vector<GitSetting>& settings,
                                                                     long long first) {
  std::map<std::string, std::optional<std::string>> environment;
  long long index = first;
  for (const GitSetting& setting : settings) {
    // Example: two settings with first = 3 give KEY_3/VALUE_3 and KEY_4/VALUE_4, and
    // GIT_CONFIG_COUNT becomes 5, so git reads entries 0 through 4.
    const std::string suffix = std::to_string(index++);
    environment["GIT_CONFIG_KEY_" + suffix] = setting.key;
    environment["GIT_CONFIG_VALUE_" + suffix] = setting.value;
  }
  environment["GIT_CONFIG_COUNT"] = std::to_string(index);
  return environment;
}

long long inherited_config_count() {
  const auto count = os::get_env("GIT_CONFIG_COUNT");
  if (!count) return 0;
  long long parsed = -1;
  const auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), parsed);
  // Only a whole decimal number from 0 to 999 is accepted; values such as "12abc", "-1" or an
  // empty string give 0.
  if (error == std::errc() && end == count->data() + count->size() && parsed >= 0 && parsed < 1000) return parsed;
  return 0;
}

}  // namespace zorvik::git_safety
