// `zorvik mcp`: the configured MCP servers as discovery finds them, and the
// tools each one offers. Every server is started, asked and ended again.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/mcp_client.hpp"

namespace zorvik::cli {

namespace {

// The entry as configured, without its arguments, address or variables'
// values (they may carry keys).
std::string entry_text(const McpServerConfig& server) {
  if (server.transport == "http") return "http";
  return "stdio " + server.command.value_or("(no command)");
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

void list_servers() {
  const Settings settings = load_settings();
  if (settings.mcp_servers.empty()) {
    std::cout << "No MCP servers are configured (mcp_servers in the settings).\n";
    return;
  }
  McpBridge bridge(settings.mcp_servers);
  StopOnInterrupt interrupt;
  interrupt.on_request([&bridge] { bridge.close_all(); });
  bridge.discover();
  const auto reports = bridge.reports();
  bool any_failed = false;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const McpServerReport& report = reports[i];
    const McpServerConfig& server = settings.mcp_servers[i];
    std::cout << report.name << "\n";
    std::cout << "  entry: " << entry_text(server) << "\n";
    if (server.transport == "http") {
      std::cout << "  url: " << mcp_shown_address(server.url.value_or("")) << "\n";
    } else if (!report.endpoint.empty()) {
      std::cout << "  program: " << report.endpoint << "\n";
    }
    std::cout << "  state: " << report.state << "\n";
    if (report.state == "ok") {
      std::cout << "  protocol: " << report.protocol_version
                << (mcp_is_stateless_version(report.protocol_version) ? " (stateless requests)" : " (initialize handshake)")
                << "\n";
      std::cout << "  server: " << report.server_name << " " << report.server_version << "\n";
      std::cout << "  tools: " << report.tool_count << "\n";
    }
    if (!report.error.empty()) std::cout << "  error: " << report.error << "\n";
    if (report.state != "disabled") std::cout << "  seconds: " << seconds_text(report.seconds) << "\n";
    any_failed = any_failed || report.state == "failed";
  }
  bridge.close_all();
  if (any_failed) exit_code() = 1;
}

void list_tools(const std::string& only) {
  const Settings settings = load_settings();
  McpBridge bridge(settings.mcp_servers);
  StopOnInterrupt interrupt;
  interrupt.on_request([&bridge] { bridge.close_all(); });
  bool known = only.empty();
  for (const McpServerConfig& server : settings.mcp_servers) known = known || server.name == only;
  if (!known) {
    std::cerr << MCP_UNKNOWN_SERVER_MESSAGE << only << "\n";
    exit_code() = 1;
    return;
  }
  bridge.discover();
  for (const McpServerReport& report : bridge.reports()) {
    if (!only.empty() && report.name != only) continue;
    if (report.state != "ok") {
      std::cerr << report.name << ": " << report.state << (report.error.empty() ? "" : ": " + report.error) << "\n";
      if (!only.empty()) exit_code() = 1;
      continue;
    }
    const McpServerConfig* server = nullptr;
    for (const McpServerConfig& entry : settings.mcp_servers) {
      if (entry.name == report.name && entry.enabled) server = &entry;
    }
    for (std::size_t t = 0; t < report.public_names.size(); ++t) {
      const Json& tool = report.tools[t];
      std::cout << report.public_names[t] << "\n";
      std::cout << "  remote: " << json::string_or(tool, "name") << "\n";
      std::cout << "  risk: " << (server ? server->risk : "confirm") << "\n";
      std::cout << "  description: " << json::string_or(tool, "description") << "\n";
      std::cout << "  schema: " << json::dump(tool.value("inputSchema", Json::object())) << "\n";
    }
  }
  bridge.close_all();
}

}  // namespace

void add_mcp_commands(CLI::App& app) {
  auto* mcp = app.add_subcommand("mcp", "The configured MCP servers and their tools");
  mcp->require_subcommand(1);

  auto* list = mcp->add_subcommand("list", "Start every configured server and report what it says");
  list->callback([] {
    try {
      list_servers();
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      exit_code() = 1;
    }
  });

  auto* tools = mcp->add_subcommand("tools", "Each tool of the servers (or of one): public and remote name, risk, "
                                             "description, schema");
  auto server = std::make_shared<std::string>();
  tools->add_option("SERVER", *server, "Only this server");
  tools->callback([server] {
    try {
      list_tools(*server);
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      exit_code() = 1;
    }
  });
}

}  // namespace zorvik::cli
