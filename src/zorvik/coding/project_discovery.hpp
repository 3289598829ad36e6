// Project discovery: the marker files at a project's root, the two
// recognised frameworks, the conventional interface paths and the table of
// command profiles, the only project commands the coding workspace runs.
//
// coding/ may include platform, core, persistence, models and tools.
//
// Discovery never walks the tree: it reads named files and folders directly
// under the root (and lists `lib/l10n` for `*.arb` files). It keeps no state,
// so every call sees the project as it is now. Broken, unreadable or oversized
// marker files count as empty or absent; nothing here throws for them. Pure
// functions over the file system, safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

// A discovered project command: run without a shell, its first argument a
// program looked up on the search path, or "python" for the project's
// interpreter.
struct CommandProfile {
  std::string id;
  std::string label;     // Arabic where the table has an Arabic text
  std::string label_en;  // the English label, or the same text as `label`
  std::vector<std::string> argv;
  std::string source;                // the file or folder that caused it
  std::string diagnostics_format;    // "phpstan-json", "flutter-human" or empty

  // `id`, `label`, `labels` {ar, en}, `argv`, `source`, and
  // `diagnostics_format` only when there is one.
  Json to_json() const;
};

struct FrameworkEntry {
  std::string id;
  std::string label;
  std::string version;
  std::string source;

  Json to_json() const;
};

// The marker files looked for at a project root, in the order reported.
inline constexpr std::string_view PROJECT_MARKERS[] = {"AGENTS.md",    "README.md", "pyproject.toml",
                                                      "package.json", "composer.json", "artisan",
                                                      "pubspec.yaml", "Cargo.toml",    "go.mod"};

// Whether discovery may use a file or folder under the root. The coding
// workspace passes its policy's read test, so that a marker that is a link
// leaving the roots, or one naming a secret, counts as absent (neither listed
// nor read). Empty: everything under the root may be used.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

// Laravel first, then Flutter, each when its markers say so.
std::vector<FrameworkEntry> detect_frameworks(const std::filesystem::path& root, long long max_read_bytes,
                                              const PathFilter& may_read = {});

// Those of the conventional interface paths that exist under the root.
std::vector<std::string> discover_interface_paths(const std::filesystem::path& root,
                                                  const PathFilter& may_read = {});

// The command profiles in discovery order; the first source to offer an id
// wins.
std::vector<CommandProfile> discover_commands(const std::filesystem::path& root, long long max_read_bytes,
                                              const PathFilter& may_read = {});

// Small readers used by discovery.
namespace discovery {

// The JSON object in the file, or an empty object when the file is missing,
// unreadable, not UTF-8, not JSON or not an object.
Json read_json(const std::filesystem::path& path);

// The file's text (invalid UTF-8 replaced), or empty text when it is not a
// file, larger than `max_bytes` or unreadable.
std::string read_small_text(const std::filesystem::path& path, long long max_bytes);

// Package name (case-folded) to constraint, from `require` and then
// `require-dev`; a name in both takes the `require-dev` value.
Json composer_packages(const Json& composer);

// True when the top-level `section:` of a YAML text holds an indented line
// `key: true` (any letter case, comments ignored). A line test, no YAML parser.
bool yaml_section_bool(std::string_view text, std::string_view section, std::string_view key);

}  // namespace discovery

}  // namespace zorvik
