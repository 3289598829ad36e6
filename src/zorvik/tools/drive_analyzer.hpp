// The drive analyzer: which drives there are, and where the space of a drive
// or folder goes, from file system metadata alone (no file is ever opened).
// A scan stays within its preset's depth, entry count and time, and within
// one file system, as a Windows drive does: mount points of other file
// systems are counted as skipped, never entered.
//
// Holds only the policy; every member may be called from any number of
// threads at once, and concurrent scans do not interact.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/tools/builtin_tools.hpp"

namespace zorvik {

class PolicyEngine;

struct ScanPreset {
  std::string_view mode;
  int max_depth;
  long long max_entries;
  double max_seconds;
};

inline constexpr std::array<ScanPreset, 3> SCAN_PRESETS = {{
    {"quick", 2, 25000, 6},
    {"standard", 5, 100000, 20},
    {"deep", 20, 350000, 60},
}};

// The preset of that mode (compared exactly), or nothing.
std::optional<ScanPreset> scan_preset(std::string_view mode);

// Folder names that no scan enters (compared with case-folded names), shared
// by the drive scan, the name search and the repository index.
inline constexpr std::array<std::string_view, 18> EXCLUDED_DIRECTORIES = {
    "dist",          "pods",         "build",        "vendor",        "__pycache__",
    "node_modules",  ".hg",          ".git",         ".ssh",          ".svn",
    ".gradle",       ".dart_tool",   ".mypy_cache",  ".ruff_cache",   "$recycle.bin",
    ".pytest_cache", "system volume information", "passwordmanager-import-staging",
};
bool is_excluded_directory(std::string_view folded_name);

// Folder names that look like clutter (compared with case-folded names).
inline constexpr std::array<std::string_view, 8> CLUTTER_NAMES = {
    "tmp", "temp", "cache", "backup", "caches", "99_temp", "backups", "downloads",
};

inline constexpr std::string_view ANALYZE_NOT_DIRECTORY_MESSAGE = "المسار المطلوب تحليله ليس مجلداً";
inline constexpr std::string_view ANALYZE_MODE_MESSAGE = "وضع التحليل يجب أن يكون quick أو standard أو deep";
inline constexpr std::string_view UNNAMED_DRIVE_LABEL = "بدون اسم";

class DriveAnalyzer {
 public:
  // Borrows the policy; it must outlive the analyzer.
  explicit DriveAnalyzer(const PolicyEngine& policy);

  // The drive records (path, label, type, sizes, used_percent, allowed) in
  // root order; a drive whose capacity cannot be read is left out.
  Json list_drives() const;

  // The scan record of the folder. Throws PolicyError for a path outside the
  // read roots or sensitive, ValidationError for a path that is not a
  // folder or a mode that is not a preset (in that order), CancelledError
  // when the stop token fires. Limits end a scan normally.
  Json analyze(const std::filesystem::path& path, std::string_view mode = "standard",
               std::stop_token stop = {}) const;

  // "list_drives" and "analyze_drive".
  ToolHandlers tool_handlers() const;

 private:
  const PolicyEngine& policy_;
};

}  // namespace zorvik
