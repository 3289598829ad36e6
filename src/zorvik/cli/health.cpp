// `zorvik providers [--local]` and `zorvik health`: the provider statuses and
// the agent's health report as JSON. Both exit 0 whatever is healthy; only a
// failure to load the settings exits non-zero. Neither shows a key: statuses
// and the report name providers, never credentials.
//
// Both build only what they read — the settings and the model providers — so
// that asking changes nothing: no MCP server is started (the report lists
// them as not started, with the built-in tool names), no database is opened
// and no task is recovered.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/health.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/models/provider_registry.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {
namespace {

// Prints what `report` makes of the settings and the agent's providers.
template <typename Report>
void print_report(Report report) {
  try {
    const Settings settings = load_settings();
    const ProviderRegistry providers(make_agent_providers(settings));
    std::cout << json::dump_indented(report(settings, providers), 2) << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    exit_code() = 1;
  }
}

}  // namespace

void add_health_commands(CLI::App& app) {
  auto* providers = app.add_subcommand("providers", "Print every model provider's status as JSON");
  auto local_only = std::make_shared<bool>(false);
  providers->add_flag("--local", *local_only, "Only the local model servers");
  providers->callback([local_only] {
    print_report([&local_only](const Settings&, const ProviderRegistry& registry) {
      Json statuses = Json::array();
      for (auto& status : registry.statuses(*local_only)) statuses.push_back(std::move(status));
      return statuses;
    });
  });

  auto* health = app.add_subcommand("health", "Print the agent's health report as JSON");
  health->callback([] {
    print_report([](const Settings& settings, const ProviderRegistry& registry) {
      Json report = health_report(settings, registry, builtin_tool_names());
      report["mcp_servers"] = mcp_server_states(settings.mcp_servers, nullptr);
      return report;
    });
  });
}

}  // namespace zorvik::cli
