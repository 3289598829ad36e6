// The command and project tools: `run_windows_command` and `run_command`
// run one command line through a shell ("cmd" or "powershell"), and
// `project_overview`, `read_project_context` and `git_status` take a first,
// read-only look at a project folder.
//
// The registry has rated every command line with the policy and settled its
// approval before a handler runs; the command handler repeats the deny test
// and runs exactly the line that was rated. Children get the environment
// without the API keys. git never starts a repository's file-system monitor;
// a git that runs without the user's approval (our own looks, a line rated
// safe) starts no program at all that the repository's own configuration
// names (git_safety.hpp). A time-out kills the command's whole process group
// and waits for it.
//
// CommandTools keeps no state between calls; its handlers may run on any
// number of threads at once.
#pragma once

#include <string_view>

#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/tools/builtin_tools.hpp"

namespace zorvik {

class ToolRegistry;

inline constexpr std::string_view COMMAND_EMPTY_OR_LONG_MESSAGE = "الأمر فارغ أو يتجاوز حد 8000 حرف";
inline constexpr std::string_view BAD_SHELL_MESSAGE = "المحرك يجب أن يكون cmd أو powershell";
inline constexpr std::string_view COMMAND_DENIED_MESSAGE = "الأمر محظور بالسياسة";
inline constexpr std::string_view NO_TEXT_OUTPUT_MESSAGE = "اكتمل الأمر دون مخرجات نصية.";
inline constexpr std::string_view PROJECT_NOT_A_DIRECTORY_MESSAGE = "مسار المشروع ليس مجلداً";
inline constexpr std::string_view NO_PROJECT_CONTEXT_MESSAGE = "لا توجد تعليمات مشروع قابلة للقراءة";
inline constexpr std::string_view REPOSITORY_CLEAN_MESSAGE = "المستودع نظيف";

inline constexpr std::size_t MAX_COMMAND_CHARS = 8000;

// "انتهت مهلة الأمر بعد {timeout} ثانية".
std::string command_timeout_message(long long timeout_seconds);

class CommandTools {
 public:
  // Borrows the registry (its settings and policy); it must outlive these
  // tools.
  explicit CommandTools(const ToolRegistry& registry);

  // The handlers of the tools above, by name.
  ToolHandlers tool_handlers() const;

  // Each tool as a function of its arguments; they throw the errors the
  // registry turns into failed results.
  ToolResult run_windows_command(const Json& arguments, std::stop_token stop) const;
  ToolResult run_command(const Json& arguments, std::stop_token stop) const;
  ToolResult project_overview(const Json& arguments, std::stop_token stop) const;
  ToolResult read_project_context(const Json& arguments) const;
  ToolResult git_status(const Json& arguments, std::stop_token stop) const;

 private:
  const ToolRegistry& registry_;
};

}  // namespace zorvik
