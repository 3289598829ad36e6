/*
 * Implements the SystemTools handlers: each one reads its JSON arguments, passes any path through
 * the registry's policy and returns a ToolResult whose content is mostly spaced JSON. Content
 * searches run rg as a child process with a time and capture bound, then filter its NUL-separated
 * records through the policy again. Name searches walk the tree themselves with a per-call
 * NameSearch, depth first and only on the root's device. Model and strategy advice inspects the
 * hardware near the project root and ranks rows of a freshly built ModelCatalog, the strategy
 * steered by the best skill match. tool_handlers binds each method to its tool name by capturing
 * this.
 */
#include "zorvik/tools/system_tools.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include "zorvik/core/config.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/file_info.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/drive_analyzer.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_arguments.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

// Bounds one rg run; when it is reached, search_files throws the time-out error instead of
// returning partial output.
constexpr std::chrono::seconds SEARCH_TIMEOUT{30};
// Applies to each of the two ollama calls separately, so system_status can wait about twice this
// long.
constexpr std::chrono::seconds OLLAMA_TIMEOUT{20};
constexpr std::string_view DEPENDENCY_FOLDERS_GLOB =
    "!**/{vendor,node_modules,Pods,.git,build,dist,reference,references,External}/**";
// Reported in the strategy's "policy" field.
constexpr std::string_view STRATEGY_POLICY = "reviewed-skills-and-existing-approval-policy";
// The task types recommend_local_models accepts; the transparent comparator lets lookups skip
// building a new key.
const std::set<std::string, std::less<>> TASK_TYPES = {"coding", "general", "research", "reasoning"};

// Room for what the registry keeps of a tool's output (four bytes a
// character at most) and more, so that the cut happens there, not here.
std::size_t capture_limit(const Settings& settings) {
  // A negative setting counts as zero; the 1 << 24 cap keeps the product within 64 MiB plus 64
  // KiB. Example: 20000 characters give 20000 * 4 + 65536 = 145536 bytes.
  const long long characters = std::max<long long>(settings.policy.max_tool_output_chars, 0);
  return static_cast<std::size_t>(std::min<long long>(characters, 1 << 24)) * 4 + 64 * 1024;
}

std::string decoded(std::string_view bytes) { return text::sanitize_utf8(bytes); }

// Standard output, else standard error, as text.
std::string output_or_error(const process::ProcessResult& result) {
  // An empty standard output falls back to standard error, so a failing ollama still shows its
  // message.
  if (!result.standard_output.empty()) return decoded(result.standard_output);
  return decoded(result.standard_error);
}

// The system's time-out: a failed result with empty content.
[[noreturn]] void throw_timed_out() { throw OsError("", ErrorKind::TimedOut); }

// CR LF and lone CR as LF.
std::string with_unix_newlines(std::string_view content) {
  // Example: "a\r\nb\rc" becomes "a\nb\nc".
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      out.push_back(content[i]);
      continue;
    }
    out.push_back('\n');
    // Skipping the LF after a CR makes CR LF one line break, not two.
    if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
  }
  return out;
}

HardwareProfile inspect_hardware(const Settings& settings) {
  // The project root may not exist yet; the nearest existing folder gives the inspector a real
  // path.
  return HardwareInspector(fs::nearest_existing_directory(settings.project_root)).inspect();
}

// Every requested field is present in the result, null when the row lacks it, so rows keep the
// same keys.
Json select_fields(const Json& row, std::initializer_list<std::string_view> fields) {
  Json selected = Json::object();
  for (std::string_view field : fields) {
    const auto found = row.find(field);
    selected[std::string(field)] = found != row.end() ? *found : Json(nullptr);
  }
  return selected;
}

// ---- wildcard patterns -----------------------------------------------------

struct SetMatch {
  bool matched;
  std::size_t next;  // the pattern position after the set
};

// The set that opens at `open` ("[" ...), tested against one character;
// nothing when no "]" closes it.
std::optional<SetMatch> match_set(std::u32string_view pattern, std::size_t open, char32_t character) {
  // Example: "[!a-c]" tested against 'b': "!" sets negated, "a-c" is a range holding 'b', the "]"
  // closes it, and the result is {false, 6}.
  std::size_t position = open + 1;
  const bool negated = position < pattern.size() && pattern[position] == U'!';
  if (negated) ++position;
  const std::size_t first = position;
  bool matched = false;
  // A "]" right after "[" or "[!" is a member of the set, not its end.
  while (position < pattern.size() && (pattern[position] != U']' || position == first)) {
    const char32_t low = pattern[position];
    // A range needs something other than "]" after the "-", so "[a-]" holds 'a' and '-'.
    if (position + 2 < pattern.size() && pattern[position + 1] == U'-' && pattern[position + 2] != U']') {
      matched = matched || (character >= low && character <= pattern[position + 2]);
      position += 3;
      continue;
    }
    matched = matched || character == low;
    ++position;
  }
  // No closing "]": the caller then compares the "[" as an ordinary character.
  if (position >= pattern.size()) return std::nullopt;
  return SetMatch{matched != negated, position + 1};
}

// ---- the name search -------------------------------------------------------

enum class FindKind { Any, Directory, File };

// The search text, already trimmed and case-folded by find_files; is_wildcard switches from a
// substring test to a whole-name wildcard test.
struct NameQuery {
  std::string folded;
  bool is_wildcard = false;

  bool matches(const std::string& folded_name) const {
    if (is_wildcard) return wildcard_match(folded, folded_name);
    return folded_name.find(folded) != std::string::npos;
  }
};

// Holds the state of one name search; find_files builds a new one for each call.
class NameSearch {
 public:
  NameSearch(NameQuery query, FindKind kind, long long limit) : query_(std::move(query)), kind_(kind), limit_(limit) {}

  ToolResult run(const stdfs::path& root, std::stop_token stop);

 private:
  struct Candidate {
    stdfs::path path;
    std::string name;
    bool is_directory;
  };

  void visit(const stdfs::path& directory, std::vector<stdfs::path>& to_enter);
  // False once the search must stop.
  bool offer(const Candidate& candidate);

  const NameQuery query_;
  const FindKind kind_;
  const long long limit_;
  // Device of the root; only folders on this device are entered.
  std::uint64_t root_device_ = 0;
  Json matches_ = Json::array();
  long long scanned_ = 0;
  bool truncated_ = false;
};

// Depth-first walk with an explicit stack; only folders queued by visit are entered, and the walk
// ends when the stack empties or offer sets truncated_.
ToolResult NameSearch::run(const stdfs::path& root, std::stop_token stop) {
  root_device_ = fs::device_of(root);
  std::vector<stdfs::path> stack{root};
  while (!stack.empty() && !truncated_) {
    // Cancellation is checked once per folder, before listing it.
    if (stop.stop_requested()) throw CancelledError();
    const stdfs::path directory = std::move(stack.back());
    stack.pop_back();
    std::vector<stdfs::path> to_enter;
    visit(directory, to_enter);
    // Pushed in reverse, so the first listed subdirectory is walked next.
    for (auto it = to_enter.rbegin(); it != to_enter.rend(); ++it) stack.push_back(std::move(*it));
  }
  Json metadata{{"matches", matches_.size()}, {"scanned_entries", scanned_}, {"truncated", truncated_}};
  // A truncated search still succeeds; the metadata says it was cut short.
  return ToolResult(true, json::dump_spaced(matches_), std::move(metadata));
}

// Sorts one folder's entries into folder and file candidates, queues the folders to enter, then
// offers the candidates.
void NameSearch::visit(const stdfs::path& directory, std::vector<stdfs::path>& to_enter) {
  std::vector<fs::DirectoryEntry> entries;
  try {
    entries = fs::list_entries(directory, {.status_of_directories = true});
  } catch (const OsError&) {
    return;  // unlistable folders are passed over silently
  }
  std::vector<Candidate> directories;
  std::vector<Candidate> files;
  for (const fs::DirectoryEntry& entry : entries) {
    const stdfs::path path = directory / entry.name;
    bool is_directory = entry.kind == fs::EntryKind::Directory;
    // Decided from the listed kind before the link test below, so a link entry is never entered.
    bool enter = is_directory && entry.device == root_device_;
    if (entry.kind == fs::EntryKind::SymbolicLink) {
      // A link to a folder is a folder by name only: it is never entered.
      std::error_code error;
      // An error leaves is_directory false, so a dangling or looping link is offered as a file.
      is_directory = stdfs::is_directory(path, error);
    }
    std::string folded = text::fold_case(text::sanitize_utf8(entry.name));
    if (!is_directory) {
      files.push_back({path, std::move(folded), false});
      continue;
    }
    const bool sensitive = entry.kind == fs::EntryKind::SymbolicLink ? PolicyEngine::is_sensitive_path(path)
                                                                      : PolicyEngine::is_sensitive_resolved_path(path);
    // An excluded or sensitive folder is neither offered nor entered, so nothing beneath it is
    // searched.
    if (is_excluded_directory(folded) || sensitive) continue;
    directories.push_back({path, std::move(folded), true});
    if (enter) to_enter.push_back(path);
  }
  // Within one folder, subfolders are offered before files, each group in listing order.
  if (kind_ != FindKind::File) {
    for (const Candidate& candidate : directories) {
      // Stops mid-folder as soon as a limit is reached.
      if (!offer(candidate)) return;
    }
  }
  if (kind_ != FindKind::Directory) {
    for (const Candidate& candidate : files) {
      if (!offer(candidate)) return;
    }
  }
}

bool NameSearch::offer(const Candidate& candidate) {
  // Every offered name counts toward the scan limit, matched or not.
  ++scanned_;
  if (query_.matches(candidate.name)) {
    matches_.push_back(
        Json{{"path", text::sanitize_utf8(candidate.path.string())}, {"kind", candidate.is_directory ? "dir" : "file"}});
  }
  // Reaching either limit sets truncated_, even when the limiting name was the last one left.
  if (static_cast<long long>(matches_.size()) >= limit_ || scanned_ >= FIND_FILES_SCAN_LIMIT) {
    truncated_ = true;
    return false;
  }
  return true;
}

FindKind find_kind(const Json& arguments) {
  // A missing "kind" means "any"; any value other than the three names throws.
  const std::string kind = optional_text_argument(arguments, "kind").value_or("any");
  if (kind == "any") return FindKind::Any;
  if (kind == "dir") return FindKind::Directory;
  if (kind == "file") return FindKind::File;
  throw ValidationError(std::string(BAD_KIND_MESSAGE));
}

// ---- folder listings -------------------------------------------------------

struct ListedEntry {
  std::string name;
  std::string sort_key;
  bool is_directory = false;
  bool examined = true;
  stdfs::path path;
};

// Whether the entry is a folder, links followed; nothing when it cannot be
// examined (a link loop, a dangling link, a vanished entry).
std::optional<bool> is_directory_followed(const stdfs::path& path, const fs::DirectoryEntry& entry) {
  // Folders and regular files are answered from the listing; links and other kinds go through
  // stdfs::status, which follows links.
  if (entry.kind == fs::EntryKind::Directory) return true;
  if (entry.kind == fs::EntryKind::RegularFile) return false;
  std::error_code error;
  const stdfs::file_status status = stdfs::status(path, error);
  if (error) return std::nullopt;
  return stdfs::is_directory(status);
}

Json size_of(const ListedEntry& entry) {
  // Size is null for folders, unexamined entries, targets that are not regular files and any
  // status or size error.
  if (entry.is_directory || !entry.examined) return nullptr;
  std::error_code error;
  const stdfs::file_status status = stdfs::status(entry.path, error);
  if (error || !stdfs::is_regular_file(status)) return nullptr;
  const auto size = stdfs::file_size(entry.path, error);
  if (error) return nullptr;
  return size;
}

}  // namespace

// Works on decoded code points, so "?" takes one character, not one byte. On a mismatch it
// backtracks: the last "*" takes one more character and matching resumes after it. Example:
// "*.txt" against "a.txt": "*" first takes nothing, "." fails against 'a', then "*" takes 'a' and
// ".txt" matches the rest.
bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string pattern = text::decode(pattern_text);
  const std::u32string name = text::decode(name_text);
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char32_t c = pattern[p];
      if (c == U'*') {
        star = p++;
        star_name = n;
        continue;
      }
      if (c == U'?') {
        ++p;
        ++n;
        continue;
      }
      // An unclosed "[" gives no set and falls through to the literal comparison below.
      const auto set = c == U'[' ? match_set(pattern, p, name[n]) : std::nullopt;
      if (set && set->matched) {
        p = set->next;
        ++n;
        continue;
      }
      if (!set && c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    // Let the last "*" take one more character, or fail.
    if (!star) return false;
    p = *star + 1;
    n = ++star_name;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

std::vector<std::string> search_arguments(std::string_view pattern, const std::string* glob, const stdfs::path& root) {
  // --null ends each path with a NUL for readable_matches, and --max-count stops after 50 matching
  // lines per file.
  std::vector<std::string> arguments = {"--no-config",
                                        "--line-number",
                                        "--null",
                                        "--max-count",
                                        "50",
                                        "--one-file-system",
                                        "--glob",
                                        std::string(DEPENDENCY_FOLDERS_GLOB)};
  if (glob != nullptr) {
    arguments.push_back("--glob");
    arguments.push_back(*glob);
  }
  // Later globs win in rg, so these come after the caller's.
  const PolicyEngine::SensitiveNames sensitive = PolicyEngine::sensitive_names();
  // A "!" iglob is a case-insensitive exclusion; extensions become "!*" plus the extension.
  for (std::string_view name : sensitive.file_names) arguments.insert(arguments.end(), {"--iglob", "!" + std::string(name)});
  for (std::string_view extension : sensitive.extensions) {
    arguments.insert(arguments.end(), {"--iglob", "!*" + std::string(extension)});
  }
  for (std::string_view directory : sensitive.directories) {
    arguments.insert(arguments.end(), {"--iglob", "!" + std::string(directory)});
  }
  // "-e" keeps a pattern that starts with "-" from being read as an option, and "--" does the same
  // for the root.
  arguments.insert(arguments.end(), {"-e", std::string(pattern), "--", root.string()});
  return arguments;
}

namespace {

// rg's matches ("PATH NUL LINE:TEXT" with --null) as rg prints them without
// it ("PATH:LINE:TEXT"), leaving out every file that the policy's
// sensitivity test refuses: rg's globs cannot name all the spellings the
// system reads as the same file ("id_rsa.", "server.key "). A record
// without its NUL (cut by the capture limit) is left out too.
std::string readable_matches(std::string_view output) {
  // Example: "a.txt\0" then "3:hi\n" becomes "a.txt:3:hi\n" unless the path is sensitive.
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t separator = output.find('\0', start);
    if (separator == std::string_view::npos) break;
    std::size_t end = output.find('\n', separator);
    // A last record without a line feed runs to the end of the output.
    end = end == std::string_view::npos ? output.size() : end + 1;
    const std::string_view path = output.substr(start, separator - start);
    if (!PolicyEngine::is_sensitive_resolved_path(stdfs::path(std::string(path)))) {
      kept.append(path).append(":").append(output.substr(separator + 1, end - separator - 1));
    }
    start = end;
  }
  return kept;
}

}  // namespace

// Keeps only a reference; every tool reads the registry's current settings, policy and stores
// through it.
SystemTools::SystemTools(const ToolRegistry& registry) : registry_(registry) {}

// The three subfolders are joined to the home folder by fixed names and are not checked for
// existence.
ToolResult SystemTools::known_folders() const {
  const stdfs::path home = os::home_directory();
  Json folders = Json::object();
  folders["home"] = text::sanitize_utf8(home.string());
  folders["desktop"] = text::sanitize_utf8((home / "Desktop").string());
  folders["documents"] = text::sanitize_utf8((home / "Documents").string());
  folders["downloads"] = text::sanitize_utf8((home / "Downloads").string());
  return ToolResult(true, json::dump_spaced(folders), Json{{"folders", 4}});
}

ToolResult SystemTools::list_directory(const Json& arguments) const {
  // The policy's returned path is the one used from here on; a refusal throws before anything is
  // read.
  const stdfs::path directory = registry_.policy().assert_readable(text_argument(arguments, "path"));
  const long long limit = clamped_integer_argument(arguments, "limit", 100, 1, 500);
  std::error_code error;
  // An error from the test counts as not a folder.
  if (!stdfs::is_directory(directory, error)) throw ValidationError(std::string(LIST_NOT_A_DIRECTORY_MESSAGE));

  std::vector<ListedEntry> listed;
  for (const fs::DirectoryEntry& entry : fs::list_entries(directory)) {
    ListedEntry item;
    item.path = directory / entry.name;
    item.name = text::sanitize_utf8(entry.name);
    item.sort_key = text::to_lower(item.name);
    const auto is_directory = is_directory_followed(item.path, entry);
    item.is_directory = is_directory.value_or(false);
    item.examined = is_directory.has_value();
    listed.push_back(std::move(item));
  }
  // Folders first, then by lower-cased name; entries that could not be examined sort as files.
  std::sort(listed.begin(), listed.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.sort_key < b.sort_key;
  });
  // The limit is applied after sorting, so the first entries in sorted order are kept, not the
  // first listed.
  if (listed.size() > static_cast<std::size_t>(limit)) listed.resize(static_cast<std::size_t>(limit));

  Json entries = Json::array();
  for (const ListedEntry& item : listed) {
    entries.push_back(Json{{"name", item.name}, {"type", item.is_directory ? "dir" : "file"}, {"bytes", size_of(item)}});
  }
  return ToolResult(true, json::dump_spaced(entries));
}

ToolResult SystemTools::read_text_file(const Json& arguments) const {
  const stdfs::path file = registry_.policy().assert_readable(text_argument(arguments, "path"));
  const long long limit = registry_.settings().policy.max_read_bytes;
  std::string bytes;
  try {
    // A negative limit reads with a zero bound and is then refused below.
    bytes = fs::read_regular_file_prefix(file, static_cast<std::uint64_t>(std::max<long long>(limit, 0)));
  } catch (const fs::NotRegularFileError&) {
    throw ValidationError(std::string(READ_NOT_A_FILE_MESSAGE));
  } catch (const FileNotFoundError&) {
    throw ValidationError(std::string(READ_NOT_A_FILE_MESSAGE));
  }
  if (limit < 0 || bytes.size() > static_cast<std::uint64_t>(limit)) {
    throw ValidationError(std::string(READ_TOO_LARGE_MESSAGE));
  }
  // Decoded as UTF-8 first, then line breaks unified.
  return ToolResult(true, with_unix_newlines(decoded(bytes)));
}

ToolResult SystemTools::search_files(const Json& arguments, std::stop_token stop) const {
  const stdfs::path root = registry_.policy().assert_readable(text_argument(arguments, "root"));
  const std::string pattern = text_argument(arguments, "pattern");
  const std::optional<std::string> glob = optional_text_argument(arguments, "glob");
  // rg is looked up on each call; without it the tool fails with a NotFound error.
  const auto rg = process::find_program("rg");
  if (!rg) throw OsError(std::string(RG_MISSING_MESSAGE), ErrorKind::NotFound);

  std::vector<std::string> command = search_arguments(pattern, glob ? &*glob : nullptr, root);
  command.insert(command.begin(), rg->string());
  process::ProcessOptions options;
  options.timeout = SEARCH_TIMEOUT;
  options.capture_limit = capture_limit(registry_.settings());
  const process::ProcessResult result = process::run(command, options, stop);
  if (result.timed_out) throw_timed_out();
  // Empty standard output shows rg's standard error instead; otherwise the policy-filtered
  // matches, which may come out empty.
  std::string content = result.standard_output.empty() ? decoded(result.standard_error)
                                                       : decoded(readable_matches(result.standard_output));
  if (content.empty()) content = NO_RESULTS_MESSAGE;
  // rg exits with 1 when nothing matched, so only other codes mark a failure; the content is
  // returned either way.
  const bool ok = result.exit_code == 0 || result.exit_code == 1;
  return ToolResult(ok, std::move(content));
}

ToolResult SystemTools::find_files(const Json& arguments, std::stop_token stop) const {
  const stdfs::path root = registry_.policy().assert_readable(text_argument(arguments, "root"));
  NameQuery query;
  // Names are folded the same way in NameSearch::visit, so the match ignores case.
  query.folded = text::fold_case(text::trim(text::sanitize_utf8(text_argument(arguments, "query"))));
  if (query.folded.empty()) throw ValidationError(std::string(EMPTY_QUERY_MESSAGE));
  // Example: "*.md" matches "readme.md" as a whole name but not "readme.md.bak"; "read" matches
  // any name containing it.
  query.is_wildcard = query.folded.find_first_of("*?[") != std::string::npos;
  const FindKind kind = find_kind(arguments);
  // Defaults to 100, taken within 1..500.
  const long long limit = clamped_integer_argument(arguments, "limit", 100, 1, 500);
  return NameSearch(std::move(query), kind, limit).run(root, stop);
}

ToolResult SystemTools::system_status(std::stop_token stop) const {
  process::ProcessOptions options;
  options.timeout = OLLAMA_TIMEOUT;
  options.capture_limit = capture_limit(registry_.settings());
  std::vector<std::string> texts;
  // Runs "ollama list" then "ollama ps"; a non-zero exit is not a failure, only a time-out or an
  // error from process::run stops the tool.
  for (const char* listing : {"list", "ps"}) {
    const process::ProcessResult result = process::run({"ollama", listing}, options, stop);
    if (result.timed_out) throw_timed_out();
    texts.push_back(output_or_error(result));
  }
  return ToolResult(true, texts[0] + "\n" + texts[1]);
}

ToolResult SystemTools::hardware_profile() const {
  return ToolResult(true, json::dump_spaced(inspect_hardware(registry_.settings()).to_json()),
                    Json{{"metadata_only", true}});
}

ToolResult SystemTools::recommend_local_models(const Json& arguments) const {
  // Defaults to "general" and must be one of TASK_TYPES.
  const std::string task_type = optional_text_argument(arguments, "task_type").value_or("general");
  if (!TASK_TYPES.contains(task_type)) throw ValidationError(std::string(BAD_TASK_TYPE_MESSAGE));
  // Defaults to 5, taken within 1..10.
  const long long limit = clamped_integer_argument(arguments, "limit", 5, 1, 10);
  const HardwareProfile profile = inspect_hardware(registry_.settings());
  const ModelCatalog catalog;
  Json models = Json::array();
  // Rows come in the catalog's ranking order; the first limit rows are kept, each cut down to the
  // listed fields.
  for (const Json& row : catalog.recommendations(profile, {}, task_type)) {
    if (static_cast<long long>(models.size()) >= limit) break;
    models.push_back(select_fields(row, {"id", "name", "license", "download_size_gb", "capabilities", "compatibility",
                                         "adaptive_score", "description_ar"}));
  }
  const std::size_t count = models.size();
  Json content{{"task_type", task_type}, {"hardware", profile.to_json()}, {"models", std::move(models)}};
  return ToolResult(true, json::dump_spaced(content), Json{{"count", count}, {"metadata_only", true}});
}

ToolResult SystemTools::list_local_skills() const {
  Json skills = Json::array();
  // Every skill's record, in catalog order.
  for (const SkillDescriptor& skill : registry_.skills().skills()) skills.push_back(skill.to_dict());
  const std::size_t count = skills.size();
  return ToolResult(true, json::dump_spaced(Json{{"skills", std::move(skills)}}),
                    Json{{"count", count}, {"reviewed", true}, {"local_only", true}});
}

ToolResult SystemTools::recommend_local_strategy(const Json& arguments) const {
  // Trimmed first, so an objective of only spaces is refused too.
  const std::string objective = text::trim(text_argument(arguments, "objective"));
  if (objective.empty()) throw ValidationError(std::string(OBJECTIVE_REQUIRED_MESSAGE));
  // Defaults to 3 models, taken within 1..5.
  const long long limit = clamped_integer_argument(arguments, "limit", 3, 1, 5);
  // Only the single best skill steers the strategy.
  const std::vector<SkillMatch> matches = registry_.skills().match(objective, 1);
  const SkillMatch* skill = matches.empty() ? nullptr : &matches.front();

  // With no matching skill the strategy falls back to "general" and the one capability "tools".
  const std::string task_type = skill ? skill->skill.task_type : "general";
  std::vector<std::string> capabilities = skill ? skill->skill.model_capabilities : std::vector<std::string>{"tools"};
  // Sorted, so the capability list sent to the catalog and reported back does not depend on the
  // skill's listing order.
  std::sort(capabilities.begin(), capabilities.end());
  Json preferred_tools = Json::array();
  if (skill) {
    for (const std::string& tool : skill->skill.preferred_tools) {
      // Only tools the registry holds are offered, in the skill's order of preference.
      if (registry_.get(tool)) preferred_tools.push_back(tool);
    }
  }
  const HardwareProfile profile = inspect_hardware(registry_.settings());
  const ModelCatalog catalog;
  Json models = Json::array();
  for (const Json& row : catalog.recommendations(profile, {}, task_type, {}, capabilities)) {
    if (static_cast<long long>(models.size()) >= limit) break;
    models.push_back(select_fields(row, {"id", "name", "license", "deployment_tier", "minimum_runtime", "capabilities",
                                         "capability_match", "strategy_score", "compatibility"}));
  }
  const std::size_t count = models.size();
  Json content = Json::object();
  content["objective"] = objective;
  content["skill"] = skill ? skill->to_dict() : Json(nullptr);
  content["task_type"] = task_type;
  content["required_capabilities"] = capabilities;
  content["preferred_tools"] = std::move(preferred_tools);
  content["hardware"] = profile.to_json();
  content["models"] = std::move(models);
  content["policy"] = STRATEGY_POLICY;
  // The metadata names the chosen skill's id, or null when none matched.
  Json metadata{{"models", count}, {"skill", skill ? Json(skill->skill.id) : Json(nullptr)}, {"metadata_only", true}};
  return ToolResult(true, json::dump_spaced(content), std::move(metadata));
}

ToolResult SystemTools::remember(const Json& arguments) const {
  const std::string note = text_argument(arguments, "text");
  // Tags default to an empty text when absent.
  registry_.memory().remember(note, optional_text_argument(arguments, "tags").value_or(""));
  return ToolResult(true, std::string(REMEMBERED_MESSAGE));
}

ToolResult SystemTools::recall(const Json& arguments) const {
  const std::vector<std::string> texts =
      registry_.memory().recall(text_argument(arguments, "query"), registry_.settings().memory.recall_limit);
  return ToolResult(true, json::dump_spaced(Json(texts)));
}

// Each handler captures this, so the SystemTools must outlive the map; only search_files,
// find_files and system_status receive the stop token.
ToolHandlers SystemTools::tool_handlers() const {
  ToolHandlers handlers;
  handlers["known_folders"] = [this](const Json&, std::stop_token) { return known_folders(); };
  handlers["list_directory"] = [this](const Json& arguments, std::stop_token) { return list_directory(arguments); };
  handlers["read_text_file"] = [this](const Json& arguments, std::stop_token) { return read_text_file(arguments); };
  handlers["search_files"] = [this](const Json& arguments, std::stop_token stop) {
    return search_files(arguments, stop);
  };
  handlers["find_files"] = [this](const Json& arguments, std::stop_token stop) { return find_files(arguments, stop); };
  handlers["system_status"] = [this](const Json&, std::stop_token stop) { return system_status(stop); };
  handlers["hardware_profile"] = [this](const Json&, std::stop_token) { return hardware_profile(); };
  handlers["recommend_local_models"] = [this](const Json& arguments, std::stop_token) {
    return recommend_local_models(arguments);
  };
  handlers["list_local_skills"] = [this](const Json&, std::stop_token) { return list_local_skills(); };
  handlers["recommend_local_strategy"] = [this](const Json& arguments, std::stop_token) {
    return recommend_local_strategy(arguments);
  };
  handlers["remember"] = [this](const Json& arguments, std::stop_token) { return remember(arguments); };
  handlers["recall"] = [this](const Json& arguments, std::stop_token) { return recall(arguments); };
  return handlers;
}

}  // namespace zorvik
