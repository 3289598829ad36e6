#include "zorvik/agent/toolbox.hpp"

#include <algorithm>
#include <string_view>

#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/research/web_research.hpp"
#include "zorvik/tools/builtin_tools.hpp"
#include "zorvik/tools/command_tools.hpp"
#include "zorvik/tools/drive_analyzer.hpp"
#include "zorvik/tools/file_workspace.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/system_tools.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

Toolbox::Toolbox(const Settings& settings, MemoryStore& memory)
    : settings_(settings),
      policy_(std::make_unique<PolicyEngine>(settings_.policy)),
      files_(std::make_unique<FileWorkspace>(settings_, *policy_)),
      research_(std::make_unique<research::WebResearch>()),
      drives_(std::make_unique<DriveAnalyzer>(*policy_)),
      mcp_(std::make_unique<McpBridge>(settings_.mcp_servers)),
      coding_(std::make_unique<CodingWorkspace>(settings_, *policy_)),
      registry_(std::make_unique<ToolRegistry>(settings_, *policy_, memory)),
      system_tools_(std::make_unique<SystemTools>(*registry_)),
      command_tools_(std::make_unique<CommandTools>(*registry_)) {
  // One map of every back end's handlers, registered in one pass so that the
  // tools keep the catalogue's order whichever back end provides them.
  ToolHandlers handlers;
  handlers.merge(files_->tool_handlers());
  handlers.merge(research_->tool_handlers(settings_));
  handlers.merge(drives_->tool_handlers());
  handlers.merge(system_tools_->tool_handlers());
  handlers.merge(command_tools_->tool_handlers());
  register_builtin_tools(*registry_, handlers);
  // An approval of an apply shows the change it will make.
  registry_->set_previewer("apply_file_change", [files = files_.get()](const Json& arguments) {
    return files->pending_change(json::string_or(arguments, "change_id"));
  });
  registry_->set_previewer("apply_reviewed_patch", [coding = coding_.get()](const Json& arguments) {
    return coding->pending_patch(json::string_or(arguments, "change_id"));
  });
  // Tools of the configured MCP servers after the built-ins; the bridge tools
  // only when servers are configured and none offered a tool.
  const std::size_t discovered = mcp_->discover_and_register(*registry_);
  if (!settings_.mcp_servers.empty() && discovered == 0) mcp_->register_tools(*registry_);
}

namespace {

// The tools whose handlers the back ends above provide; a test checks that
// open() registers exactly these.
constexpr std::string_view TOOLBOX_TOOLS[] = {
    "list_drives",        "known_folders",         "analyze_drive",      "list_directory",
    "read_text_file",     "search_files",          "find_files",         "system_status",
    "hardware_profile",   "recommend_local_models", "list_local_skills", "recommend_local_strategy",
    "web_fetch",          "web_search",            "official_docs_search", "parallel_web_research",
    "fetch_web_pages",    "deep_research_report",  "run_windows_command", "run_command",
    "remember",           "recall",                "project_overview",   "read_project_context",
    "git_status",         "preview_file_change",   "apply_file_change",  "create_directory",
    "write_text_file",    "replace_text",
};

}  // namespace

std::vector<std::string> Toolbox::builtin_tool_names() {
  std::vector<std::string> names;
  for (const ToolSpec& spec : builtin_tool_specs()) {
    const bool provided =
        std::find(std::begin(TOOLBOX_TOOLS), std::end(TOOLBOX_TOOLS), spec.name) != std::end(TOOLBOX_TOOLS);
    if (provided && spec.risk != RISK_DENY) names.push_back(spec.name);
  }
  return names;
}

std::unique_ptr<Toolbox> Toolbox::open(const Settings& settings, MemoryStore& memory) {
  return std::unique_ptr<Toolbox>(new Toolbox(settings, memory));
}

Toolbox::~Toolbox() = default;

}  // namespace zorvik
