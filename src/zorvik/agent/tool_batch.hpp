// One batch of tool calls from a model reply (or from the wording of a
// request): approvals are settled call by call in call order, then the calls
// run at once through the tool registry, up to MAX_CONCURRENT_TOOL_CALLS
// threads with the rest queued for them, and the results come back in call
// order. The batch, each call and each approval
// are announced as events.
//
// A runner is immutable after construction; run() may be called from several
// threads (each turn has its own batches).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/core/events.hpp"
#include "zorvik/core/schemas.hpp"

namespace zorvik {

class ToolRegistry;
struct Settings;

// The most calls of one batch that run at the same time.
inline constexpr std::size_t MAX_CONCURRENT_TOOL_CALLS = 16;
inline constexpr const char* THREAD_START_FAILED_MESSAGE = "تعذر بدء تنفيذ الأداة: ";

// Tools that trusted file access approves without asking.
inline const std::set<std::string, std::less<>> TRUSTED_FILE_TOOLS = {
    "rename_path", "replace_text", "write_text_file", "create_directory", "apply_file_change", "apply_reviewed_patch"};

// Asks the user whether a call may run; may block until they answer.
using ApprovalCallback = std::function<bool(const std::string& tool, const Json& arguments)>;

// Emits one event of the turn (audit entry first, then the bus).
using EmitEvent = std::function<void(EventType type, Json payload)>;

struct PreparedCall {
  std::string name;
  Json arguments;  // an object
  bool approved = false;
  // The "preview_hash" of what the user approved; the call runs only while
  // its preview still has it.
  std::optional<std::string> approved_preview;
};

// The refusal of a call whose preview changed after it was approved.
inline constexpr const char* PREVIEW_CHANGED_MESSAGE = "تغير الملف بعد المعاينة؛ أُوقف الحفظ وأنشئ معاينة جديدة";

struct BatchOutcome {
  std::vector<PreparedCall> calls;
  std::vector<ToolResult> results;
};

// The name and arguments of a tool call object: from its "function" member,
// or from the object itself when it has none; arguments given as JSON text
// are decoded, anything that is not an object becomes {}.
PreparedCall read_tool_call(const Json& call);

class ToolBatchRunner {
 public:
  // Keeps references to the registry and settings (they must outlive it).
  // The approval callback may be empty: confirm-risk calls are then refused.
  ToolBatchRunner(const ToolRegistry& tools, const Settings& settings, ApprovalCallback approval, EmitEvent emit);

  // Runs the batch. With `allowed_names`, a call outside them is refused
  // without running and without per-call events. Throws only what escapes
  // the registry's own handling (after every call of the batch has ended).
  BatchOutcome run(const std::vector<Json>& calls, const std::optional<std::set<std::string>>& allowed_names,
                   std::stop_token stop = {}) const;

 private:
  void run_all(BatchOutcome& outcome, const std::optional<std::set<std::string>>& allowed_names,
               std::vector<std::exception_ptr>& errors, std::stop_token stop) const;
  bool approve(PreparedCall& call) const;
  bool ask_user(PreparedCall& call) const;
  ToolResult run_one(const PreparedCall& call, const std::optional<std::set<std::string>>& allowed_names,
                     std::stop_token stop) const;

  const ToolRegistry& tools_;
  const Settings& settings_;
  const ApprovalCallback approval_;
  const EmitEvent emit_;
};

}  // namespace zorvik
