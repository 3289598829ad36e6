#include "zorvik/coding/coding_workspace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <system_error>

#include "zorvik/coding/patches.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/git_safety.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t MAX_PENDING_PATCHES = 20;
constexpr double ROOT_LOOKUP_TIMEOUT_SECONDS = 20;
constexpr std::size_t MERGE_DETAILS_CHARS = 4000;

// Variables that point git at another repository, index or configuration
// (git's own list of repository-local variables). Our git commands act on the
// folder they are given, never on one inherited from the caller.
constexpr std::string_view GIT_REPOSITORY_VARIABLES[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX", "GIT_SHALLOW_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_NAMESPACE",
};

// Programs we start never see our keys.
constexpr std::string_view SECRET_VARIABLES[] = {"ZORVIK_CLOUD_API_KEY", "ZORVIK_DEEPSEEK_API_KEY",
                                                 "BRAVE_SEARCH_API_KEY"};

using Environment = std::map<std::string, std::optional<std::string>>;

Environment child_environment() {
  Environment environment;
  for (const std::string_view name : SECRET_VARIABLES) environment[std::string(name)] = std::nullopt;
  return environment;
}

std::string shortest_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

bool is_blank(std::string_view text_value) { return text::trim(text_value).empty(); }

std::string with_output(std::string_view message, std::string_view output) {
  return std::string(message) + "\n" + std::string(output);
}

bool is_file_at(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool is_folder_at(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(path, error);
}

// The label lower-cased, runs of anything but a-z, 0-9 and "-" made one "-",
// "-" stripped at both ends, cut to 32 characters; "task" when nothing stays.
std::string worktree_slug(std::string_view label) {
  std::string slug;
  bool in_run = false;
  for (const char32_t code_point : text::decode(text::to_lower(label))) {
    const bool allowed = (code_point >= U'a' && code_point <= U'z') || (code_point >= U'0' && code_point <= U'9') ||
                         code_point == U'-';
    if (allowed) {
      slug.push_back(static_cast<char>(code_point));
    } else if (!in_run) {
      slug.push_back('-');
    }
    in_run = !allowed;
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "task";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1).substr(0, 32);
  return slug.empty() ? "task" : slug;
}

Json paths_json(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

// The conflicting paths named by merge-tree's messages, unique and sorted.
std::vector<std::string> conflict_paths(std::string_view output) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t in = line.find(" in ");
    if (line.find("CONFLICT") == std::string_view::npos || in == std::string_view::npos) continue;
    std::string path = text::trim(line.substr(in + 4));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The NUL-separated names of git's "-z" output.
std::vector<std::string> nul_separated(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) names.emplace_back(output.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The first part of `path` (itself, or a parent of it that is not a real
// folder) that exists in the work tree: what a merge writing `path` would
// replace. Nothing when the way is free.
std::optional<std::string> first_existing_part(const stdfs::path& repository, std::string_view path) {
  stdfs::path current = repository;
  std::string relative;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    current /= std::string(path.substr(start, slash - start));
    relative = std::string(path.substr(0, slash));
    std::error_code error;
    const stdfs::file_status status = stdfs::symlink_status(current, error);
    if (error || !stdfs::exists(status)) return std::nullopt;
    if (slash == path.size() || !stdfs::is_directory(status)) return relative;
    start = slash + 1;
  }
  return std::nullopt;
}

// Whether the index names `path` or a file below it.
bool is_tracked(const std::vector<std::string>& tracked, const std::string& path) {
  return std::any_of(tracked.begin(), tracked.end(), [&](const std::string& entry) {
    return entry == path || (entry.size() > path.size() && entry.starts_with(path) && entry[path.size()] == '/');
  });
}

}  // namespace

struct CodingWorkspace::PendingPatch {
  std::string id;
  stdfs::path repository;
  std::string patch;
  std::vector<PatchSection> sections;
  std::string snapshot;
};

struct CodingWorkspace::PendingMerge {
  std::string id;
  stdfs::path repository;
  stdfs::path worktree;
  std::string branch;
  std::string snapshot;
  // HEAD's commit and symbolic reference at preview time: the merge goes
  // into exactly the base that was checked.
  std::pair<std::string, std::string> head;
  // The branch's commit at preview time: the one commit that is merged.
  std::string commit;
};

struct CodingWorkspace::Tables {
  std::mutex mutex;
  std::vector<PendingPatch> patches;  // oldest first
  std::vector<PendingMerge> merges;
};

CodingWorkspace::CodingWorkspace(const Settings& settings, const PolicyEngine& policy)
    : settings_(settings), policy_(policy), tables_(std::make_unique<Tables>()) {}

CodingWorkspace::~CodingWorkspace() = default;

// --- Processes ---

ProcessOutput CodingWorkspace::run(const std::vector<std::string>& argv, const stdfs::path& cwd,
                                   double timeout_seconds, const std::optional<std::string>& stdin_text,
                                   std::stop_token stop) const {
  process::ProcessOptions options;
  options.working_directory = cwd;
  options.timeout = std::chrono::milliseconds(std::llround(timeout_seconds * 1000.0));
  options.output = process::Output::Merged;
  options.input = stdin_text;
  options.environment = child_environment();
  const process::ProcessResult result = process::run(argv, options, stop);
  if (result.timed_out) throw CodingError("انتهت مهلة التنفيذ بعد " + shortest_number(timeout_seconds) + " ثانية");
  return {result.exit_code.value_or(-1), text::sanitize_utf8(result.standard_output)};
}

ProcessOutput CodingWorkspace::git(const stdfs::path& cwd, const std::vector<std::string>& arguments,
                                   GitAccess access, const std::optional<std::string>& stdin_text,
                                   double timeout_seconds) const {
  std::vector<std::string> argv = {"git", "-c", "core.quotePath=false"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::ProcessOptions options;
  options.working_directory = cwd;
  options.timeout = std::chrono::milliseconds(std::llround(timeout_seconds * 1000.0));
  options.output = process::Output::Merged;
  options.input = stdin_text;
  options.environment = child_environment();
  for (const std::string_view name : GIT_REPOSITORY_VARIABLES) options.environment[std::string(name)] = std::nullopt;
  // Messages in English, which the conflict reading relies on; never a
  // prompt for credentials that nobody can answer.
  options.environment["LC_ALL"] = "C";
  options.environment["LANGUAGE"] = std::nullopt;
  options.environment["GIT_TERMINAL_PROMPT"] = "0";
  // A read runs without the user's approval, so it starts nothing the
  // repository configures; a write was approved and keeps the repository's
  // filters (a checkout or merge needs them).
  const std::vector<git_safety::GitSetting> safety =
      access == GitAccess::ReadOnly ? git_safety::unattended_settings(cwd, options.environment)
                                    : git_safety::approved_settings();
  for (auto& [name, value] : git_safety::config_environment(safety)) options.environment[name] = std::move(value);
  if (access == GitAccess::ReadOnly) options.environment["GIT_OPTIONAL_LOCKS"] = "0";
  const process::ProcessResult result = process::run(argv, options);
  if (result.timed_out) throw CodingError("انتهت مهلة التنفيذ بعد " + shortest_number(timeout_seconds) + " ثانية");
  return {result.exit_code.value_or(-1), text::sanitize_utf8(result.standard_output)};
}

// --- Inspection and discovery ---

stdfs::path CodingWorkspace::repository_root(const stdfs::path& path, bool require_git) const {
  stdfs::path candidate = policy_.assert_readable(path);
  if (is_file_at(candidate)) candidate = candidate.parent_path();
  if (!is_folder_at(candidate)) throw CodingError(std::string(NOT_A_PROJECT_FOLDER_MESSAGE));
  const ProcessOutput top =
      git(candidate, {"rev-parse", "--show-toplevel"}, GitAccess::ReadOnly, std::nullopt, ROOT_LOOKUP_TIMEOUT_SECONDS);
  if (top.exit_code != 0) {
    if (require_git) throw CodingError(std::string(NOT_A_GIT_REPOSITORY_MESSAGE));
    return candidate;
  }
  return policy_.assert_readable(text::trim(top.output));
}

Json CodingWorkspace::inspect_project(const stdfs::path& path) const {
  const stdfs::path root = repository_root(path, false);
  std::error_code error;
  Json markers = Json::array();
  const PathFilter readable = readable_filter();
  for (const std::string_view marker : PROJECT_MARKERS) {
    if (is_file_at(root / marker) && readable(root / marker)) markers.push_back(marker);
  }
  Json instructions = Json::array();
  for (const char* name : {"AGENTS.md", "README.md"}) {
    if (is_file_at(root / name) && readable(root / name)) instructions.push_back((root / name).string());
  }
  Json frameworks = Json::array();
  for (const FrameworkEntry& entry : detect_frameworks(root)) frameworks.push_back(entry.to_json());
  Json commands = Json::array();
  for (const CommandProfile& profile : discover_commands(root)) commands.push_back(profile.to_json());
  Json result = Json::object();
  result["root"] = root.string();
  result["git"] = stdfs::exists(stdfs::symlink_status(root / ".git", error));
  result["markers"] = std::move(markers);
  result["instructions"] = std::move(instructions);
  result["frameworks"] = std::move(frameworks);
  result["interface_paths"] = paths_json(discover_interface_paths(root));
  result["commands"] = std::move(commands);
  return result;
}

PathFilter CodingWorkspace::readable_filter() const {
  return [this](const stdfs::path& path) { return policy_.is_readable(path); };
}

std::vector<FrameworkEntry> CodingWorkspace::detect_frameworks(const stdfs::path& root) const {
  return zorvik::detect_frameworks(root, settings_.policy.max_read_bytes, readable_filter());
}

std::vector<std::string> CodingWorkspace::discover_interface_paths(const stdfs::path& root) const {
  return zorvik::discover_interface_paths(root, readable_filter());
}

std::vector<CommandProfile> CodingWorkspace::discover_commands(const stdfs::path& root) const {
  return zorvik::discover_commands(root, settings_.policy.max_read_bytes, readable_filter());
}

stdfs::path CodingWorkspace::python_executable(const stdfs::path& root) const {
  static const std::pair<const char*, const char*> CANDIDATES[] = {
      {".venv", "Scripts/python.exe"}, {"venv", "Scripts/python.exe"}, {".venv", "bin/python"}, {"venv", "bin/python"}};
  for (const auto& [environment, interpreter] : CANDIDATES) {
    if (!is_file_at(root / environment / interpreter)) continue;
    // The environment's own folder is what must be allowed; its interpreter
    // is usually a link to the system's, and following it would drop the
    // environment.
    return policy_.assert_readable(root / environment) / interpreter;
  }
  for (const char* name : {"python3", "python"}) {
    if (const auto found = process::find_program(name)) return *found;
  }
  return "python";
}

// --- Snapshots ---

std::string CodingWorkspace::snapshot(const stdfs::path& repository) const {
  // Three independent read-only commands, run at once.
  auto status = std::async(std::launch::async, [&] {
    return git(repository, {"status", "--porcelain=v1", "--untracked-files=all"}, GitAccess::ReadOnly);
  });
  auto unstaged = std::async(std::launch::async, [&] {
    return git(repository, {"diff", "--binary", "--no-ext-diff", "--no-textconv"}, GitAccess::ReadOnly);
  });
  const ProcessOutput staged = git(repository, {"diff", "--cached", "--binary", "--no-ext-diff", "--no-textconv"}, GitAccess::ReadOnly);
  const ProcessOutput status_output = status.get();
  const ProcessOutput unstaged_output = unstaged.get();
  if (status_output.exit_code != 0) throw CodingError(status_output.output);
  hashing::Sha256 digest;
  digest.update(status_output.output);
  digest.update(std::string_view("\0", 1));
  digest.update(unstaged_output.output);
  digest.update(std::string_view("\0", 1));
  digest.update(staged.output);
  return digest.hex_digest();
}

// --- Patches ---

void CodingWorkspace::check_patch_on_disk(const stdfs::path& repository, const std::string& name) const {
  // No existing part of the name may be a link: git would write through it.
  stdfs::path current = repository;
  for (const auto& segment : stdfs::path(name)) {
    current /= segment;
    std::error_code error;
    const stdfs::file_status status = stdfs::symlink_status(current, error);
    if (stdfs::is_symlink(status)) throw PolicyError(std::string(UNSAFE_PATCH_PATH_MESSAGE));
    if (error || !stdfs::exists(status)) break;
  }
  const stdfs::path resolved = fs::resolve_lenient(repository / name);
  if (!fs::is_within(resolved, repository) || fs::path_key(resolved) == fs::path_key(repository)) {
    throw PolicyError(std::string(UNSAFE_PATCH_PATH_MESSAGE));
  }
}

Json CodingWorkspace::preview_patch(const stdfs::path& path, const std::string& patch) {
  const stdfs::path repository = repository_root(path, true);
  if (patch.empty() || static_cast<long long>(patch.size()) > settings_.coding.max_patch_bytes) {
    throw CodingError(std::string(PATCH_SIZE_MESSAGE));
  }
  std::vector<PatchSection> sections = split_patch(patch);
  for (const PatchSection& section : sections) {
    check_patch_block(section);
    for (const std::string& name : {section.old_name, section.new_name}) {
      const std::string relative = safe_relative(name);
      check_patch_on_disk(repository, relative);
      policy_.assert_writable(repository / relative);
    }
  }
  const ProcessOutput check =
      git(repository, {"apply", "--check", "--whitespace=nowarn", "-"}, GitAccess::ReadOnly, patch);
  if (check.exit_code != 0) throw CodingError(with_output(PATCH_CHECK_FAILED_MESSAGE, check.output));

  PendingPatch pending{hashing::sha256_hex(repository.string() + std::string(1, '\0') + patch).substr(0, 16),
                       repository, patch, std::move(sections), snapshot(repository)};
  const PatchSummary summary = patch_summary(pending.sections);
  std::vector<std::string> files;
  for (const PatchSection& section : pending.sections) files.push_back(section.path);
  Json result = Json::object();
  result["change_id"] = pending.id;
  result["repository"] = repository.string();
  result["files"] = paths_json(files);
  result["bytes"] = patch.size();
  result["summary"] = Json{{"files", summary.files}, {"added", summary.added}, {"removed", summary.removed}};

  const std::lock_guard lock(tables_->mutex);
  auto& patches = tables_->patches;
  const auto same = std::find_if(patches.begin(), patches.end(),
                                 [&](const PendingPatch& entry) { return entry.id == pending.id; });
  if (same != patches.end()) {
    *same = std::move(pending);
  } else {
    if (patches.size() >= MAX_PENDING_PATCHES) patches.erase(patches.begin());
    patches.push_back(std::move(pending));
  }
  return result;
}

namespace {

std::string_view section_operation(const PatchSection& section) {
  if (section.old_name.empty() || section.old_name == "/dev/null") return "create";
  if (section.new_name.empty() || section.new_name == "/dev/null") return "delete";
  if (section.old_name != section.new_name) return "rename";
  return "modify";
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

}  // namespace

Json CodingWorkspace::pending_patch(const std::string& change_id) const {
  std::optional<PendingPatch> pending;
  {
    const std::lock_guard lock(tables_->mutex);
    const auto found = std::find_if(tables_->patches.begin(), tables_->patches.end(),
                                    [&](const PendingPatch& entry) { return entry.id == change_id; });
    if (found != tables_->patches.end()) pending = *found;
  }
  if (!pending) return Json::object({{"kind", "patch"}, {"change_id", change_id}, {"missing", true}});
  Json files = Json::array();
  for (const PatchSection& section : pending->sections) {
    const PatchSummary one = patch_summary({section});
    files.push_back(Json::object({{"path", section.path},
                                  {"operation", section_operation(section)},
                                  {"added", one.added},
                                  {"removed", one.removed}}));
  }
  const PatchSummary summary = patch_summary(pending->sections);
  bool changed = true;
  try {
    changed = snapshot(pending->repository) != pending->snapshot;
  } catch (const std::exception&) {
  }
  return Json::object({{"kind", "patch"},
                       {"change_id", change_id},
                       {"repository", pending->repository.string()},
                       {"files", std::move(files)},
                       {"added", summary.added},
                       {"removed", summary.removed},
                       {"diff", pending->patch},
                       {"diff_lines", line_count(pending->patch)},
                       {"changed_on_disk", changed},
                       // The repository state the preview checked: the same patch previewed
                       // again over another state differs.
                       {"base", hashing::sha256_hex(pending->snapshot)}});
}

Json CodingWorkspace::apply_patch(const std::string& change_id, const std::vector<std::string>& selected_files) {
  const std::lock_guard apply_lock(apply_mutex_);
  PendingPatch pending;
  {
    const std::lock_guard lock(tables_->mutex);
    const auto found = std::find_if(tables_->patches.begin(), tables_->patches.end(),
                                    [&](const PendingPatch& entry) { return entry.id == change_id; });
    if (found == tables_->patches.end()) throw CodingError(std::string(PREVIEW_MISSING_MESSAGE));
    pending = *found;
  }
  if (snapshot(pending.repository) != pending.snapshot) throw CodingError(std::string(REPOSITORY_CHANGED_MESSAGE));

  std::vector<std::string> chosen;
  for (const std::string& name : selected_files) {
    if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
  }
  if (chosen.empty()) {
    for (const PatchSection& section : pending.sections) chosen.push_back(section.path);
  }
  std::string text_to_apply;
  for (const std::string& name : chosen) {
    const auto section = std::find_if(pending.sections.begin(), pending.sections.end(),
                                      [&](const PatchSection& entry) { return entry.path == name; });
    if (section == pending.sections.end()) throw CodingError(std::string(BAD_SELECTION_MESSAGE));
    // Links may have appeared in ignored folders, which the snapshot does
    // not see.
    check_patch_on_disk(pending.repository, safe_relative(section->old_name));
    check_patch_on_disk(pending.repository, safe_relative(section->new_name));
    // A last block without its final line feed must not run into the next.
    if (!text_to_apply.empty() && text_to_apply.back() != '\n') text_to_apply += '\n';
    text_to_apply += section->block;
  }
  const ProcessOutput applied =
      git(pending.repository, {"apply", "--whitespace=nowarn", "-"}, GitAccess::Writes, text_to_apply);
  if (applied.exit_code != 0) throw CodingError(with_output(PATCH_APPLY_FAILED_MESSAGE, applied.output));
  {
    const std::lock_guard lock(tables_->mutex);
    std::erase_if(tables_->patches, [&](const PendingPatch& entry) { return entry.id == change_id; });
  }
  std::vector<std::string> stat_arguments = {"diff", "--stat", "--"};
  stat_arguments.insert(stat_arguments.end(), chosen.begin(), chosen.end());
  const ProcessOutput stat = git(pending.repository, stat_arguments, GitAccess::ReadOnly);
  Json result = Json::object();
  result["applied"] = paths_json(chosen);
  result["repository"] = pending.repository.string();
  result["diff_stat"] = text::trim(stat.output);
  return result;
}

Json CodingWorkspace::project_diff(const stdfs::path& path, const std::vector<std::string>& files) const {
  const stdfs::path repository = repository_root(path, true);
  std::vector<std::string> arguments = {"diff", "--no-ext-diff", "--no-textconv", "--unified=3"};
  if (!files.empty()) {
    arguments.emplace_back("--");
    for (const std::string& file : files) arguments.push_back(safe_relative(file));
  }
  const ProcessOutput diff = git(repository, arguments, GitAccess::ReadOnly);
  if (diff.exit_code != 0) throw CodingError(diff.output);
  Json result = Json::object();
  result["repository"] = repository.string();
  result["diff"] = diff.output;
  result["files"] = paths_json(diff_files(diff.output));
  return result;
}

Json CodingWorkspace::rename_path(const stdfs::path& source, const stdfs::path& destination) const {
  const stdfs::path from = policy_.assert_writable(source);
  const stdfs::path to = policy_.assert_writable(destination);
  if (!is_file_at(from)) throw CodingError(std::string(SOURCE_NOT_FILE_MESSAGE));
  std::error_code error;
  if (stdfs::exists(stdfs::symlink_status(to, error))) throw CodingError(std::string(DESTINATION_EXISTS_MESSAGE));
  const stdfs::path root = repository_root(from, false);
  if (!fs::is_within(to, root) || fs::path_key(to) == fs::path_key(root)) {
    throw PolicyError(std::string(RENAME_OUTSIDE_PROJECT_MESSAGE));
  }
  stdfs::create_directories(to.parent_path(), error);
  if (error) throw OsError("cannot create " + to.parent_path().string() + ": " + error.message());
  try {
    // Checked and moved in one step: a file that appeared since the check
    // above is never replaced.
    fs::move_file_no_replace(from, to);
  } catch (const OsError& move_error) {
    if (move_error.kind() == ErrorKind::InvalidArgument) throw CodingError(std::string(DESTINATION_EXISTS_MESSAGE));
    throw;
  }
  Json result = Json::object();
  result["source"] = from.string();
  result["destination"] = to.string();
  return result;
}

// --- Worktrees ---

stdfs::path CodingWorkspace::worktree_root() const { return fs::resolve_lenient(settings_.coding.worktree_root); }

Json CodingWorkspace::create_worktree(const stdfs::path& path, const std::string& label) const {
  const stdfs::path repository = repository_root(path, true);
  policy_.assert_writable(repository);
  const std::string identifier = ids::uuid4().substr(0, 8);
  const std::string branch = "zorvik/" + worktree_slug(label) + "-" + identifier;
  const std::string bucket = hashing::sha256_hex(repository.string()).substr(0, 12);
  const stdfs::path target = policy_.assert_writable(fs::resolve_lenient(worktree_root() / bucket / identifier));
  std::error_code error;
  stdfs::create_directories(target.parent_path(), error);
  if (error) throw OsError("cannot create " + target.parent_path().string() + ": " + error.message());
  const ProcessOutput added =
      git(repository, {"worktree", "add", "-b", branch, target.string(), "HEAD"}, GitAccess::Writes);
  if (added.exit_code != 0) throw CodingError(with_output(WORKTREE_CREATE_FAILED_MESSAGE, added.output));
  Json result = Json::object();
  result["repository"] = repository.string();
  result["worktree"] = target.string();
  result["branch"] = branch;
  result["rollback"] = WORKTREE_ROLLBACK_TEXT;
  return result;
}

stdfs::path CodingWorkspace::contained_worktree(const stdfs::path& worktree) const {
  const stdfs::path resolved = fs::resolve_lenient(worktree);
  if (!fs::is_within(resolved, worktree_root())) throw PolicyError(std::string(WORKTREE_OUTSIDE_MESSAGE));
  return resolved;
}

void CodingWorkspace::require_registered(const stdfs::path& repository, const stdfs::path& worktree) const {
  const ProcessOutput list = git(repository, {"worktree", "list", "--porcelain"}, GitAccess::ReadOnly);
  if (list.exit_code == 0) {
    std::size_t start = 0;
    const std::string_view output = list.output;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string_view::npos) end = output.size();
      const std::string_view line = output.substr(start, end - start);
      start = end + 1;
      if (line.substr(0, 9) != "worktree ") continue;
      if (fs::path_key(fs::resolve_lenient(stdfs::path(std::string(line.substr(9))))) == fs::path_key(worktree)) return;
    }
  }
  throw CodingError(std::string(WORKTREE_UNREGISTERED_MESSAGE));
}

CodingWorkspace::RegisteredWorktree CodingWorkspace::registered_worktree(const stdfs::path& repository,
                                                                         const stdfs::path& worktree) const {
  const stdfs::path path = contained_worktree(worktree);
  require_registered(repository, path);
  const ProcessOutput branch = git(path, {"branch", "--show-current"}, GitAccess::ReadOnly);
  const std::string name = text::trim(branch.output);
  if (branch.exit_code != 0 || !name.starts_with("zorvik/")) {
    throw CodingError(std::string(WORKTREE_FOREIGN_BRANCH_MESSAGE));
  }
  return {path, name};
}

Json CodingWorkspace::remove_worktree(const stdfs::path& path, const stdfs::path& worktree) const {
  const stdfs::path repository = repository_root(path, true);
  policy_.assert_writable(repository);
  stdfs::path target = contained_worktree(worktree);
  target = policy_.assert_writable(target);
  require_registered(repository, target);
  const ProcessOutput status = git(target, {"status", "--porcelain"}, GitAccess::ReadOnly);
  if (status.exit_code != 0 || !is_blank(status.output)) throw CodingError(std::string(WORKTREE_DIRTY_MESSAGE));
  const ProcessOutput removed = git(repository, {"worktree", "remove", target.string()}, GitAccess::Writes);
  if (removed.exit_code != 0) throw CodingError(removed.output);
  // The worktree's index rows would otherwise stay for ever.
  forget_repository_rows(settings_.memory.database, target);
  Json result = Json::object();
  result["removed"] = target.string();
  result["branch_kept"] = true;
  return result;
}

// --- Merges ---

bool CodingWorkspace::merge_in_progress(const stdfs::path& repository) const {
  return git(repository, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}, GitAccess::ReadOnly).exit_code == 0;
}

void CodingWorkspace::refuse_during_merge(const stdfs::path& repository) const {
  // Our merge could not start, and aborting it would throw away the user's
  // resolved files.
  const ProcessOutput unmerged = git(repository, {"ls-files", "-u"}, GitAccess::ReadOnly);
  if (merge_in_progress(repository) || !is_blank(unmerged.output)) {
    throw CodingError(std::string(MERGE_IN_PROGRESS_MESSAGE));
  }
}

std::pair<std::string, std::string> CodingWorkspace::head_state(const stdfs::path& repository) const {
  const ProcessOutput commit = git(repository, {"rev-parse", "-q", "--verify", "HEAD"}, GitAccess::ReadOnly);
  const ProcessOutput reference = git(repository, {"symbolic-ref", "-q", "HEAD"}, GitAccess::ReadOnly);
  return {text::trim(commit.output), text::trim(reference.output)};
}

std::string CodingWorkspace::branch_commit(const stdfs::path& repository, const std::string& branch) const {
  const ProcessOutput commit =
      git(repository, {"rev-parse", "-q", "--verify", "refs/heads/" + branch + "^{commit}"}, GitAccess::ReadOnly);
  if (commit.exit_code != 0) throw CodingError(std::string(WORKTREE_FOREIGN_BRANCH_MESSAGE));
  return text::trim(commit.output);
}

void CodingWorkspace::refuse_overwriting_untracked(const stdfs::path& repository, const std::string& base,
                                                   const std::string& commit) const {
  // What the branch adds or changes since it left the base; deletions only
  // touch tracked files, which git guards itself.
  const ProcessOutput changed = git(repository,
                                    {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--diff-filter=d",
                                     base + "..." + commit},
                                    GitAccess::ReadOnly);
  if (changed.exit_code != 0) throw CodingError(changed.output);
  std::vector<std::string> existing;
  for (const std::string& path : nul_separated(changed.output)) {
    const auto part = first_existing_part(repository, path);
    if (part && std::find(existing.begin(), existing.end(), *part) == existing.end()) existing.push_back(*part);
  }
  if (existing.empty()) return;
  std::vector<std::string> arguments = {"ls-files", "-z", "--cached", "--"};
  for (const std::string& path : existing) arguments.push_back(":(literal)" + path);
  const ProcessOutput listed = git(repository, arguments, GitAccess::ReadOnly);
  if (listed.exit_code != 0) throw CodingError(listed.output);
  const std::vector<std::string> tracked = nul_separated(listed.output);
  std::string untracked;
  for (const std::string& path : existing) {
    if (is_tracked(tracked, path)) continue;
    if (!untracked.empty()) untracked += '\n';
    untracked += path;
  }
  if (!untracked.empty()) throw CodingError(with_output(MERGE_OVERWRITES_UNTRACKED_MESSAGE, untracked));
}

Json CodingWorkspace::preview_worktree_merge(const stdfs::path& path, const stdfs::path& worktree) {
  const stdfs::path repository = repository_root(path, true);
  policy_.assert_writable(repository);
  const RegisteredWorktree registered = registered_worktree(repository, worktree);
  refuse_during_merge(repository);
  const ProcessOutput status = git(registered.path, {"status", "--porcelain"}, GitAccess::ReadOnly);
  if (status.exit_code != 0 || !is_blank(status.output)) {
    throw CodingError(std::string(WORKTREE_UNCOMMITTED_MESSAGE));
  }
  const std::pair<std::string, std::string> head = head_state(repository);
  const std::string base = head.first.empty() ? "HEAD" : head.first;
  const std::string commit = branch_commit(repository, registered.branch);
  refuse_overwriting_untracked(repository, base, commit);
  const ProcessOutput merge = git(repository, {"merge-tree", "--write-tree", base, commit}, GitAccess::ReadOnly);
  Json result = Json::object();
  if (merge.exit_code != 0) {
    result["clean"] = false;
    result["branch"] = registered.branch;
    result["conflicts"] = paths_json(conflict_paths(merge.output));
    result["details"] = text::tail(merge.output, MERGE_DETAILS_CHARS);
    return result;
  }
  PendingMerge pending{"", repository, registered.path, registered.branch, snapshot(repository), head, commit};
  pending.id = hashing::sha256_hex(pending.snapshot + std::string(1, '\0') + pending.branch).substr(0, 16);
  result["clean"] = true;
  result["merge_id"] = pending.id;
  result["branch"] = registered.branch;
  result["conflicts"] = Json::array();
  const std::lock_guard lock(tables_->mutex);
  auto& merges = tables_->merges;
  const auto same =
      std::find_if(merges.begin(), merges.end(), [&](const PendingMerge& entry) { return entry.id == pending.id; });
  if (same != merges.end()) {
    *same = std::move(pending);
  } else {
    merges.push_back(std::move(pending));
  }
  return result;
}

Json CodingWorkspace::apply_worktree_merge(const std::string& merge_id) {
  const std::lock_guard apply_lock(apply_mutex_);
  PendingMerge pending;
  {
    const std::lock_guard lock(tables_->mutex);
    const auto found = std::find_if(tables_->merges.begin(), tables_->merges.end(),
                                    [&](const PendingMerge& entry) { return entry.id == merge_id; });
    if (found == tables_->merges.end()) throw CodingError(std::string(MERGE_PREVIEW_MISSING_MESSAGE));
    pending = *found;
  }
  if (snapshot(pending.repository) != pending.snapshot || head_state(pending.repository) != pending.head) {
    throw CodingError(std::string(MERGE_BASE_CHANGED_MESSAGE));
  }
  if (branch_commit(pending.repository, pending.branch) != pending.commit) {
    throw CodingError(std::string(MERGE_BRANCH_MOVED_MESSAGE));
  }
  refuse_during_merge(pending.repository);
  // Ignored files are not in the snapshot: one may have appeared since.
  refuse_overwriting_untracked(pending.repository, pending.head.first.empty() ? "HEAD" : pending.head.first,
                               pending.commit);
  // The previewed commit itself, not whatever the branch points at by now.
  const ProcessOutput merge = git(pending.repository,
                                  {"merge", "--no-ff", "--no-edit", "-m", "Merge branch '" + pending.branch + "'",
                                   pending.commit},
                                  GitAccess::Writes);
  if (merge.exit_code != 0) {
    // Only a merge that our command left behind is aborted.
    if (merge_in_progress(pending.repository)) {
      (void)git(pending.repository, {"merge", "--abort"}, GitAccess::Writes);
    }
    throw CodingError(with_output(MERGE_STOPPED_MESSAGE, merge.output));
  }
  {
    const std::lock_guard lock(tables_->mutex);
    std::erase_if(tables_->merges, [&](const PendingMerge& entry) { return entry.id == merge_id; });
  }
  const ProcessOutput head = git(pending.repository, {"rev-parse", "HEAD"}, GitAccess::ReadOnly);
  if (head.exit_code != 0) throw CodingError(head.output);
  Json result = Json::object();
  result["merged"] = true;
  result["branch"] = pending.branch;
  result["commit"] = text::trim(head.output);
  return result;
}

}  // namespace zorvik
