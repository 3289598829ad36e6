#include "zorvik/tools/command_tools.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/file_info.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/shell.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/git_safety.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_arguments.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

constexpr long long DEFAULT_TIMEOUT_SECONDS = 60;
constexpr long long MAX_TIMEOUT_SECONDS = 300;
constexpr std::chrono::seconds GIT_TIMEOUT{20};
// How long a finished command's leftovers may hold its output open.
constexpr std::chrono::seconds EXIT_GRACE{1};
constexpr std::size_t OVERVIEW_ENTRY_LIMIT = 80;
constexpr int PROJECT_CONTEXT_FOLDERS = 8;
constexpr std::array<std::string_view, 6> OVERVIEW_SKIPPED = {"Pods", "dist", "build", "vendor", "node_modules", ".git"};
constexpr std::array<std::string_view, 7> PROJECT_MARKERS = {"AGENTS.md",  "README.md", "pyproject.toml", "package.json",
                                                            "composer.json", "Cargo.toml", "go.mod"};
constexpr std::array<std::string_view, 2> INSTRUCTION_FILES = {"AGENTS.md", "README.md"};
// Room for what the registry keeps of a tool's output (four bytes a
// character at most) and more, so that the cut happens there, not here.
std::size_t capture_limit(const Settings& settings) {
  const long long characters = std::max<long long>(settings.policy.max_tool_output_chars, 0);
  return static_cast<std::size_t>(std::min<long long>(characters, 1 << 24)) * 4 + 64 * 1024;
}

std::vector<std::string> git_arguments(const stdfs::path& folder, std::initializer_list<std::string_view> command) {
  std::vector<std::string> arguments = {"git", "-C", folder.string()};
  for (std::string_view word : command) arguments.emplace_back(word);
  return arguments;
}

// For our own look at a folder with git, which nobody approves: nothing the
// repository configures is started.
process::ProcessOptions git_options(const stdfs::path& folder, const Settings& settings, std::stop_token stop) {
  process::ProcessOptions options;
  options.timeout = GIT_TIMEOUT;
  options.capture_limit = capture_limit(settings);
  const long long first = git_safety::inherited_config_count();
  options.environment = git_safety::config_environment(git_safety::unattended_settings(folder, {}, stop), first);
  return options;
}

// The git settings every git of a command line gets, appended after whatever
// GIT_CONFIG_COUNT entries the environment already carries. A line that runs
// without the user's approval starts nothing the repository at its working
// directory configures; an approved one keeps the repository's filters.
std::map<std::string, std::optional<std::string>> command_git_environment(std::string_view command,
                                                                          const stdfs::path& cwd,
                                                                          std::stop_token stop) {
  const bool unattended = PolicyEngine::command_risk(command) == "safe";
  return git_safety::config_environment(
      unattended ? git_safety::unattended_settings(cwd, {}, stop) : git_safety::approved_settings(),
      git_safety::inherited_config_count());
}

// Standard output; then a blank line, "[stderr]" and standard error when
// there is any; standard error alone when standard output is empty.
std::string combined_output(const std::string& output, const std::string& error) {
  std::string combined = output;
  if (!error.empty()) combined = output.empty() ? error : output + "\n\n[stderr]\n" + error;
  if (combined.empty()) combined = NO_TEXT_OUTPUT_MESSAGE;
  return combined;
}

ToolResult timed_out_result(shell::Shell shell, long long timeout) {
  Json metadata = Json::object();
  metadata["exit_code"] = nullptr;
  metadata["shell"] = shell::shell_name(shell);
  metadata["timed_out"] = true;
  metadata["duration_seconds"] = timeout;
  return ToolResult(false, command_timeout_message(timeout), std::move(metadata));
}

bool exists_followed(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(path, error);
}

bool is_directory_followed(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(path, error);
}

bool is_regular_file_followed(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

// The file's bytes, read as read_text_file reads: a pseudo file or anything
// else that is not a regular file, one that cannot be read and one larger
// than the limit give nothing.
std::optional<std::string> instruction_file_text(const stdfs::path& path, long long max_bytes) {
  if (max_bytes < 0) return std::nullopt;
  try {
    std::string bytes = fs::read_regular_file_prefix(path, static_cast<std::uint64_t>(max_bytes));
    if (bytes.size() > static_cast<std::uint64_t>(max_bytes)) return std::nullopt;
    return bytes;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

struct OverviewEntry {
  std::string name;
  std::string sort_key;
  bool is_directory = false;
};

std::vector<OverviewEntry> overview_entries(const stdfs::path& directory) {
  std::vector<OverviewEntry> listed;
  for (const fs::DirectoryEntry& entry : fs::list_entries(directory)) {
    OverviewEntry item;
    item.name = text::sanitize_utf8(entry.name);
    item.sort_key = text::to_lower(item.name);
    item.is_directory = entry.kind == fs::EntryKind::Directory ||
                        (entry.kind != fs::EntryKind::RegularFile && is_directory_followed(directory / entry.name));
    listed.push_back(std::move(item));
  }
  std::sort(listed.begin(), listed.end(), [](const OverviewEntry& a, const OverviewEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.name < b.name;
  });
  // The first entries, then the heavy folders dropped from them, so fewer
  // may remain.
  if (listed.size() > OVERVIEW_ENTRY_LIMIT) listed.resize(OVERVIEW_ENTRY_LIMIT);
  std::erase_if(listed, [](const OverviewEntry& item) {
    return std::find(OVERVIEW_SKIPPED.begin(), OVERVIEW_SKIPPED.end(), item.name) != OVERVIEW_SKIPPED.end();
  });
  return listed;
}

}  // namespace

std::string command_timeout_message(long long timeout_seconds) {
  return "انتهت مهلة الأمر بعد " + std::to_string(timeout_seconds) + " ثانية";
}

CommandTools::CommandTools(const ToolRegistry& registry) : registry_(registry) {}

ToolResult CommandTools::run_windows_command(const Json& arguments, std::stop_token stop) const {
  const Settings& settings = registry_.settings();
  const std::string requested_cwd = optional_text_argument(arguments, "cwd").value_or("");
  const stdfs::path cwd =
      registry_.policy().assert_readable(requested_cwd.empty() ? settings.project_root : stdfs::path(requested_cwd));

  const std::string command = text::trim(optional_text_argument(arguments, "command").value_or(""));
  if (command.empty() || text::length(command) > MAX_COMMAND_CHARS) {
    throw ValidationError(std::string(COMMAND_EMPTY_OR_LONG_MESSAGE));
  }
  const auto shell =
      shell::parse_shell(text::fold_case(optional_text_argument(arguments, "shell").value_or("cmd")));
  if (!shell) throw ValidationError(std::string(BAD_SHELL_MESSAGE));
  const long long timeout =
      clamped_integer_argument(arguments, "timeout_seconds", DEFAULT_TIMEOUT_SECONDS, 1, MAX_TIMEOUT_SECONDS);
  if (PolicyEngine::command_risk(command) == "deny") throw PolicyError(std::string(COMMAND_DENIED_MESSAGE));

  process::ProcessOptions options;
  options.working_directory = cwd;
  options.timeout = std::chrono::seconds(timeout);
  options.capture_limit = capture_limit(settings);
  options.environment = command_git_environment(command, cwd, stop);
  options.exit_grace = EXIT_GRACE;
  const process::ProcessResult result = process::run(shell::arguments(*shell, command), options, stop);
  if (result.timed_out) return timed_out_result(*shell, timeout);

  const std::string output = text::trim(shell::decode_output(result.standard_output));
  const std::string error = text::trim(shell::decode_output(result.standard_error));
  Json metadata = Json::object();
  metadata["exit_code"] = result.exit_code ? Json(*result.exit_code) : Json(nullptr);
  metadata["shell"] = shell::shell_name(*shell);
  metadata["cwd"] = cwd.string();
  metadata["timed_out"] = false;
  metadata["duration_seconds"] = numbers::round_decimal(result.duration_seconds, 3);
  metadata["stdout_chars"] = text::length(output);
  metadata["stderr_chars"] = text::length(error);
  return ToolResult(result.exit_code == 0, combined_output(output, error), std::move(metadata));
}

ToolResult CommandTools::run_command(const Json& arguments, std::stop_token stop) const {
  Json forwarded = arguments.is_object() ? arguments : Json::object();
  forwarded["shell"] = "powershell";
  return run_windows_command(forwarded, stop);
}

ToolResult CommandTools::project_overview(const Json& arguments, std::stop_token stop) const {
  const stdfs::path folder = registry_.policy().assert_readable(text_argument(arguments, "path"));
  if (!is_directory_followed(folder)) throw ValidationError(std::string(PROJECT_NOT_A_DIRECTORY_MESSAGE));

  Json entries = Json::array();
  for (const OverviewEntry& item : overview_entries(folder)) {
    entries.push_back(Json{{"name", item.name}, {"type", item.is_directory ? "dir" : "file"}});
  }
  Json markers = Json::array();
  for (std::string_view marker : PROJECT_MARKERS) {
    if (exists_followed(folder / marker)) markers.push_back(marker);
  }

  const process::ProcessOptions options = git_options(folder, registry_.settings(), stop);
  const process::ProcessResult git =
      process::run(git_arguments(folder, {"rev-parse", "--show-toplevel"}), options, stop);
  // A git that gives up (or is given up on) leaves the root unknown.
  const Json git_root = git.succeeded() ? Json(text::trim(shell::decode_output(git.standard_output))) : Json(nullptr);

  Json overview = Json::object();
  overview["path"] = folder.string();
  overview["markers"] = std::move(markers);
  overview["git_root"] = git_root;
  overview["entries"] = std::move(entries);
  return ToolResult(true, json::dump_spaced(overview));
}

ToolResult CommandTools::read_project_context(const Json& arguments) const {
  const PolicyEngine& policy = registry_.policy();
  const PolicySettings& limits = registry_.settings().policy;
  stdfs::path folder = policy.assert_readable(text_argument(arguments, "path"));
  if (is_regular_file_followed(folder)) folder = folder.parent_path();

  std::vector<stdfs::path> collected;
  for (int level = 0; level < PROJECT_CONTEXT_FOLDERS; ++level) {
    for (std::string_view name : INSTRUCTION_FILES) {
      const stdfs::path candidate = folder / name;
      if (!is_regular_file_followed(candidate)) continue;
      try {
        const stdfs::path resolved = policy.assert_readable(candidate);
        if (std::find(collected.begin(), collected.end(), resolved) == collected.end()) collected.push_back(resolved);
      } catch (const PolicyError&) {
        // A refused file is passed over; the others still count.
      }
    }
    const stdfs::path parent = folder.parent_path();
    if (parent == folder || !PolicyEngine::within(parent, limits.read_roots)) break;
    folder = parent;
  }

  // Highest folder first; in one folder the read-me before the agents' notes.
  std::vector<std::string> sections;
  std::size_t total = 0;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    const std::optional<std::string> bytes = instruction_file_text(*it, limits.max_read_bytes);
    if (!bytes) continue;
    const std::string content = text::sanitize_utf8(*bytes);
    total += text::length(content);
    if (total > static_cast<std::size_t>(std::max<long long>(limits.max_tool_output_chars, 0))) break;
    sections.push_back("### " + it->string() + "\n" + content);
  }
  if (sections.empty()) return ToolResult(true, std::string(NO_PROJECT_CONTEXT_MESSAGE));
  std::string joined = sections.front();
  for (std::size_t i = 1; i < sections.size(); ++i) joined += "\n\n" + sections[i];
  return ToolResult(true, std::move(joined));
}

ToolResult CommandTools::git_status(const Json& arguments, std::stop_token stop) const {
  const stdfs::path path = registry_.policy().assert_readable(text_argument(arguments, "path"));
  const process::ProcessOptions options = git_options(path, registry_.settings(), stop);
  const process::ProcessResult result = process::run(
      git_arguments(path, {"status", "--short", "--branch", "--untracked-files=normal"}), options, stop);
  // The system's time-out: a failed result with empty content.
  if (result.timed_out) throw OsError("", ErrorKind::TimedOut);
  std::string content = text::sanitize_utf8(result.standard_output);
  if (content.empty()) content = text::sanitize_utf8(result.standard_error);
  if (content.empty()) content = REPOSITORY_CLEAN_MESSAGE;
  return ToolResult(result.exit_code == 0, std::move(content));
}

ToolHandlers CommandTools::tool_handlers() const {
  ToolHandlers handlers;
  handlers["run_windows_command"] = [this](const Json& arguments, std::stop_token stop) {
    return run_windows_command(arguments, stop);
  };
  handlers["run_command"] = [this](const Json& arguments, std::stop_token stop) { return run_command(arguments, stop); };
  handlers["project_overview"] = [this](const Json& arguments, std::stop_token stop) {
    return project_overview(arguments, stop);
  };
  handlers["read_project_context"] = [this](const Json& arguments, std::stop_token) {
    return read_project_context(arguments);
  };
  handlers["git_status"] = [this](const Json& arguments, std::stop_token stop) { return git_status(arguments, stop); };
  return handlers;
}

}  // namespace zorvik
