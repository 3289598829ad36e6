#include "zorvik/coding/project_discovery.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <system_error>

#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

struct ProfileRow {
  std::string_view id;
  std::string_view label;
  std::string_view label_en;
  std::vector<std::string> argv;
  std::string_view source;
  std::string_view diagnostics_format = {};
};

const std::vector<ProfileRow>& profile_table() {
  static const std::vector<ProfileRow> rows = {
      {"python-test", "اختبارات Python", "Python tests", {"python", "-m", "pytest"}, "pyproject.toml"},
      {"python-lint", "فحص Ruff", "Ruff check", {"python", "-m", "ruff", "check", "."}, "pyproject.toml"},
      {"python-build", "بناء حزمة Python", "Build Python package", {"python", "-m", "build"}, "pyproject.toml"},
      {"laravel-about", "Laravel: معلومات المشروع", "Laravel: project information",
       {"php", "artisan", "about", "--no-ansi"}, "artisan"},
      {"laravel-test", "Laravel: الاختبارات", "Laravel: tests", {"php", "artisan", "test", "--no-ansi"}, "artisan"},
      {"laravel-routes", "Laravel: مراجعة المسارات", "Laravel: review routes",
       {"php", "artisan", "route:list", "--no-ansi"}, "artisan"},
      {"laravel-pint-check", "Laravel: فحص التنسيق", "Laravel: formatting check",
       {"php", "vendor/bin/pint", "--test", "--no-ansi"}, "vendor/bin/pint"},
      {"laravel-static-analysis", "Laravel: تشخيصات PHPStan/Larastan", "Laravel: PHPStan/Larastan diagnostics",
       {"php", "vendor/bin/phpstan", "analyse", "--no-progress", "--no-ansi", "--error-format=json"}, "",
       "phpstan-json"},
      {"flutter-analyze", "Flutter: تحليل الكود", "Flutter: analyze code", {"flutter", "analyze", "--no-pub"},
       "pubspec.yaml", "flutter-human"},
      {"flutter-test", "Flutter: الاختبارات", "Flutter: tests", {"flutter", "test", "--no-pub"}, "pubspec.yaml"},
      {"flutter-build-web", "Flutter: بناء واجهة Web", "Flutter: build web UI", {"flutter", "build", "web"},
       "pubspec.yaml"},
      {"flutter-gen-l10n", "Flutter: توليد ملفات الترجمة", "Flutter: generate localization", {"flutter", "gen-l10n"},
       ""},
      {"dart-format-check", "Dart: فحص التنسيق", "Dart: formatting check",
       {"dart", "format", "--output=none", "--set-exit-if-changed", "."}, "pubspec.yaml"},
      {"cargo-check", "Cargo check", "Cargo check", {"cargo", "check"}, "Cargo.toml"},
      {"cargo-test", "اختبارات Rust", "اختبارات Rust", {"cargo", "test"}, "Cargo.toml"},
      {"go-test", "اختبارات Go", "اختبارات Go", {"go", "test", "./..."}, "go.mod"},
  };
  return rows;
}

struct AgentsRow {
  std::string_view phrase;
  std::string_view id;
  std::string_view label;
  std::vector<std::string> argv;
};

const std::vector<AgentsRow>& agents_table() {
  static const std::vector<AgentsRow> rows = {
      {"pytest", "python-test", "اختبارات Python", {"python", "-m", "pytest"}},
      {"ruff check", "python-lint", "فحص Ruff", {"python", "-m", "ruff", "check", "."}},
      {"npm test", "npm-test", "npm test", {"npm", "run", "test"}},
      {"npm run lint", "npm-lint", "npm lint", {"npm", "run", "lint"}},
      {"cargo test", "cargo-test", "اختبارات Rust", {"cargo", "test"}},
      {"go test", "go-test", "اختبارات Go", {"go", "test", "./..."}},
      {"php artisan test", "laravel-test", "Laravel: الاختبارات", {"php", "artisan", "test", "--no-ansi"}},
      {"flutter analyze", "flutter-analyze", "Flutter: تحليل الكود", {"flutter", "analyze", "--no-pub"}},
      {"flutter test", "flutter-test", "Flutter: الاختبارات", {"flutter", "test", "--no-pub"}},
  };
  return rows;
}

constexpr std::string_view INTERFACE_PATHS[] = {"resources/views", "resources/js", "resources/css", "routes/web.php",
                                                "lib",             "test",         "web"};
constexpr std::string_view NPM_SCRIPTS[] = {"test", "lint", "typecheck", "check", "build"};
constexpr std::string_view COMPOSER_SCRIPTS[] = {"test", "lint", "analyse", "analyze", "check"};
constexpr std::string_view PHPSTAN_PACKAGES[] = {"phpstan/phpstan", "larastan/larastan", "nunomaduro/larastan"};
constexpr std::string_view PHPSTAN_CONFIGS[] = {"phpstan.neon", "phpstan.neon.dist", "phpstan.dist.neon"};

bool is_file(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool exists_at(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(path, error);
}

// The project's root as discovery sees it: a name under the root counts only
// when the caller's filter lets it be read.
struct ProjectFolder {
  const stdfs::path& root;
  long long max_read_bytes;
  const PathFilter& may_read;

  bool allowed(const stdfs::path& path) const { return !may_read || may_read(path); }
  bool has_file(std::string_view name) const { return is_file(root / name) && allowed(root / name); }
  bool has(std::string_view name) const { return exists_at(root / name) && allowed(root / name); }
  Json json(std::string_view name) const {
    return allowed(root / name) ? discovery::read_json(root / name) : Json::object();
  }
  std::string text(std::string_view name) const {
    return allowed(root / name) ? discovery::read_small_text(root / name, max_read_bytes) : std::string();
  }
};

// Profiles keyed by id in insertion order; the first offer of an id wins.
class ProfileList {
 public:
  void add(CommandProfile profile) {
    const bool known = std::any_of(profiles_.begin(), profiles_.end(),
                                   [&](const CommandProfile& existing) { return existing.id == profile.id; });
    if (!known) profiles_.push_back(std::move(profile));
  }

  void add_row(std::string_view id, std::string_view source_override = {}) {
    for (const ProfileRow& row : profile_table()) {
      if (row.id != id) continue;
      add({std::string(row.id), std::string(row.label), std::string(row.label_en), row.argv,
           std::string(source_override.empty() ? row.source : source_override), std::string(row.diagnostics_format)});
      return;
    }
  }

  std::vector<CommandProfile> take() { return std::move(profiles_); }

 private:
  std::vector<CommandProfile> profiles_;
};

// Every key and string value under a TOML node, lower-cased and one per line:
// the text that dependency names are searched in.
void collect_toml_text(const toml::node& node, std::string& out) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      out += text::to_lower(key.str());
      out += '\n';
      collect_toml_text(value, out);
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& value : *array) collect_toml_text(value, out);
  } else if (const auto* value = node.as_string()) {
    out += text::to_lower(value->get());
    out += '\n';
  }
}

void add_python_profiles(const ProjectFolder& project, ProfileList& profiles) {
  if (!project.has_file("pyproject.toml")) return;
  const stdfs::path file = project.root / "pyproject.toml";
  toml::table document;
  try {
    const std::optional<std::string> bytes = fs::try_read_file(file);
    if (bytes && text::is_valid_utf8(*bytes)) document = toml::parse(*bytes);
  } catch (const std::exception&) {
    document = toml::table{};
  }
  std::string dependencies;
  if (const auto* project = document["project"].as_table()) {
    if (const auto* list = project->get("dependencies")) collect_toml_text(*list, dependencies);
    if (const auto* groups = project->get("optional-dependencies")) collect_toml_text(*groups, dependencies);
  }
  const auto* tool = document["tool"].as_table();
  const auto tool_has = [&](std::string_view key) { return tool != nullptr && tool->contains(key); };
  if (dependencies.find("pytest") != std::string::npos || tool_has("pytest")) profiles.add_row("python-test");
  if (dependencies.find("ruff") != std::string::npos || tool_has("ruff")) profiles.add_row("python-lint");
  profiles.add_row("python-build");
}

void add_script_profiles(const Json& manifest, std::span<const std::string_view> names, std::string_view id_prefix,
                         std::string_view label_prefix, std::vector<std::string> command, std::string_view source,
                         ProfileList& profiles) {
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return;
  for (const std::string_view name : names) {
    if (!scripts->contains(name)) continue;
    std::vector<std::string> argv = command;
    argv.emplace_back(name);
    const std::string label = std::string(label_prefix) + " " + std::string(name);
    profiles.add({std::string(id_prefix) + std::string(name), label, label, argv, std::string(source), ""});
  }
}

bool has_laravel(const ProjectFolder& project, const Json& packages) {
  return project.has_file("artisan") && packages.contains("laravel/framework");
}

void add_laravel_profiles(const ProjectFolder& project, const Json& packages, ProfileList& profiles) {
  profiles.add_row("laravel-about");
  profiles.add_row("laravel-test");
  profiles.add_row("laravel-routes");
  if (project.has_file("vendor/bin/pint")) profiles.add_row("laravel-pint-check");
  const bool has_phpstan = std::any_of(std::begin(PHPSTAN_PACKAGES), std::end(PHPSTAN_PACKAGES),
                                       [&](std::string_view name) { return packages.contains(name); });
  if (!has_phpstan || !project.has_file("vendor/bin/phpstan")) return;
  for (const std::string_view config : PHPSTAN_CONFIGS) {
    if (!project.has_file(config)) continue;
    profiles.add_row("laravel-static-analysis", config);
    return;
  }
}

bool is_flutter(std::string_view pubspec) {
  static const Regex pattern(R"(^\s{2}flutter\s*:\s*(?:$|\S))", {.multiline = true});
  return !pubspec.empty() && pattern.contains(pubspec);
}

std::string flutter_version(std::string_view pubspec) {
  static const Regex pattern(R"(^\s{2}sdk\s*:\s*['"]?([^'"\r\n]+))", {.multiline = true});
  const auto match = pattern.search(pubspec);
  return match ? text::trim(match->str(1)) : "project SDK";
}

// "l10n.yaml", "lib/l10n" or nothing: where the localisation sources are.
std::optional<std::string> localization_source(const ProjectFolder& project) {
  if (project.has("l10n.yaml")) return "l10n.yaml";
  if (!project.allowed(project.root / "lib/l10n")) return std::nullopt;
  std::error_code error;
  stdfs::directory_iterator entries(project.root / "lib/l10n", error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    std::error_code entry_error;
    if (entry.path().extension() == ".arb" && entry.is_regular_file(entry_error)) return "lib/l10n";
  }
  return std::nullopt;
}

void add_flutter_profiles(const ProjectFolder& project, std::string_view pubspec, ProfileList& profiles) {
  profiles.add_row("flutter-analyze");
  profiles.add_row("flutter-test");
  profiles.add_row("flutter-build-web");
  if (discovery::yaml_section_bool(pubspec, "flutter", "generate")) {
    if (const auto source = localization_source(project)) profiles.add_row("flutter-gen-l10n", *source);
  }
  profiles.add_row("dart-format-check");
}

void add_agents_profiles(const ProjectFolder& project, ProfileList& profiles) {
  if (!project.has_file("AGENTS.md")) return;
  const std::string content = text::to_lower(project.text("AGENTS.md"));
  for (const AgentsRow& row : agents_table()) {
    if (content.find(row.phrase) == std::string::npos) continue;
    profiles.add({std::string(row.id), std::string(row.label), std::string(row.label), row.argv, "AGENTS.md", ""});
  }
}

bool is_yaml_space(char32_t code_point) { return text::is_space(code_point); }

// `key`, optional space, ":", optional space, "true", optional space; the
// line's leading space already removed. Letter case is ignored.
bool is_true_entry(std::u32string_view rest, std::u32string_view key) {
  const auto lower = [](char32_t c) { return c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c; };
  const auto take_word = [&](std::u32string_view word) {
    if (rest.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (lower(rest[i]) != lower(word[i])) return false;
    }
    rest.remove_prefix(word.size());
    return true;
  };
  const auto skip_space = [&] {
    while (!rest.empty() && is_yaml_space(rest.front())) rest.remove_prefix(1);
  };
  if (!take_word(key)) return false;
  skip_space();
  if (!take_word(U":")) return false;
  skip_space();
  if (!take_word(U"true")) return false;
  skip_space();
  return rest.empty();
}

}  // namespace

Json CommandProfile::to_json() const {
  Json value = Json::object();
  value["id"] = id;
  value["label"] = label;
  value["labels"] = Json{{"ar", label}, {"en", label_en}};
  value["argv"] = argv;
  value["source"] = source;
  if (!diagnostics_format.empty()) value["diagnostics_format"] = diagnostics_format;
  return value;
}

Json FrameworkEntry::to_json() const {
  return Json{{"id", id}, {"label", label}, {"version", version}, {"source", source}};
}

std::vector<FrameworkEntry> detect_frameworks(const stdfs::path& root, long long max_read_bytes,
                                              const PathFilter& may_read) {
  const ProjectFolder project{root, max_read_bytes, may_read};
  std::vector<FrameworkEntry> frameworks;
  const Json packages = discovery::composer_packages(project.json("composer.json"));
  if (has_laravel(project, packages)) {
    frameworks.push_back({"laravel", "Laravel", packages["laravel/framework"].get<std::string>(),
                          "composer.json + artisan"});
  }
  const std::string pubspec = project.text("pubspec.yaml");
  if (is_flutter(pubspec)) frameworks.push_back({"flutter", "Flutter", flutter_version(pubspec), "pubspec.yaml"});
  return frameworks;
}

std::vector<std::string> discover_interface_paths(const stdfs::path& root, const PathFilter& may_read) {
  const ProjectFolder project{root, 0, may_read};
  std::vector<std::string> paths;
  for (const std::string_view name : INTERFACE_PATHS) {
    if (project.has(name)) paths.emplace_back(name);
  }
  return paths;
}

std::vector<CommandProfile> discover_commands(const stdfs::path& root, long long max_read_bytes,
                                              const PathFilter& may_read) {
  const ProjectFolder project{root, max_read_bytes, may_read};
  ProfileList profiles;
  add_python_profiles(project, profiles);
  add_script_profiles(project.json("package.json"), NPM_SCRIPTS, "npm-", "npm", {"npm", "run"}, "package.json",
                      profiles);
  const Json composer = project.json("composer.json");
  add_script_profiles(composer, COMPOSER_SCRIPTS, "composer-", "Composer", {"composer", "run-script"},
                      "composer.json", profiles);
  const Json packages = discovery::composer_packages(composer);
  if (has_laravel(project, packages)) add_laravel_profiles(project, packages, profiles);
  const std::string pubspec = project.text("pubspec.yaml");
  if (is_flutter(pubspec)) add_flutter_profiles(project, pubspec, profiles);
  if (project.has_file("Cargo.toml")) {
    profiles.add_row("cargo-check");
    profiles.add_row("cargo-test");
  }
  if (project.has_file("go.mod")) profiles.add_row("go-test");
  add_agents_profiles(project, profiles);
  return profiles.take();
}

namespace discovery {

Json read_json(const stdfs::path& path) {
  if (!is_file(path)) return Json::object();
  try {
    const std::optional<std::string> bytes = fs::try_read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return Json::object();
    std::optional<Json> value = json::try_parse(*bytes);
    if (!value || !value->is_object()) return Json::object();
    return std::move(*value);
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::string read_small_text(const stdfs::path& path, long long max_bytes) {
  std::error_code error;
  if (!stdfs::is_regular_file(path, error)) return "";
  const auto size = stdfs::file_size(path, error);
  if (error || size > static_cast<std::uintmax_t>(std::max(0LL, max_bytes))) return "";
  try {
    const std::optional<std::string> bytes = fs::try_read_file(path);
    if (!bytes || bytes->size() > static_cast<std::size_t>(max_bytes)) return "";
    return text::sanitize_utf8(*bytes);
  } catch (const std::exception&) {
    return "";
  }
}

Json composer_packages(const Json& composer) {
  Json packages = Json::object();
  for (const char* section : {"require", "require-dev"}) {
    const auto entries = composer.find(section);
    if (entries == composer.end() || !entries->is_object()) continue;
    for (const auto& [name, constraint] : entries->items()) {
      packages[text::fold_case(name)] = constraint.is_string() ? constraint.get<std::string>() : json::dump(constraint);
    }
  }
  return packages;
}

bool yaml_section_bool(std::string_view text_value, std::string_view section, std::string_view key) {
  const std::u32string wanted_key = text::decode(key);
  const std::string section_line = std::string(section) + ":";
  bool active = false;
  std::size_t start = 0;
  while (start <= text_value.size()) {
    const std::size_t end = std::min(text_value.find('\n', start), text_value.size());
    std::string_view line = text_value.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    std::u32string code_points = text::decode(line);
    while (!code_points.empty() && is_yaml_space(code_points.back())) code_points.pop_back();
    if (code_points.empty()) continue;
    if (!is_yaml_space(code_points.front())) {
      active = text::encode(code_points) == section_line;
      continue;
    }
    if (!active) continue;
    std::u32string_view rest = code_points;
    while (!rest.empty() && is_yaml_space(rest.front())) rest.remove_prefix(1);
    if (is_true_entry(rest, wanted_key)) return true;
  }
  return false;
}

}  // namespace discovery

}  // namespace zorvik
