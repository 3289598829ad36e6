// The team step executor: one step of an agent team carried out as one
// agent turn, with the role's instruction, the step's prompt and the
// compressed results of its dependencies. The runtime hands it to the team
// orchestrator as its StepExecutor.
//
// Thread-safe as the agent is: several steps may run at once.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "zorvik/background/team_plan.hpp"
#include "zorvik/core/task_context.hpp"

namespace zorvik {

class ZorvikAgent;

// The instruction given to a role. Throws ValidationError for a text that
// names no role.
std::string_view team_role_instruction(std::string_view role);

// The prompt of one step: "دورك: {role}", the instruction, a blank line,
// "المطلوب:" and the step prompt; then, when there are dependency results,
// a blank line, "نتائج التبعيات المضغوطة:" and each result as
// "نتيجة {id}:" and its text, the entries separated by a blank line.
std::string team_step_prompt(const TeamStepSpec& step, std::string_view role,
                             const DependencyResults& dependency_results);

// The paths a step may write: its write_files resolved against the
// workspace root as the orchestrator resolves them; empty when it has none.
WriteSet team_step_write_set(const TeamStepSpec& step, const std::filesystem::path& workspace_root);

// Runs the step as one turn in mode "auto" in a new conversation with the
// step's max_tool_calls as the tool budget, and returns the answer. The
// turn's writing tools are confined to team_step_write_set() against the
// application home (settings.project_root): a write elsewhere, or any write
// of a step without write_files, is refused with the policy's write-root
// message. Throws what the turn throws; the stop token ends the turn early.
std::string execute_team_step(ZorvikAgent& agent, const TeamStepSpec& step, const std::string& role,
                              const DependencyResults& dependency_results, std::stop_token stop);

// The executor bound to an agent (which must outlive it).
StepExecutor team_step_executor(ZorvikAgent& agent);

}  // namespace zorvik
