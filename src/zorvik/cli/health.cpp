// `zorvik providers [--local]` and `zorvik health`: the provider statuses and
// the agent's health report as JSON. Both exit 0 whatever is healthy; only a
// failure to load the settings or open the database exits non-zero. Neither
// shows a key: statuses and the report name providers, never credentials.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <utility>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {
namespace {

// The agent of a runtime, with nothing approved: these commands run no
// tools.
template <typename Use>
void with_agent(Use use) {
  try {
    const auto runtime = create_runtime();
    std::cout << json::dump_indented(use(std::as_const(runtime->agent())), 2) << "\n";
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
    with_agent([&local_only](const ZorvikAgent& agent) {
      Json statuses = Json::array();
      for (auto& status : agent.providers().statuses(*local_only)) statuses.push_back(std::move(status));
      return statuses;
    });
  });

  auto* health = app.add_subcommand("health", "Print the agent's health report as JSON");
  health->callback([] { with_agent([](const ZorvikAgent& agent) { return agent.health(); }); });
}

}  // namespace zorvik::cli
