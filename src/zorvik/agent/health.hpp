// The agent's health report (ZorvikAgent::health) from its sources, for front
// ends that want the report without assembling a runtime: it reads only the
// settings, the environment, the model servers' answers and a list of tool
// names, so building it starts no MCP server, opens no database and recovers
// no task.
//
// Thread-safety: plain functions over the arguments; safe from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

class McpBridge;
class ProviderRegistry;

// The state of an MCP server that no runtime of this process has started.
inline constexpr const char* MCP_NOT_STARTED = "not started";

// The report: the local providers of `providers` probed at once, the active
// local target, the cloud provider (the registry's last) probed, the search
// service, `tools` (the offered tool names, in order) and the file roots.
// Throws only CancelledError when `stop` fires.
Json health_report(const Settings& settings, const ProviderRegistry& providers, const std::vector<std::string>& tools,
                   std::stop_token stop = {});

// One row per configured MCP server, in settings order, with "name",
// "transport" and "state": the state discovery gave it in `running` ("ok",
// "failed", "disabled"), or, without a running bridge, MCP_NOT_STARTED
// ("disabled" for a disabled entry).
Json mcp_server_states(const std::vector<McpServerConfig>& servers, const McpBridge* running);

// The names of the built-in tools that a runtime's registry offers (risk
// "deny" left out), in catalogue order: the tool names known before any MCP
// server runs.
std::vector<std::string> builtin_tool_names();

}  // namespace zorvik
