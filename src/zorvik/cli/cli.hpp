// The command line front end: `zorvik SUBCOMMAND ...`. Each area of the
// program adds its subcommands through one function here, defined in its own
// cli_<area>.cpp, so the areas stay apart.
#pragma once

#include <stop_token>
#include <string>

#include "zorvik/platform/json_fwd.hpp"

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
void add_web_commands(CLI::App& app);
void add_tool_commands(CLI::App& app);

// Asks on the terminal whether the tool may run with these arguments (y/N);
// refuses without asking when standard input is not a terminal. One
// question at a time.
bool ask_on_terminal(const std::string& tool, const Json& arguments);
// As above, showing `preview` (what the call will do) before the question;
// the answer is refused as soon as `stop` fires.
bool ask_with_preview(const std::string& tool, const Json& arguments, const std::string& preview,
                     std::stop_token stop = {});
void add_code_commands(CLI::App& app);
void add_team_commands(CLI::App& app);
void add_health_commands(CLI::App& app);
void add_mcp_commands(CLI::App& app);
void add_bridge_commands(CLI::App& app);

}  // namespace zorvik::cli
