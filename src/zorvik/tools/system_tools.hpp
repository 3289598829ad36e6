// The read-only tools through which a model looks at the machine (known
// folders, folder listings, text files, name and content searches, the local
// model server, the hardware, the model catalog, the skills) and the two
// memory tools. No tool here writes a file; only `remember` writes, to the
// memory store.
//
// Every path argument goes through the policy first and the tool works only
// on the path the policy returns. Searches stay within one file system, as a
// scan of a Windows drive does. SystemTools keeps no state between calls;
// its handlers may run on any number of threads at once.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/tools/builtin_tools.hpp"

namespace zorvik {

class ToolRegistry;

inline constexpr std::string_view LIST_NOT_A_DIRECTORY_MESSAGE = "المسار ليس مجلداً";
inline constexpr std::string_view READ_NOT_A_FILE_MESSAGE = "المسار ليس ملفاً";
inline constexpr std::string_view READ_TOO_LARGE_MESSAGE = "الملف أكبر من حد القراءة المسموح";
inline constexpr std::string_view RG_MISSING_MESSAGE = "rg غير متوفر";
inline constexpr std::string_view NO_RESULTS_MESSAGE = "لا توجد نتائج";
inline constexpr std::string_view EMPTY_QUERY_MESSAGE = "عبارة البحث بالاسم فارغة";
inline constexpr std::string_view BAD_KIND_MESSAGE = "نوع البحث يجب أن يكون any أو file أو dir";
inline constexpr std::string_view BAD_TASK_TYPE_MESSAGE = "نوع المهمة غير مدعوم";
inline constexpr std::string_view OBJECTIVE_REQUIRED_MESSAGE = "الهدف مطلوب";
inline constexpr std::string_view REMEMBERED_MESSAGE = "تم حفظ الملاحظة محلياً";

// The name search stops after examining this many names.
inline constexpr long long FIND_FILES_SCAN_LIMIT = 100000;

// True when the whole name matches the shell wildcard pattern: "*" any run
// of characters, "?" one character, "[abc]" / "[a-z]" one of a set, "[!abc]"
// one outside it; a "[" without its "]" stands for itself. Compares code
// points as given (the caller folds case).
bool wildcard_match(std::string_view pattern, std::string_view name);

// The arguments given to rg for a content search, program name left out:
// the fixed options, the dependency-folder exclusion, the caller's glob,
// then the policy's sensitive names as case-insensitive exclusions (after
// the caller's glob, so that it cannot bring them back), the pattern as the
// value of -e and the root after "--".
std::vector<std::string> search_arguments(std::string_view pattern, const std::string* glob,
                                          const std::filesystem::path& root);

class SystemTools {
 public:
  // Borrows the registry (its settings, policy, store and skills, and which
  // tools it holds); it must outlive these tools.
  explicit SystemTools(const ToolRegistry& registry);

  // The handlers of the tools above, by name.
  ToolHandlers tool_handlers() const;

  // Each tool as a function of its arguments; they throw the errors the
  // registry turns into failed results.
  ToolResult known_folders() const;
  ToolResult list_directory(const Json& arguments) const;
  ToolResult read_text_file(const Json& arguments) const;
  ToolResult search_files(const Json& arguments, std::stop_token stop) const;
  ToolResult find_files(const Json& arguments, std::stop_token stop) const;
  ToolResult system_status(std::stop_token stop) const;
  ToolResult hardware_profile() const;
  ToolResult recommend_local_models(const Json& arguments) const;
  ToolResult list_local_skills() const;
  ToolResult recommend_local_strategy(const Json& arguments) const;
  ToolResult remember(const Json& arguments) const;
  ToolResult recall(const Json& arguments) const;

 private:
  const ToolRegistry& registry_;
};

}  // namespace zorvik
