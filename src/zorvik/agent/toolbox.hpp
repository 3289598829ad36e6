// The toolbox: the policy, the tool registry and every back end whose
// handlers it registers, assembled in one place for every front end that runs
// tools (`zorvik ask`, `zorvik tool`, later the runtime). Back ends are owned
// here because their handlers borrow them: they live exactly as long as the
// registry.
//
// Built once and then only read; the registry and back ends are themselves
// safe to use from several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvik/core/config.hpp"

namespace zorvik {

class CodingWorkspace;
class CommandTools;
class DriveAnalyzer;
class FileWorkspace;
class McpBridge;
class MemoryStore;
class PolicyEngine;
class SystemTools;
class ToolRegistry;
namespace research {
class WebResearch;
}

class Toolbox {
 public:
  // Builds the policy and the registry over the given store, and registers
  // every built-in tool whose back end exists, in catalogue order; then the
  // tools of the configured MCP servers (all discovered at once, each bounded
  // in time), or the three bridge tools when servers are configured but none
  // answered. Throws what a back end's set-up throws; nothing is left
  // registered or running then.
  static std::unique_ptr<Toolbox> open(const Settings& settings, MemoryStore& memory);

  // The names of the built-in tools that open() registers, in catalogue
  // order, known without building anything (a report that starts nothing
  // lists them).
  static std::vector<std::string> builtin_tool_names();

  ~Toolbox();
  Toolbox(const Toolbox&) = delete;
  Toolbox& operator=(const Toolbox&) = delete;

  const Settings& settings() const { return settings_; }
  const PolicyEngine& policy() const { return *policy_; }
  ToolRegistry& registry() { return *registry_; }
  FileWorkspace& files() { return *files_; }
  const research::WebResearch& research() const { return *research_; }
  const DriveAnalyzer& drives() const { return *drives_; }
  McpBridge& mcp() { return *mcp_; }
  CodingWorkspace& coding() { return *coding_; }

 private:
  Toolbox(const Settings& settings, MemoryStore& memory);

  const Settings settings_;
  std::unique_ptr<PolicyEngine> policy_;
  // Back ends, before the registry whose handlers borrow them.
  std::unique_ptr<FileWorkspace> files_;
  std::unique_ptr<research::WebResearch> research_;
  std::unique_ptr<DriveAnalyzer> drives_;
  std::unique_ptr<McpBridge> mcp_;
  std::unique_ptr<CodingWorkspace> coding_;
  std::unique_ptr<ToolRegistry> registry_;
  // Tool sets that read the registry (its settings, policy, store and
  // skills); destroyed before it.
  std::unique_ptr<SystemTools> system_tools_;
  std::unique_ptr<CommandTools> command_tools_;
};

}  // namespace zorvik
