#include "zorvik/agent/team_step.hpp"

#include <array>
#include <utility>

#include "zorvik/agent/agent.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/error.hpp"

namespace zorvik {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ROLE_INSTRUCTIONS = {{
    {"planner", "حلّل الهدف وأنشئ خطة تنفيذ دقيقة ذات بوابات خروج، ولا تعدّل الملفات."},
    {"researcher", "اجمع الأدلة والسياق اللازمين، ولا تعدّل الملفات."},
    {"executor", "نفّذ الهدف فعلياً ضمن السياسة، ثم اذكر الملفات والتحقق."},
    {"reviewer", "راجع الناتج باستقلالية واكشف العيوب والمخاطر المتبقية."},
    {"tester", "شغّل أضيق تحقق كافٍ واحكم على بوابة الخروج بالأدلة."},
}};

}  // namespace

std::string_view team_role_instruction(std::string_view role) {
  for (const auto& [name, instruction] : ROLE_INSTRUCTIONS) {
    if (name == role) return instruction;
  }
  throw ValidationError("role: no instruction for the role " + std::string(role));
}

std::string team_step_prompt(const TeamStepSpec& step, std::string_view role,
                             const DependencyResults& dependency_results) {
  std::string context;
  for (const auto& [id, result] : dependency_results) {
    if (!context.empty()) context += "\n\n";
    context += "نتيجة " + id + ":\n" + result;
  }
  std::string prompt = "دورك: " + std::string(role) + "\n" + std::string(team_role_instruction(role)) +
                       "\n\nالمطلوب:\n" + step.prompt();
  if (!context.empty()) prompt += "\n\nنتائج التبعيات المضغوطة:\n" + context;
  return prompt;
}

WriteSet team_step_write_set(const TeamStepSpec& step, const std::filesystem::path& workspace_root) {
  WriteSet allowed;
  for (const auto& path : step.write_files()) allowed.push_back(resolve_write_path(path, workspace_root));
  return allowed;
}

std::string execute_team_step(ZorvikAgent& agent, const TeamStepSpec& step, const std::string& role,
                              const DependencyResults& dependency_results, std::stop_token stop) {
  // The step's tools write only what its plan says it writes: steps that
  // run side by side were chosen for write sets that do not overlap.
  WriteSetScope writes(team_step_write_set(step, agent.settings().project_root));
  TurnRequest request;
  request.prompt = team_step_prompt(step, role, dependency_results);
  request.mode = "auto";
  request.max_tool_calls = step.max_tool_calls();
  return agent.ask(request, stop).answer;
}

StepExecutor team_step_executor(ZorvikAgent& agent) {
  return [&agent](const TeamStepSpec& step, const std::string& role, const DependencyResults& dependency_results,
                  std::stop_token stop) { return execute_team_step(agent, step, role, dependency_results, stop); };
}

}  // namespace zorvik
