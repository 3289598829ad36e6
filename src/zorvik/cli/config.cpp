// `zorvik config`: the settings as loaded.
#include <CLI/CLI.hpp>

#include <iostream>

#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {

void add_config_commands(CLI::App& app) {
  auto* command = app.add_subcommand(
      "config", "Print the settings as loaded (migrated, paths resolved, cloud overlay applied)");
  command->callback([] {
    try {
      const Settings settings = load_settings();
      Json shown = settings.to_json();
      // An MCP server's variables may hold keys: their names only.
      for (Json& server : shown["mcp_servers"]) {
        if (!server.contains("env")) continue;
        Json names = Json::array();
        for (const auto& item : server["env"].items()) names.push_back(item.key());
        server["env"] = std::move(names);
      }
      std::cout << json::dump_indented(shown, 2) << "\n";
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      exit_code() = 1;
    }
  });
}

}  // namespace zorvik::cli
