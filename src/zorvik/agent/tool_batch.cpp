#include "zorvik/agent/tool_batch.hpp"

#include <cmath>
#include <exception>
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "zorvik/agent/turn_help.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

double elapsed_ms(double since) { return std::round((time::monotonic_seconds() - since) * 10000.0) / 10.0; }

bool is_allowed(const std::string& name, const std::optional<std::set<std::string>>& allowed) {
  return !allowed || allowed->contains(name);
}

Json names_of(const std::vector<PreparedCall>& calls) {
  Json names = Json::array();
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

bool is_command_tool(std::string_view name) { return name == "run_command" || name == "run_windows_command"; }

}  // namespace

PreparedCall read_tool_call(const Json& call) {
  const Json& function = call.is_object() && call.contains("function") && call["function"].is_object()
                             ? call["function"]
                             : call;
  PreparedCall prepared;
  prepared.name = json::string_or(function, "name");
  prepared.arguments = Json::object();
  if (!function.is_object()) return prepared;
  const auto found = function.find("arguments");
  if (found == function.end()) return prepared;
  if (found->is_object()) {
    prepared.arguments = *found;
  } else if (found->is_string()) {
    auto decoded = json::try_parse(found->get<std::string>());
    if (decoded && decoded->is_object()) prepared.arguments = std::move(*decoded);
  }
  return prepared;
}

ToolBatchRunner::ToolBatchRunner(const ToolRegistry& tools, const Settings& settings, ApprovalCallback approval,
                                 EmitEvent emit)
    : tools_(tools), settings_(settings), approval_(std::move(approval)), emit_(std::move(emit)) {}

// The preview is taken before the question, so that an approval binds to
// what the user could have seen at the latest.
bool ToolBatchRunner::ask_user(PreparedCall& call) const {
  emit_(EventType::ApprovalRequested, Json::object({{"tool", call.name}}));
  const Json preview = tools_.approval_preview(call.name, call.arguments);
  const bool approved = approval_ ? approval_(call.name, call.arguments) : false;
  emit_(EventType::ApprovalResolved, Json::object({{"tool", call.name}, {"approved", approved}}));
  if (approved) call.approved_preview = json::string_or(preview, "preview_hash");
  return approved;
}

bool ToolBatchRunner::approve(PreparedCall& call) const {
  const auto entry = tools_.get(call.name);
  if (!entry || entry->spec.risk != RISK_CONFIRM) return false;
  const auto& access = settings_.access;
  if (access.device_control_enabled && access.trusted_file_access_enabled && TRUSTED_FILE_TOOLS.contains(call.name)) {
    emit_(EventType::ApprovalResolved,
          Json::object({{"tool", call.name}, {"approved", true}, {"trusted_file_access", true}}));
    return true;
  }
  if (is_command_tool(call.name) &&
      tools_.policy().command_risk(json::string_or(call.arguments, "command")) == RISK_SAFE) {
    return true;
  }
  return ask_user(call);
}

ToolResult ToolBatchRunner::run_one(const PreparedCall& call, const std::optional<std::set<std::string>>& allowed,
                                    std::stop_token stop) const {
  if (!is_allowed(call.name, allowed)) {
    const std::string shown = call.name.empty() ? "[بدون اسم]" : call.name;
    return ToolResult(false, "الأداة " + shown + " غير متاحة لهذا الطلب؛ لم تُنفذ");
  }
  // Approving approved exactly the preview shown.
  if (call.approved_preview &&
      json::string_or(tools_.approval_preview(call.name, call.arguments), "preview_hash") != *call.approved_preview) {
    return ToolResult(false, PREVIEW_CHANGED_MESSAGE);
  }
  const std::string call_id = ids::uuid4();
  emit_(EventType::ToolStarted, Json::object({{"tool", call.name},
                                               {"call_id", call_id},
                                               {"arguments", ToolRegistry::activity_arguments(call.arguments)},
                                               {"approved", call.approved}}));
  const double started = time::monotonic_seconds();
  ToolResult result = tools_.execute(call.name, call.arguments, call.approved, stop);
  Json completed = Json::object({{"tool", call.name},
                                 {"call_id", call_id},
                                 {"ok", result.ok},
                                 {"output", result.content},
                                 {"metadata", result.metadata},
                                 {"duration_ms", elapsed_ms(started)}});
  // What a person can do about a refusal, for the steps they are shown.
  if (!result.ok) {
    if (Json why = outside_roots_failure(settings_, result.content); !why.is_null()) completed["why"] = std::move(why);
  }
  emit_(EventType::ToolCompleted, std::move(completed));
  return result;
}

void ToolBatchRunner::run_all(BatchOutcome& outcome, const std::optional<std::set<std::string>>& allowed_names,
                              std::vector<std::exception_ptr>& errors, std::stop_token stop) const {
  const std::size_t count = outcome.calls.size();
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t index = next++; index < count; index = next++) {
      try {
        outcome.results[index] = run_one(outcome.calls[index], allowed_names, stop);
      } catch (...) {
        errors[index] = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t wanted = std::min(count, MAX_CONCURRENT_TOOL_CALLS);
  workers.reserve(wanted);
  std::string start_failure;
  for (std::size_t started = 0; started < wanted; ++started) {
    try {
      workers.push_back(start_thread(work));
    } catch (const std::system_error& error) {
      // Fewer threads share the calls; the batch goes on.
      start_failure = error.what();
      break;
    }
  }
  for (auto& worker : workers) worker.join();
  if (!workers.empty()) return;
  // Not one thread could start: each call fails on its own, the turn goes on.
  for (std::size_t index = next; index < count; ++index) {
    outcome.results[index] = ToolResult(false, std::string(THREAD_START_FAILED_MESSAGE) + start_failure);
  }
}

BatchOutcome ToolBatchRunner::run(const std::vector<Json>& calls,
                                  const std::optional<std::set<std::string>>& allowed_names,
                                  std::stop_token stop) const {
  BatchOutcome outcome;
  for (const auto& call : calls) {
    PreparedCall prepared = read_tool_call(call);
    prepared.approved = is_allowed(prepared.name, allowed_names) && approve(prepared);
    outcome.calls.push_back(std::move(prepared));
  }
  // A stop that came while the approvals were settled (a pause during the
  // wait, or a durable task that could not record an approval) ends the
  // batch before any call runs.
  if (stop.stop_requested()) throw CancelledError();
  const Json names = names_of(outcome.calls);
  emit_(EventType::ToolBatchStarted, Json::object({{"count", outcome.calls.size()}, {"tools", names}}));

  const std::size_t count = outcome.calls.size();
  outcome.results.resize(count);
  std::vector<std::exception_ptr> errors(count);
  const double started = time::monotonic_seconds();
  run_all(outcome, allowed_names, errors, stop);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  const auto successful = std::count_if(outcome.results.begin(), outcome.results.end(),
                                        [](const ToolResult& result) { return result.ok; });
  emit_(EventType::ToolBatchCompleted, Json::object({{"count", count},
                                                      {"tools", names},
                                                      {"successful", successful},
                                                      {"duration_ms", elapsed_ms(started)}}));
  return outcome;
}

}  // namespace zorvik
