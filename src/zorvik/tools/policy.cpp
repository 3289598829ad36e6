#include "zorvik/tools/policy.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "zorvik/core/config.hpp"
#include "zorvik/core/schemas.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

// Final path components that hold secrets, compared lower-cased.
constexpr std::array<std::string_view, 12> SENSITIVE_NAMES = {
    "id_rsa",       "id_ed25519",   "credentials",      ".env",
    ".netrc",       ".npmrc",       ".pypirc",          "ntuser.dat",
    ".claude.json", "secrets.json", "credentials.json", "service-account.json",
};

// Extensions of key, certificate, database dump and password store files.
constexpr std::array<std::string_view, 6> SENSITIVE_SUFFIXES = {".key", ".p12", ".pem", ".pfx", ".sql", ".kdbx"};

// Folders whose whole content is off limits, compared with every component.
constexpr std::array<std::string_view, 6> SENSITIVE_DIRECTORIES = {
    ".aws", ".git", ".ssh", ".azure", ".gnupg", "passwordmanager-import-staging",
};

// Destructive or system-changing commands, searched anywhere in the line.
constexpr std::string_view DENIED_COMMANDS =
    R"(\b(format|diskpart|cipher|takeown|icacls|shutdown|restart-computer|remove-item|del|erase|deltree|rmdir|rd|bcdedit|reg\s+delete|sc\s+delete)\b)";

// The same kinds of command in the form the POSIX shell runs them: command
// lines run through /bin/sh where cmd.exe is not available, and a line must
// not get easier to run because the shell differs.
constexpr std::string_view DENIED_SHELL_COMMANDS =
    R"(\b(rm|shred|mkfs|fdisk|sfdisk|parted|wipefs|dd|chown|chmod|chattr|setfacl|reboot|poweroff|halt|efibootmgr|grub-install|systemctl\s+(?:disable|mask))\b)";

// A secret file named on the line, a listing of the environment, or a bare
// "set" that prints it.
constexpr std::string_view SENSITIVE_COMMAND_REFERENCES =
    R"((?:^|[\\/\s'\"])(?:\.env(?!\.example\b)|\.ssh(?:[\\/\s'\"]|$)|id_rsa\b|id_ed25519\b|credentials(?:\.json)?\b|secrets\.json\b|\.npmrc\b|\.pypirc\b|\.netrc\b)|\b(?:get-childitem|gci|dir)\s+(?:env:|variable:)|\bset\s*$)";

// The POSIX shell's bare environment dumps, refused like a bare "set".
constexpr std::string_view SHELL_ENVIRONMENT_DUMPS = R"(\b(?:env|printenv)\s*$)";

// An argument naming PowerShell's environment or variable drive
// ("Get-Item Env:API_KEY", "Get-ChildItem -Path variable:").
constexpr std::string_view ENVIRONMENT_DRIVE = R"((?:^|[\s'"=,(])(?:env|variable):)";

// A variable expanded by one of the shells: $NAME, ${NAME}, $env:NAME, %NAME%.
constexpr std::string_view VARIABLE_EXPANSION = R"(\$[\w{]|%\w+%)";

// Read-only commands that run without the user's approval, in this order.
constexpr std::array<std::string_view, 23> SAFE_COMMAND_PREFIXES = {
    "git status",     "git diff",    "git log",       "git branch",    "git rev-parse",
    "rg ",            "rg --files",  "python --version", "node --version", "ollama list",
    "ollama ps",      "docker ps",   "dir",           "where ",        "whoami",
    "ver",            "systeminfo",  "ipconfig",      "tasklist",      "wmic logicaldisk get",
    "Get-ChildItem",  "Get-Item",    "Select-String",
};

// Characters that chain commands, pipe or redirect, and the look-alikes that
// a shell or Windows' best-fit code page conversion turns into them
// (full-width and small forms, the Greek question mark that normalises to
// ";"). Line breaks start a second command. "(" and "`" start a nested
// command (PowerShell's grouping and sub-expressions, the POSIX shell's
// command substitution).
constexpr std::array<char32_t, 19> COMMAND_SEPARATORS = {
    U'&', U'|', U';', U'<', U'>', U'\r', U'\n',
    U'\uFF06', U'\uFF5C', U'\uFF1B', U'\uFF1C', U'\uFF1E',
    U'\uFE60', U'\uFE54', U'\uFE64', U'\uFE65', U'\u037E',
    U'(', U'`',
};

constexpr std::string_view READ_ROOT_MESSAGE = "المسار خارج جذور القراءة المسموحة: ";
constexpr std::string_view WRITE_ROOT_MESSAGE = "المسار خارج جذور الكتابة المسموحة: ";
constexpr std::string_view SENSITIVE_FILE_MESSAGE = "الملف حساس ومحظور افتراضياً: ";
constexpr std::string_view SENSITIVE_PATH_MESSAGE = "المسار حساس ومحظور افتراضياً";

// The command expressions, compiled once per process (the function-local
// static makes the first use from several threads safe).
struct CommandPatterns {
  Regex denied{DENIED_COMMANDS, {.ignore_case = true}};
  Regex denied_shell{DENIED_SHELL_COMMANDS, {.ignore_case = true}};
  Regex sensitive{SENSITIVE_COMMAND_REFERENCES, {.ignore_case = true}};
  Regex environment_dumps{SHELL_ENVIRONMENT_DUMPS, {.ignore_case = true}};
  Regex environment_drive{ENVIRONMENT_DRIVE, {.ignore_case = true}};
  Regex variable_expansion{VARIABLE_EXPANSION, {.ignore_case = true}};
};

const CommandPatterns& patterns() {
  static const CommandPatterns compiled;
  return compiled;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The extension of a file name: from its last dot, dots at the start of the
// name not counting (".env" has none, "db.SQL" has ".SQL").
std::string_view extension(std::string_view name) {
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {};
  return name.substr(dot);
}

// A name as Windows and the FAT and exFAT drivers open it: without a
// trailing "::$DATA" stream suffix and without trailing dots and spaces
// ("secrets.json." opens "secrets.json").
std::string as_opened(std::string name) {
  constexpr std::string_view DATA_STREAM = "::$data";
  for (bool changed = true; changed;) {
    changed = false;
    if (text::to_lower(name).ends_with(DATA_STREAM)) {
      name.resize(name.size() - DATA_STREAM.size());
      changed = true;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
      name.pop_back();
      changed = true;
    }
  }
  return name;
}

bool is_sensitive_file_name(const std::string& name) {
  const std::string lowered = text::to_lower(as_opened(name));
  return contains(SENSITIVE_NAMES, lowered) || contains(SENSITIVE_SUFFIXES, std::string(extension(lowered)));
}

bool has_sensitive_directory(const stdfs::path& resolved) {
  for (const stdfs::path& component : resolved) {
    if (contains(SENSITIVE_DIRECTORIES, text::to_lower(as_opened(component.string())))) return true;
  }
  return false;
}

// Refuses a resolved path that names a secret: the file test first, then
// the folders on the way.
void assert_not_sensitive(const stdfs::path& resolved) {
  const std::string name = resolved.filename().string();
  if (is_sensitive_file_name(name)) throw PolicyError(std::string(SENSITIVE_FILE_MESSAGE) + name);
  if (has_sensitive_directory(resolved)) throw PolicyError(std::string(SENSITIVE_PATH_MESSAGE));
}

bool inside_any(const stdfs::path& resolved, const std::vector<stdfs::path>& roots) {
  // An empty entry is no root at all (it would otherwise compare as "/").
  return std::any_of(roots.begin(), roots.end(),
                     [&](const stdfs::path& root) { return !root.empty() && fs::is_within(resolved, root); });
}

stdfs::path assert_allowed(const stdfs::path& path, const std::vector<stdfs::path>& roots,
                           std::string_view outside_message) {
  stdfs::path resolved = resolve_policy_path(path);
  if (!inside_any(resolved, roots)) throw PolicyError(std::string(outside_message) + resolved.string());
  assert_not_sensitive(resolved);
  return resolved;
}

// ---- command lines ---------------------------------------------------------

std::u32string without_leading_space(std::u32string points) {
  const auto first = std::find_if(points.begin(), points.end(), [](char32_t cp) { return !text::is_space(cp); });
  points.erase(points.begin(), first);
  return points;
}

bool has_command_separator(std::u32string_view line) {
  return std::any_of(line.begin(), line.end(), [](char32_t cp) {
    return std::find(COMMAND_SEPARATORS.begin(), COMMAND_SEPARATORS.end(), cp) != COMMAND_SEPARATORS.end();
  });
}

// The prefix, trimmed and case-folded, is the whole line or is followed by
// one space: "dir" and "dir /s" match "dir", "direct" does not.
bool matches_command_prefix(std::string_view normalised, std::string_view prefix) {
  const std::string folded = text::fold_case(text::trim(prefix));
  if (normalised == folded) return true;
  return normalised.size() > folded.size() && normalised.starts_with(folded) && normalised[folded.size()] == ' ';
}

std::vector<std::string> split_words(std::u32string_view line) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t cp : line) {
    if (!text::is_space(cp)) {
      current.push_back(cp);
      continue;
    }
    if (!current.empty()) words.push_back(text::encode(current));
    current.clear();
  }
  if (!current.empty()) words.push_back(text::encode(current));
  return words;
}

// The word as the program receives it once the shell has removed quotes and
// escapes ('--p"r"e' and --p\re reach it as --pre, as does cmd's --p^re).
std::string unquoted(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c != '\'' && c != '"' && c != '\\' && c != '^') out.push_back(c);
  }
  return out;
}

// The arguments after the command's own words, unquoted, up to a "--" that
// ends the options.
std::vector<std::string> option_words(const std::vector<std::string>& words, std::size_t skip) {
  std::vector<std::string> options;
  for (std::size_t i = skip; i < words.size(); ++i) {
    std::string word = unquoted(words[i]);
    if (word == "--") break;
    options.push_back(std::move(word));
  }
  return options;
}

// The name of a long option ("--output=x" gives "output"), case-folded, or
// empty text for any other word.
std::string long_option_name(std::string_view word) {
  if (!word.starts_with("--")) return {};
  const std::string_view name = word.substr(2);
  return text::fold_case(name.substr(0, name.find('=')));
}

// Git accepts any unambiguous abbreviation of a long option, so "--out=x"
// is "--output=x"; every prefix of a listed option counts as that option.
bool is_git_option(const std::string& word, std::initializer_list<std::string_view> names) {
  const std::string name = long_option_name(word);
  if (name.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](std::string_view full) { return full.starts_with(name); });
}

bool is_short_cluster(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-';
}

// git diff and git log: writing the output to a file, running an external
// diff, a conversion filter or the signature checker.
bool git_diff_writes_or_runs(const std::vector<std::string>& options) {
  return std::any_of(options.begin(), options.end(), [](const std::string& word) {
    return is_git_option(word, {"output", "ext-diff", "textconv", "show-signature"});
  });
}

// git branch: deleting, renaming, copying, forcing, changing the upstream,
// opening an editor, or creating a branch (a name without a listing option).
bool git_branch_changes(const std::vector<std::string>& options) {
  bool listing = false;
  bool names_branch = false;
  for (const std::string& word : options) {
    if (is_git_option(word, {"delete", "move", "copy", "force", "set-upstream-to", "unset-upstream",
                             "edit-description", "track", "no-track", "create-reflog", "recurse-submodules"})) {
      return true;
    }
    if (is_short_cluster(word)) {
      const std::string flags = text::fold_case(word.substr(1));
      if (flags.find_first_of("dmcfut") != std::string::npos) return true;
      if (flags.find_first_of("larv") != std::string::npos) listing = true;
      continue;
    }
    const std::string name = long_option_name(word);
    if (!name.empty()) {
      for (std::string_view list_option :
           {"list", "all", "remotes", "verbose", "contains", "no-contains", "merged", "no-merged", "points-at"}) {
        if (name == list_option) listing = true;
      }
      continue;
    }
    names_branch = true;
  }
  return names_branch && !listing;
}

// rg: a preprocessor command, decompression programs for compressed files,
// or a program that prints the host name.
bool ripgrep_runs_programs(const std::vector<std::string>& options) {
  // Short options that take a value: in "-ez" the "z" is the pattern.
  constexpr std::string_view VALUE_FLAGS = "ABCEMTefgjmrt";
  for (const std::string& word : options) {
    const std::string name = long_option_name(word);
    if (name == "pre" || name == "search-zip" || name == "hostname-bin") return true;
    if (!is_short_cluster(word)) continue;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (word[i] == 'z') return true;
      if (VALUE_FLAGS.find(word[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

// A Windows switch ("/release", "-release", "/output:file"), compared
// case-insensitively by its name.
bool has_switch(const std::vector<std::string>& options, std::initializer_list<std::string_view> names) {
  return std::any_of(options.begin(), options.end(), [&](std::string_view word) {
    if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) return false;
    const std::string_view name = word.substr(1);
    const std::string folded = text::fold_case(name.substr(0, name.find(':')));
    return std::find(names.begin(), names.end(), folded) != names.end();
  });
}

// Options of the safe-listed commands that make them change something or
// start another program.
bool options_change_or_run(std::string_view prefix, const std::vector<std::string>& options) {
  if (prefix == "git diff" || prefix == "git log") return git_diff_writes_or_runs(options);
  if (prefix == "git branch") return git_branch_changes(options);
  if (prefix == "rg " || prefix == "rg --files") return ripgrep_runs_programs(options);
  if (prefix == "ipconfig") {
    return has_switch(options, {"release", "release6", "renew", "renew6", "flushdns", "registerdns", "setclassid",
                                "setclassid6"});
  }
  if (prefix == "wmic logicaldisk get") return has_switch(options, {"output", "append", "record"});
  return false;
}

std::size_t word_count(std::string_view prefix) { return split_words(text::decode(text::trim(prefix))).size(); }

// The rating of a line that begins with a safe-listed command.
std::string_view rate_safe_listed(std::string_view prefix, std::string_view line, const std::vector<std::string>& words) {
  if (patterns().environment_drive.contains(line)) return RISK_DENY;
  if (patterns().variable_expansion.contains(line)) return RISK_CONFIRM;
  if (options_change_or_run(prefix, option_words(words, word_count(prefix)))) return RISK_CONFIRM;
  return RISK_SAFE;
}

std::string_view rate_command(std::string_view command) {
  const std::string trimmed = text::trim(command);
  const CommandPatterns& rules = patterns();
  if (rules.denied.contains(command) || rules.denied_shell.contains(command) || rules.sensitive.contains(trimmed) ||
      rules.environment_dumps.contains(trimmed)) {
    return RISK_DENY;
  }
  const std::u32string line = without_leading_space(text::decode(command));
  const std::string normalised = text::fold_case(text::encode(line));
  if (has_command_separator(text::decode(normalised))) return RISK_CONFIRM;
  for (std::string_view prefix : SAFE_COMMAND_PREFIXES) {
    if (matches_command_prefix(normalised, prefix)) return rate_safe_listed(prefix, trimmed, split_words(line));
  }
  return RISK_CONFIRM;
}

}  // namespace

stdfs::path resolve_policy_path(const stdfs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    throw OsError("اسم المسار غير صالح: يحتوي على محرف فارغ", ErrorKind::InvalidArgument);
  }
  std::error_code error;
  stdfs::path resolved = fs::resolve_following_links(path, error);
  if (error) throw OsError("تعذر تحديد المسار " + text + ": " + error.message());
  return resolved;
}

RootsRefusal roots_refusal(std::string_view message) noexcept {
  if (message.starts_with(READ_ROOT_MESSAGE)) return RootsRefusal::Read;
  if (message.starts_with(WRITE_ROOT_MESSAGE)) return RootsRefusal::Write;
  return RootsRefusal::None;
}

PolicyEngine::PolicyEngine(const PolicySettings& settings) : settings_(settings) {}

stdfs::path PolicyEngine::assert_readable(const stdfs::path& path) const {
  return assert_allowed(path, settings_.read_roots, READ_ROOT_MESSAGE);
}

stdfs::path PolicyEngine::assert_writable(const stdfs::path& path) const {
  stdfs::path resolved = assert_allowed(path, settings_.write_roots, WRITE_ROOT_MESSAGE);
  // A flow confined to a write set (a team step) writes nothing else.
  const auto confined = current_write_set();
  if (confined && !inside_any(resolved, *confined)) {
    throw PolicyError(std::string(WRITE_ROOT_MESSAGE) + resolved.string());
  }
  return resolved;
}

bool PolicyEngine::is_readable(const stdfs::path& path) const noexcept {
  try {
    assert_readable(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PolicyEngine::is_sensitive_path(const stdfs::path& path) noexcept {
  try {
    assert_not_sensitive(resolve_policy_path(path));
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

bool PolicyEngine::is_sensitive_resolved_path(const stdfs::path& resolved) noexcept {
  try {
    assert_not_sensitive(resolved);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

PolicyEngine::SensitiveNames PolicyEngine::sensitive_names() {
  return {{SENSITIVE_NAMES.begin(), SENSITIVE_NAMES.end()},
          {SENSITIVE_SUFFIXES.begin(), SENSITIVE_SUFFIXES.end()},
          {SENSITIVE_DIRECTORIES.begin(), SENSITIVE_DIRECTORIES.end()}};
}

bool PolicyEngine::within(const stdfs::path& path, const std::vector<stdfs::path>& roots) noexcept {
  try {
    return inside_any(resolve_policy_path(path), roots);
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view PolicyEngine::command_risk(std::string_view command) noexcept {
  try {
    return rate_command(command);
  } catch (const std::exception&) {
    // A line the rules cannot judge (a match that hit PCRE2's limits) is
    // refused rather than waved through.
    return RISK_DENY;
  }
}

}  // namespace zorvik
