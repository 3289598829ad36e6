// The command line front end: `zorvik SUBCOMMAND ...`. Each area of the
// program adds its subcommands through one function here, defined in its own
// cli_<area>.cpp, so the areas stay apart.
#pragma once

namespace CLI {
class App;
}

namespace zorvik::cli {

// Exit code of a subcommand, set by its callback and returned by main.
int& exit_code();

void add_config_commands(CLI::App& app);
void add_chat_commands(CLI::App& app);
void add_ask_commands(CLI::App& app);
void add_hardware_commands(CLI::App& app);
void add_models_commands(CLI::App& app);
void add_policy_commands(CLI::App& app);
void add_setup_commands(CLI::App& app);
void add_task_commands(CLI::App& app);
void add_mcp_commands(CLI::App& app);

}  // namespace zorvik::cli
