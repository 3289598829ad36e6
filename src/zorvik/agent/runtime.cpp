#include "zorvik/agent/runtime.hpp"

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/health.hpp"
#include "zorvik/agent/task_turn.hpp"
#include "zorvik/agent/team_step.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

ZorvikRuntime::ZorvikRuntime(Settings settings) : settings_(std::move(settings)) {}

ZorvikRuntime::~ZorvikRuntime() { shutdown(); }

const PolicyEngine& ZorvikRuntime::policy() const { return toolbox_->policy(); }
ToolRegistry& ZorvikRuntime::tools() { return toolbox_->registry(); }
McpBridge& ZorvikRuntime::mcp() { return toolbox_->mcp(); }
CodingWorkspace& ZorvikRuntime::coding() { return toolbox_->coding(); }

Json ZorvikRuntime::health(std::stop_token stop) const {
  Json report = agent_->health(stop);
  report["mcp_servers"] = mcp_server_states(settings_.mcp_servers, &toolbox_->mcp());
  return report;
}

void ZorvikRuntime::check_open() const {
  if (closed_.load()) throw RuntimeClosedError();
}

void ZorvikRuntime::shutdown() {
  if (closed_.exchange(true)) return;
  // Tasks first, so that they stop as paused (resumable), not as cancelled
  // turns; their turns may still call MCP tools and write rows while they
  // stop.
  if (tasks_) tasks_->shutdown();
  // Then every other turn, team run and tool call, and no new ones.
  stop_.request_stop();
  if (teams_) teams_->close();
  if (toolbox_) toolbox_->mcp().close_all();
  if (memory_) memory_->close_connections();
}

std::shared_ptr<ZorvikRuntime> create_runtime(RuntimeOptions options) {
  // 1. Settings.
  Settings settings = options.settings ? std::move(*options.settings) : load_settings(options.config_path);
  std::shared_ptr<ZorvikRuntime> runtime(new ZorvikRuntime(std::move(settings)));
  ZorvikRuntime& r = *runtime;
  // 2. The bus, the caller's handler first.
  if (options.event_handler) r.events_.subscribe(std::move(options.event_handler));
  // 3. The memory store, schema and migrations.
  r.memory_ = MemoryStore::open(MemoryStoreOptions::from_settings(r.settings_));
  // 4-6. Policy, registry with the built-in tools and the coding workspace,
  // then the MCP servers' tools (or the bridge tools).
  r.toolbox_ = Toolbox::open(r.settings_, *r.memory_);
  r.toolbox_->registry().set_closing(r.stop_.get_token());
  // 7. The agent.
  r.agent_ = std::make_unique<ZorvikAgent>(r.settings_, *r.memory_, r.toolbox_->registry(),
                                           std::move(options.approval), &r.events_, r.stop_.get_token());
  // 8. The task engine, its handler subscribed after the caller's; tasks a
  // dead process left running are recovered.
  ZorvikAgent& agent = *r.agent_;
  r.tasks_ = std::make_unique<TaskEngine>(agent_task_ask(agent), r.events_, *r.memory_, r.settings_.tasks);
  r.tasks_->initialize();
  // 9. The team orchestrator, carrying out steps through the agent.
  r.teams_ = std::make_unique<TeamOrchestrator>(r.memory_->options().database, r.settings_.teams,
                                                team_step_executor(agent), r.settings_.project_root);
  return runtime;
}

}  // namespace zorvik
