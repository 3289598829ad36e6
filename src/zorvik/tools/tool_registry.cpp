/*
 * Holds the tool table and decides, from a prompt's wording alone, which tools to offer, which
 * calls to plan outright and which tools must succeed. It also runs every call through one path.
 * Registration fills entries_, with index_ mapping each name to its position, and fills the word,
 * term and previewer tables; selection reads these together with the fixed keyword rows and the
 * skills catalog. execute checks the closing stop, the tool's own risk, the argument-dependent
 * risk and the approval. run_handler then turns expected handler exceptions into failed results,
 * and execute cuts the output and writes an audit record with redacted arguments. The argument
 * readers give handlers uniform missing-argument and wrong-type errors.
 */
#include "zorvik/tools/tool_registry.hpp"

#include "zorvik/tools/call_preview.hpp"
#include "zorvik/tools/prompt_words.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/linked_stop.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {

namespace {

using Words = std::initializer_list<std::string_view>;

// One table row: a hit on any of its keywords selects all of its tools.
struct KeywordRow {
  Words keywords;
  Words tools;
};

// Tools offered when any keyword occurs in the lower-cased prompt as a plain
// substring (no word boundaries: "rg" also matches inside "large").
const KeywordRow TOOL_KEYWORDS[] = {
    {{"احسب", "حساب", "ضرب", "جمع", "طرح", "قسمة", "calculate", "multiply", "divide"}, {"mcp_personal_calculate"}},
    {{"الوقت", "الساعة", "تاريخ اليوم", "دبي", "dubai time"}, {"mcp_personal_dubai_time"}},
    {{"ملف", "اقرأ", "محتوى", "file", "read"}, {"read_text_file", "list_directory"}},
    {{"سطح المكتب", "المستندات", "التنزيلات", "desktop", "documents", "downloads"}, {"known_folders"}},
    {{"مجلد", "اعرض", "قائمة الملفات", "directory", "folder"}, {"list_directory", "find_files"}},
    {{"قرص", "الأقراص", "هارد", "مساحة التخزين", "drive", "disk"},
     {"list_drives", "analyze_drive", "list_directory", "find_files"}},
    {{"ابحث", "بحث", "find", "search", "rg"}, {"search_files"}},
    {{"رام", "ذاكرة الجهاز", "معالج", "كرت شاشة", "عتاد", "hardware", "cpu", "ram", "vram"}, {"hardware_profile"}},
    {{"نموذج مناسب", "رشح نموذج", "اختيار نموذج", "recommend model", "best local model"},
     {"recommend_local_models", "hardware_profile"}},
    {{"مهارة محلية", "المهارات", "استراتيجية محلية", "local skill", "local strategy"},
     {"list_local_skills", "recommend_local_strategy"}},
    {{"ollama", "النماذج", "حالة النظام", "gpu", "system status"}, {"system_status"}},
    {{"http://", "https://", "رابط", "صفحة ويب", "fetch"}, {"web_fetch"}},
    {{"أحدث", "الإنترنت", "ابحث في الويب", "بحث ويب", "latest", "web search", "current information"}, {"web_search"}},
    {{"وثائق رسمية", "الموقع الرسمي", "official docs", "official documentation"}, {"official_docs_search"}},
    {{"بحث متوازي", "عدة استعلامات", "قارن المصادر", "parallel research", "research in parallel"},
     {"parallel_web_research"}},
    {{"بحث عميق", "تقرير بحث", "استشهادات", "deep research"}, {"deep_research_report"}},
    {{"اجلب الصفحات", "اقرأ الروابط", "fetch pages"}, {"fetch_web_pages"}},
    {{"تذكر", "احفظ في الذاكرة", "remember"}, {"remember"}},
    {{"ماذا تتذكر", "استرجع", "ذاكرة", "recall"}, {"recall"}},
    {{"نفذ أمر", "نفذ الامر", "شغل أمر", "سي ام دي", "cmd", "powershell", "run command", "shell"},
     {"run_windows_command"}},
    {{"المشروع", "مستودع", "repository", "project overview"},
     {"prepare_repository_context", "project_overview", "read_project_context", "inspect_code_project",
      "index_repository", "search_repository", "build_repository_context"}},
    {{"رمز", "دالة", "كلاس", "علاقة", "symbol", "codebase", "where is", "context pack"},
     {"search_repository", "build_repository_context"}},
    {{"تعليمات المشروع", "agents.md", "project context"}, {"read_project_context"}},
    {{"حالة git", "git status", "تغييرات git"}, {"git_status"}},
    {{"اكتب ملف", "أنشئ ملف", "انشئ ملف", "اعملي ملف", "اعمل لي ملف", "اعمللي ملف", "سوي ملف", "سوّي ملف",
      "ملف جديد", "write file", "create file"},
     {"preview_file_change", "apply_file_change", "create_directory"}},
    {{"عدّل النص", "عدل ملف", "تعديل ملف", "استبدل", "ألحق", "append", "replace text", "edit file"},
     {"read_text_file", "preview_file_change", "apply_file_change"}},
    {{"أنشئ مجلد", "انشئ مجلد", "مجلد جديد", "create directory"}, {"create_directory"}},
    {{"patch", "باتش", "فرق الكود", "تعديل كود", "code change", "apply patch"},
     {"preview_patch", "apply_reviewed_patch", "project_diff"}},
    {{"أوامر المشروع", "اختبارات المشروع", "build command", "test command"},
     {"discover_project_commands", "run_project_command"}},
    {{"جودة المشروع", "بوابات الجودة", "فحص شامل", "quality gates", "project quality"},
     {"project_quality_plan", "run_project_quality_checks"}},
    {{"غير اسم", "إعادة تسمية", "rename file"}, {"rename_path"}},
    {{"worktree", "عزل المهمة", "فرع مؤقت"}, {"create_isolated_worktree", "remove_isolated_worktree"}},
    {{"دمج worktree", "دمج فرع", "تعارضات git"}, {"preview_worktree_merge", "apply_worktree_merge"}},
};

// Phrases whose tool must succeed before the turn's answer is complete,
// compared with the case-folded prompt.
const KeywordRow REQUIRED_TOOLS[] = {
    {{"أنشئ ملف", "انشئ ملف", "اعملي ملف", "اعمل لي ملف", "اعمللي ملف", "سوي ملف", "سوّي ملف", "اكتب ملف",
      "create file", "write file"},
     {"apply_file_change"}},
    {{"أنشئ مجلد", "انشئ مجلد", "مجلد جديد", "create directory"}, {"create_directory"}},
    {{"اعرض الملفات", "قائمة الملفات", "list files"}, {"list_directory"}},
    {{"اقرأ الملف", "read file"}, {"read_text_file"}},
    {{"ابحث داخل", "search inside"}, {"search_files"}},
    {{"نفذ أمر", "شغل أمر", "run command"}, {"run_windows_command"}},
};

// When any of these occurs in the case-folded prompt, direct_calls plans list_drives with no
// arguments.
const Words DRIVE_LIST_PHRASES = {"ما هي الأقراص", "اعرض الأقراص", "الأقراص المتاحة", "list drives"};
// Spoken names of drive D, used by drive_letter only when neither drive regex finds a letter.
const Words DRIVE_D_PHRASES = {"القرص دي", "قرص دي"};
// Combined with a drive letter, any of these plans analyze_drive for that drive.
const Words DRIVE_ANALYSIS_PHRASES = {"ماذا يوجد", "ما يوجد",      "حلل",         "تحليل",      "افحص القرص",
                                          "محتويات القرص", "داخل قرص", "analyze drive", "scan drive"};
// Any of these picks mode "deep" for analyze_drive; otherwise the mode is "quick".
const Words DEEP_ANALYSIS_PHRASES = {"بعمق", "شامل", "deep"};
// Any of these plans known_folders, last among the direct calls.
const Words KNOWN_FOLDER_PHRASES = {"سطح المكتب", "المستندات", "التنزيلات", "desktop", "documents", "downloads"};

// Tools whose risk is the policy's rating of their `command` argument.
const Words COMMAND_TOOLS = {"run_command", "run_windows_command"};

// Replaces the value of a secret-looking key in redact, and a whole non-object arguments value.
constexpr std::string_view REDACTED = "[REDACTED]";
// Matched as substrings of the lower-cased key, so "api_key", "ACCESS_TOKEN" and "db_password" all
// count as secret.
const Words SECRET_KEY_PARTS = {"key", "token", "password", "secret"};
// Matched against the whole lower-cased key. Only string values are replaced, by their length and
// SHA-256, so audits record that large text existed without storing it.
const Words DIGESTED_KEYS = {"patch", "content", "new_text", "old_text"};
// Counted in text::length units, the same units text::cut uses in activity_arguments.
constexpr std::size_t ACTIVITY_TEXT_LIMIT = 1000;

// Prompt regexes, compiled once by prompt_patterns. drive_word needs a single letter followed by a
// blank, a colon or the end, so "drive d:" matches but "drive data" does not, because 'd' is
// followed by 'a'.
struct PromptPatterns {
  Regex drive_word{R"((?:قرص|القرص|drive|disk)\s*([a-z])(?:\s|:|$))", {.ignore_case = true}};
  // Matches "D:\", "d:/" or "d:" before a blank or the end. The letter keeps the prompt's case
  // until upper_ascii changes it.
  Regex drive_path{R"(\b([a-z]):(?:\\|/|\s|$))", {.ignore_case = true}};
  // Group 1 is the fence tag and group 2 the body, matched lazily up to the first closing fence.
  Regex fenced_command{"```\\s*(cmd|bat|powershell|ps1)\\s*\\n([\\s\\S]+?)```", {.ignore_case = true}};
  // In this order; the first with a non-blank capture wins. "." spans
  // lines, so the command runs to the end of the prompt.
  std::vector<std::pair<Regex, std::string_view>> labelled_commands;

  // Labels are tried in the order they are added here. dot_all lets (.+) run past line ends, and
  // ignore_case covers "CMD:" and "PowerShell:".
  PromptPatterns() {
    const RegexOptions options{.ignore_case = true, .dot_all = true};
    labelled_commands.emplace_back(Regex(R"((?:cmd|سي\s*ام\s*دي)\s*[:：]\s*(.+)$)", options), "cmd");
    labelled_commands.emplace_back(Regex(R"((?:powershell|باورشل)\s*[:：]\s*(.+)$)", options), "powershell");
    labelled_commands.emplace_back(Regex(R"((?:نفذ|شغّل|شغل)(?:\s+لي)?(?:\s+الأمر|\s+الامر)?\s*[:：]\s*(.+)$)", options),
                                   "cmd");
  }
};

// A function-local static: built on first use, with initialization synchronized by the language,
// and shared afterwards by every caller.
const PromptPatterns& prompt_patterns() {
  static const PromptPatterns compiled;
  return compiled;
}

// A prompt that PCRE2 gives up on (its match limit) simply plans nothing:
// reading the wording must never fail a turn.
std::optional<RegexMatch> find_in_prompt(const Regex& pattern, std::string_view text) {
  try {
    return pattern.search(text);
  } catch (const RegexError&) {
    return std::nullopt;
  }
}

// Plain substring search at any position. An empty phrase list gives false.
bool contains_any(std::string_view text, Words phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
  });
}

// Exact, case-sensitive comparison.
bool is_one_of(std::string_view value, Words names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Builds the same shape a model's tool call has, so planned calls can be run like model calls.
Json planned_call(std::string_view name, Json arguments) {
  Json call = Json::object();
  call["function"] = Json::object();
  call["function"]["name"] = name;
  call["function"]["arguments"] = std::move(arguments);
  return call;
}

// Only ASCII a-z change. Every other byte, UTF-8 sequences included, passes through unchanged.
std::string upper_ascii(std::string letter) {
  for (char& c : letter) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return letter;
}

// The drive letter the prompt names ("drive d", "قرص D:", "D:\"), in upper
// case, or nothing.
std::optional<std::string> drive_letter(std::string_view text, std::string_view folded) {
  const PromptPatterns& patterns = prompt_patterns();
  // The word form is searched in the folded text, the path form in the original text, then the
  // spoken-name phrases. For "قرص D: حلل" the first regex already gives "D".
  if (auto found = find_in_prompt(patterns.drive_word, folded)) return upper_ascii(found->str(1));
  if (auto found = find_in_prompt(patterns.drive_path, text)) return upper_ascii(found->str(1));
  if (contains_any(folded, DRIVE_D_PHRASES)) return "D";
  return std::nullopt;
}

// The text form of the `command` argument: text as it is, nothing for an
// absent or null value, the JSON form of anything else (so a list of words
// is rated by its words).
std::string command_text(const Json& arguments) {
  // A non-object arguments value has no command. A list such as ["dir", "/s"] becomes its JSON
  // text, which the policy then rates.
  if (!arguments.is_object()) return {};
  const auto found = arguments.find("command");
  if (found == arguments.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return json::dump(*found);
}

// Lower-casing first lets "API_KEY" and "Password" match the lower-case parts.
bool is_secret_key(std::string_view key) {
  const std::string lowered = text::to_lower(key);
  return contains_any(lowered, SECRET_KEY_PARTS);
}

// nlohmann's texts begin with "[json.exception.type_error.302] "; the user
// only needs what follows.
std::string without_library_tag(std::string_view message) {
  // For "[json.exception.type_error.302] type must be string" this gives "type must be string".
  // Without "] " the message is kept whole.
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string_view::npos) return std::string(message.substr(end + 2));
  }
  return std::string(message);
}

// Metadata defaults to an empty object. The approval refusal passes {"approval_required": true}
// instead.
ToolResult failed(std::string content, Json metadata = Json::object()) {
  return ToolResult(false, std::move(content), std::move(metadata));
}

// The failed result of a handler error: its text, or the name of its kind
// when the text is empty, so the model reads a reason.
ToolResult failed_from(std::string message, std::string_view kind) {
  // A blank message becomes the kind name, for example "OSError" for a system_error whose text is
  // empty.
  if (text::trim(message).empty()) message = std::string(kind);
  return failed(std::move(message));
}

// A time-out reports its own text, empty for a bare one: the result's
// `ok` false already says that the call failed.
ToolResult failed_from(const Error& error) {
  // Other Error kinds go through the overload above with their type_name as the fallback text.
  if (error.kind() == ErrorKind::TimedOut) return failed(error.what());
  return failed_from(error.what(), error.type_name());
}

// Rounded to microseconds: 1.23456789 s becomes 1.234568.
double rounded_seconds(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return std::round(seconds * 1e6) / 1e6;
}

}  // namespace

// The message names the argument in single quotes; type_name reports "KeyError".
MissingArgumentError::MissingArgumentError(std::string_view name)
    : ValidationError("الوسيط المطلوب غير موجود: '" + std::string(name) + "'") {}

ArgumentTypeError::ArgumentTypeError(std::string_view name, std::string_view expected)
    : ValidationError("نوع الوسيط '" + std::string(name) + "' غير صحيح: المتوقع " + std::string(expected)) {}

// A non-object arguments value counts as missing, and so does a null value. The reference points
// into arguments and is valid only while that value lives.
const Json& required_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) throw MissingArgumentError(name);
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) throw MissingArgumentError(name);
  return *found;
}

// An absent or null key throws MissingArgumentError before the type check.
std::string text_argument(const Json& arguments, std::string_view name) {
  const Json& value = required_argument(arguments, name);
  if (!value.is_string()) throw ArgumentTypeError(name, "نص");
  return value.get<std::string>();
}

// Unlike text_argument, absence or null gives nothing; a present value of another type still
// throws.
std::optional<std::string> optional_text_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw ArgumentTypeError(name, "نص");
  return found->get<std::string>();
}

// Stores references to settings, policy and memory, and takes ownership of the skills catalog by
// move.
ToolRegistry::ToolRegistry(const Settings& settings, const PolicyEngine& policy, MemoryStore& memory,
                           SkillCatalog skills)
    : settings_(settings), policy_(policy), memory_(memory), skills_(std::move(skills)) {}

// A repeated name replaces the entry in its old slot, so registration order and every index_
// position stay unchanged. Registering "a", "b", then "a" again leaves entries_ as [new a, b].
void ToolRegistry::register_tool(ToolSpec spec, ToolHandler handler) {
  const auto found = index_.find(spec.name);
  if (found != index_.end()) {
    entries_[found->second] = ToolEntry{std::move(spec), std::move(handler)};
    return;
  }
  index_.emplace(spec.name, entries_.size());
  entries_.push_back(ToolEntry{std::move(spec), std::move(handler)});
}

// Returns a copy of the entry, handler function object included.
std::optional<ToolEntry> ToolRegistry::get(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return std::nullopt;
  return entries_[found->second];
}

bool ToolRegistry::is_registered(std::string_view name) const { return index_.contains(std::string(name)); }

// Deny-rated tools are left out. Order follows entries_, which is registration order.
std::vector<ToolSpec> ToolRegistry::specs() const {
  std::vector<ToolSpec> offered;
  for (const ToolEntry& entry : entries_) {
    if (entry.spec.risk != RISK_DENY) offered.push_back(entry.spec);
  }
  return offered;
}

// Appended without de-duplication, and the tool need not be registered yet: relevant_specs checks
// is_registered each time it matches.
void ToolRegistry::add_prompt_words(std::string_view name, std::vector<std::string> words) {
  prompt_words_.emplace_back(std::string(name), std::move(words));
}

// A later previewer for the same name replaces the earlier one.
void ToolRegistry::set_previewer(std::string_view name, ToolPreviewer previewer) {
  previewers_.insert_or_assign(std::string(name), std::move(previewer));
}

// Every branch passes through with_preview_hash, so even the error form carries "preview_hash".
// The exception text is sanitized to valid UTF-8 before it goes into JSON.
Json ToolRegistry::approval_preview(std::string_view name, const Json& arguments) const {
  const auto found = previewers_.find(std::string(name));
  if (found == previewers_.end()) return with_preview_hash(default_call_preview(name, arguments, settings_));
  try {
    return with_preview_hash(found->second(arguments));
  } catch (const std::exception& error) {
    return with_preview_hash(Json::object({{"kind", "generic"}, {"error", text::sanitize_utf8(error.what())}}));
  }
}

// The term set is computed once here by matching_terms, not on every prompt.
void ToolRegistry::add_prompt_terms(std::string_view name, std::string_view name_and_description) {
  prompt_terms_.emplace_back(std::string(name), matching_terms(name_and_description));
}

namespace {

// Tolerates a plural "s" in either direction: the word "file" matches the term "files", and
// "files" matches "file". Only words longer than three letters lose a trailing "s", so "bus" is
// never reduced to "bu".
bool shares_term(const std::vector<std::string>& words, const std::set<std::string>& terms) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    return terms.contains(word) || terms.contains(word + "s") ||
           (word.size() > 3 && word.back() == 's' && terms.contains(word.substr(0, word.size() - 1)));
  });
}

// An absolute path written in the prompt ("/home/me/notes", "C:\\work").
bool is_absolute_word(std::string_view word) {
  // Accepts "/etc", "~/notes", "C:\work" and "c:/work". "C:" alone and "docs/readme" do not count.
  if (word.starts_with("/") || word.starts_with("~/")) return true;
  return word.size() >= 3 && word[1] == ':' && (word[2] == '\\' || word[2] == '/');
}

// Splits on ASCII space, tab, CR and LF only. Runs of blanks produce no empty pieces.
std::vector<std::string> whitespace_separated(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!current.empty()) pieces.push_back(std::exchange(current, std::string()));
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// A word without the ASCII quotes, brackets and sentence marks around it.
std::string trim_quotes(std::string_view word) {
  // A trailing '.' is stripped but a leading one is not, so "(/home/me/notes)." gives
  // "/home/me/notes" while "./x" stays unchanged.
  constexpr std::string_view MARKS = "\"'`()[]{}<>,;!?";
  while (!word.empty() && MARKS.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && (MARKS.find(word.back()) != std::string_view::npos || word.back() == '.')) {
    word.remove_suffix(1);
  }
  return std::string(word);
}

}  // namespace

// Unions every source into one set: file_tools_for, readable absolute paths, registered terms, the
// keyword table, the skills' preferred tools and the prompt words. Names that are not registered
// cannot survive the final pass over entries_, which also restores registration order and drops
// deny-rated tools.
std::vector<ToolSpec> ToolRegistry::relevant_specs(std::string_view prompt) const {
  const std::string lowered = text::to_lower(prompt);
  std::set<std::string> chosen = file_tools_for(prompt);
  const std::vector<std::string> words = prompt_words(prompt);
  // A path inside the roots offers the file tools, whatever the verb.
  for (const std::string& piece : whitespace_separated(prompt)) {
    const std::string word = trim_quotes(piece);
    // The path must be absolute and readable under the policy. One such path is enough, hence the
    // break.
    if (!is_absolute_word(word) || !policy_.is_readable(std::filesystem::path(word))) continue;
    chosen.insert({"read_text_file", "list_directory", "preview_file_change", "apply_file_change"});
    break;
  }
  for (const auto& [tool, terms] : prompt_terms_) {
    if (shares_term(words, terms)) chosen.insert(tool);
  }
  for (const KeywordRow& row : TOOL_KEYWORDS) {
    if (!contains_any(lowered, row.keywords)) continue;
    for (std::string_view tool : row.tools) {
      if (is_registered(tool)) chosen.emplace(tool);
    }
  }
  for (const std::string& tool : skills_.preferred_tools(prompt)) {
    if (is_registered(tool)) chosen.insert(tool);
  }
  // An empty word is skipped because find("") returns 0, which would match every prompt.
  for (const auto& [tool, words] : prompt_words_) {
    if (!is_registered(tool)) continue;
    for (const std::string& word : words) {
      if (!word.empty() && lowered.find(word) != std::string::npos) {
        chosen.insert(tool);
        break;
      }
    }
  }
  std::vector<ToolSpec> offered;
  for (const ToolEntry& entry : entries_) {
    if (chosen.contains(entry.spec.name) && entry.spec.risk != RISK_DENY) offered.push_back(entry.spec);
  }
  return offered;
}

std::string ToolRegistry::skill_guidance(std::string_view prompt, std::string_view locale) const {
  return skills_.guidance(prompt, locale);
}

// Phrases are matched in the case-folded text, while drive_letter also looks at the original text.
// For "analyze drive D deep" this plans analyze_drive with path "D:\" and mode "deep". Each check
// is independent, so one prompt can plan several calls.
std::vector<Json> ToolRegistry::direct_calls(std::string_view prompt) const {
  const std::string text = text::trim(prompt);
  const std::string folded = text::fold_case(text);
  std::vector<Json> calls;
  if (contains_any(folded, DRIVE_LIST_PHRASES)) calls.push_back(planned_call("list_drives", Json::object()));

  const std::optional<std::string> letter = drive_letter(text, folded);
  if (letter && contains_any(folded, DRIVE_ANALYSIS_PHRASES)) {
    Json arguments = Json::object();
    arguments["path"] = *letter + ":\\";
    arguments["mode"] = contains_any(folded, DEEP_ANALYSIS_PHRASES) ? "deep" : "quick";
    calls.push_back(planned_call("analyze_drive", std::move(arguments)));
  }

  const ExplicitCommand explicit_found = explicit_command(text);
  if (explicit_found.command) {
    Json arguments = Json::object();
    arguments["command"] = *explicit_found.command;
    // The planned command always runs in the project root with the shell that its label or fence
    // named.
    arguments["cwd"] = settings_.project_root.string();
    arguments["shell"] = explicit_found.shell;
    calls.push_back(planned_call("run_windows_command", std::move(arguments)));
  }

  if (contains_any(folded, KNOWN_FOLDER_PHRASES)) calls.push_back(planned_call("known_folders", Json::object()));
  return calls;
}

// A fenced block takes precedence over every label. If the fence holds only blanks, the result has
// no command, and the labels are not tried at all. For "```ps1\nGet-Date\n```" the result is
// command "Get-Date" with shell "powershell"; a "bat" tag gives "cmd".
ExplicitCommand ToolRegistry::explicit_command(std::string_view prompt) {
  const PromptPatterns& patterns = prompt_patterns();
  if (const auto fenced = find_in_prompt(patterns.fenced_command, prompt)) {
    const std::string tag = text::to_lower(fenced->str(1));
    const std::string shell = (tag == "ps1" || tag == "powershell") ? "powershell" : "cmd";
    std::string body = text::trim(fenced->str(2));
    // A fence with nothing but blanks in it names no command.
    if (body.empty()) return ExplicitCommand{std::nullopt, shell};
    return ExplicitCommand{std::move(body), shell};
  }
  // A label whose capture is blank does not stop the search; the next label is tried.
  for (const auto& [pattern, shell] : patterns.labelled_commands) {
    const auto found = find_in_prompt(pattern, prompt);
    if (!found) continue;
    std::string command = text::trim(found->str(1));
    if (!command.empty()) return ExplicitCommand{std::move(command), std::string(shell)};
  }
  return ExplicitCommand{};
}

// Every row is checked, and the required set is the union of all matching rows.
std::set<std::string> ToolRegistry::required_tool_names(std::string_view prompt) const {
  const std::string folded = text::fold_case(prompt);
  std::set<std::string> required;
  for (const KeywordRow& row : REQUIRED_TOOLS) {
    if (contains_any(folded, row.keywords)) required.insert(row.tools.begin(), row.tools.end());
  }
  return required;
}

// direct_calls runs its regex searches here only to test whether any call would be planned.
bool ToolRegistry::requires_tool_execution(std::string_view prompt) const {
  return !required_tool_names(prompt).empty() || !direct_calls(prompt).empty();
}

// Command tools take the policy's rating of their command text, so one tool can be allowed for one
// command and denied for another. Every other tool keeps the risk in its spec.
std::string_view ToolRegistry::effective_risk(const ToolSpec& spec, const Json& arguments) const {
  if (is_one_of(spec.name, COMMAND_TOOLS)) return PolicyEngine::command_risk(command_text(arguments));
  return spec.risk;
}

// The closing check throws before anything else. LinkedStop then combines the caller's stop with
// closing_, so a handler sees either one fire. Refusals before the handler runs return without
// writing an audit record.
ToolResult ToolRegistry::execute(std::string_view name, const Json& arguments, bool approved,
                                 std::stop_token stop) const {
  if (closing_.stop_requested()) throw RuntimeClosedError();
  const LinkedStop linked(stop, closing_);
  stop = linked.token();
  const auto started = std::chrono::steady_clock::now();
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return failed(std::string(UNKNOWN_TOOL_MESSAGE) + std::string(name));
  const ToolEntry& entry = entries_[found->second];
  // The spec's own deny is checked first, so a deny-rated command tool fails with this message
  // whatever its command is.
  if (entry.spec.risk == RISK_DENY) return failed(std::string(TOOL_DENIED_MESSAGE));

  const std::string_view risk = effective_risk(entry.spec, arguments);
  if (risk == RISK_DENY) return failed(std::string(TOOL_OR_COMMAND_DENIED_MESSAGE));
  if (risk == RISK_CONFIRM && !approved) {
    // The approval_required flag marks this failure apart from the others. A repeat call with
    // approved set to true passes this check.
    return failed(std::string(APPROVAL_REQUIRED_MESSAGE), Json{{"approval_required", true}});
  }

  ToolResult result = run_handler(entry, arguments, stop);
  const double duration = rounded_seconds(std::chrono::steady_clock::now() - started);

  // A negative setting is raised to 0 before the cast, because casting a negative value to size_t
  // would wrap to a huge limit.
  const long long limit = std::max<long long>(0, settings_.policy.max_tool_output_chars);
  // The content is sanitized before cutting, so the cut works on valid UTF-8.
  result.content = text::cut(text::sanitize_utf8(result.content), static_cast<std::size_t>(limit));

  Json record = Json::object();
  record["tool"] = entry.spec.name;
  record["arguments"] = redact(arguments);
  record["ok"] = result.ok;
  // The length and hash describe the content after cutting, as returned to the caller.
  record["result_chars"] = text::length(result.content);
  record["result_sha256"] = hashing::sha256_hex(result.content);
  record["duration_seconds"] = duration;
  // An exception from the audit store leaves execute without returning the result.
  memory_.audit("tool_call", record);
  return result;
}

// ValidationError, OsError and the two HTTP errors are all passed to failed_from(const Error&), so
// they convert to Error. They must stay ahead of the Error clause, which rethrows every kind
// except TimedOut.
ToolResult ToolRegistry::run_handler(const ToolEntry& entry, const Json& arguments, std::stop_token stop) const {
  // The kinds a tool may fail with in the ordinary course: bad arguments
  // (missing, mistyped, undecodable), refusals of the policy, errors of the
  // operating system (time-outs among them) and of the HTTP client. Anything
  // else is a bug or a cancellation and goes to the caller.
  try {
    return entry.handler(arguments, stop);
  } catch (const ValidationError& error) {
    return failed_from(error);
  } catch (const OsError& error) {
    return failed_from(error);
  } catch (const http::TransportError& error) {
    // A transfer stopped by the caller's stop token is a cancellation.
    if (error.kind() == ErrorKind::Cancelled) throw;
    return failed_from(error);
  } catch (const http::HttpStatusError& error) {
    return failed_from(error);
  } catch (const Error& error) {
    if (error.kind() != ErrorKind::TimedOut) throw;
    return failed_from(error);
  } catch (const nlohmann::json::exception& error) {
    // nlohmann exceptions are reported under the "ValueError" kind, with the library tag removed
    // from the text.
    return failed_from(without_library_tag(error.what()), "ValueError");
  } catch (const std::system_error& error) {
    return failed_from(error.what(), "OSError");
  } catch (const std::invalid_argument& error) {
    return failed_from(error.what(), "ValueError");
  }
}

// A null arguments value becomes an empty object, and any other non-object value is hidden whole.
// Only top-level keys are examined: nested objects are copied unchanged. The secret check runs
// first, so "secret_content" is redacted rather than digested, and a non-string "content" value is
// kept as it is.
Json ToolRegistry::redact(const Json& arguments) {
  if (!arguments.is_object()) return arguments.is_null() ? Json::object() : Json(REDACTED);
  Json redacted = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (is_secret_key(key)) {
      redacted[key] = REDACTED;
    } else if (is_one_of(text::to_lower(key), DIGESTED_KEYS) && value.is_string()) {
      const std::string& content = value.get_ref<const std::string&>();
      redacted[key] = Json{{"chars", text::length(content)}, {"sha256", hashing::sha256_hex(content)}};
    } else {
      redacted[key] = value;
    }
  }
  return redacted;
}

// Works on redacted output, so digests, which are objects, are never cut. Only top-level strings
// longer than the limit are shortened, to 1000 units plus "…"; a non-object result is returned as
// it is.
Json ToolRegistry::activity_arguments(const Json& arguments) {
  Json shown = redact(arguments);
  if (!shown.is_object()) return shown;
  for (auto& [key, value] : shown.items()) {
    if (!value.is_string()) continue;
    const std::string& content = value.get_ref<const std::string&>();
    if (text::length(content) > ACTIVITY_TEXT_LIMIT) value = text::cut(content, ACTIVITY_TEXT_LIMIT) + "…";
  }
  return shown;
}

}  // namespace zorvik
