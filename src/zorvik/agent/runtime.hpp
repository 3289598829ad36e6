// The runtime: every long-lived object that serves one loaded configuration
// — settings, event bus, memory store, policy, tool registry with the MCP
// tools, agent, durable task engine, team orchestrator and the coding
// workspace — assembled in a fixed order and owned together.
//
// Front ends hold it through a shared pointer, and so does any work started
// on it (a task thread, a chat turn on a request thread): a runtime that the
// desktop drops after a settings change lives until that work ends.
//
// shutdown() ends it for good: running tasks paused and their threads
// joined, then the runtime's one stop fired, which reaches every chat turn,
// team run and tool call still running on the runtime (their commands'
// process groups ended) and makes the agent's ask and the registry's
// execute refuse new work; team runs cancelled and joined, MCP server
// processes ended, idle database connections closed. The destructor runs it
// too. A failed assembly leaves nothing
// running (every part built so far is taken down again).
//
// Thread-safety: the parts are safe to use from several threads (each says
// how); shutdown() may be called from any thread, more than once.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "zorvik/agent/tool_batch.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/platform/error.hpp"

namespace zorvik {

class CodingWorkspace;
class McpBridge;
class MemoryStore;
class PolicyEngine;
class TaskEngine;
class TeamOrchestrator;
class Toolbox;
class ToolRegistry;
class ZorvikAgent;

struct RuntimeOptions {
  // The settings file; absent: the application home's.
  std::optional<std::filesystem::path> config_path;
  // Asked before a tool that needs approval runs; absent: every such call is
  // refused.
  ApprovalCallback approval;
  // Subscribed to the new bus before anything else.
  EventHandler event_handler;
  // Settings already loaded (from config_path or the home) — used as they
  // are instead of reading the file again.
  std::optional<Settings> settings;
};

class ZorvikRuntime {
 public:
  ~ZorvikRuntime();
  ZorvikRuntime(const ZorvikRuntime&) = delete;
  ZorvikRuntime& operator=(const ZorvikRuntime&) = delete;

  const Settings& settings() const { return settings_; }
  EventBus& events() { return events_; }
  MemoryStore& memory() { return *memory_; }
  const PolicyEngine& policy() const;
  ToolRegistry& tools();
  McpBridge& mcp();
  ZorvikAgent& agent() { return *agent_; }
  TaskEngine& tasks() { return *tasks_; }
  TeamOrchestrator& teams() { return *teams_; }
  // The one coding workspace, the one the tool registry's handlers use.
  CodingWorkspace& coding();

  // The agent's health report followed by "mcp_servers": this runtime's MCP
  // servers with the state their discovery gave them. Changes nothing.
  Json health(std::stop_token stop = {}) const;

  // Throws RuntimeClosedError once shutdown() has begun: callers check
  // before starting work of their own on the runtime.
  void check_open() const;
  bool is_open() const { return !closed_.load(); }

  // The runtime's stop, fired by shutdown(): work of a caller's own on the
  // runtime (a front end's wait, say) may join it.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Ends the runtime's work (see above). Idempotent; returns once tasks are
  // paused, team runs cancelled, their threads joined and the servers ended.
  // A chat turn still running on another thread is not waited for: its stop
  // has fired, and it ends as its tools and model calls stop, holding the
  // runtime alive until then.
  void shutdown();

 private:
  friend std::shared_ptr<ZorvikRuntime> create_runtime(RuntimeOptions options);
  explicit ZorvikRuntime(Settings settings);

  // In assembly order; destroyed in reverse.
  Settings settings_;
  EventBus events_;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<Toolbox> toolbox_;  // policy, registry, MCP bridge, coding workspace
  std::unique_ptr<ZorvikAgent> agent_;
  std::unique_ptr<TaskEngine> tasks_;
  std::unique_ptr<TeamOrchestrator> teams_;
  std::atomic<bool> closed_{false};
  std::stop_source stop_;
};

// Builds a runtime in this order: settings, bus (with the given handler
// first), memory store (schema and migrations), policy, tool registry with
// the built-in tools and the coding workspace, the MCP servers' tools (or
// the bridge tools when servers are configured and none answered), agent,
// task engine (recovering tasks a dead process left running), team
// orchestrator with the team step executor. Throws the first failure (a
// settings error, a database that cannot be opened or migrated, ...); an
// unreachable MCP server is not one.
std::shared_ptr<ZorvikRuntime> create_runtime(RuntimeOptions options = {});

}  // namespace zorvik
