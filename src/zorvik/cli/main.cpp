// Program entry: the command line. With no arguments it opens the desktop
// window (with no display it says so and names browser mode); "--browser [--port N]" serves the page to
// a browser instead. "--uninstall" (with "--silent",
// "--dry-run") removes an installed copy and exits before anything else is
// built: status 0 after a removal or a decline, 1 with the reason after a
// refusal.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "zorvik/core/version.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/desktop/browser_server.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/desktop/window.hpp"
#include "zorvik/installation/uninstall.hpp"
#include "zorvik/platform/error.hpp"

namespace zorvik::cli {

int& exit_code() {
  static int code = 0;
  return code;
}

}  // namespace zorvik::cli

int main(int argc, char** argv) {
  zorvik::configure_app_home();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (zorvik::uninstall_requested(arguments)) return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  CLI::App app{"Zorvik: a personal, local-first AI agent"};
  app.set_version_flag("--version", std::string(zorvik::VERSION));
  // Read before the parser: listed here so that the help (and the man page
  // made from it) names it.
  app.footer(
      "--uninstall [--silent] [--dry-run]\n"
      "  Remove a copy installed by scripts/install (a packaged copy is removed with the\n"
      "  package manager instead); the application home with settings and conversations stays.");
  app.require_subcommand(0, 1);
  zorvik::cli::add_config_commands(app);
  zorvik::cli::add_chat_commands(app);
  zorvik::cli::add_ask_commands(app);
  zorvik::cli::add_hardware_commands(app);
  zorvik::cli::add_models_commands(app);
  zorvik::cli::add_policy_commands(app);
  zorvik::cli::add_setup_commands(app);
  zorvik::cli::add_task_commands(app);
  zorvik::cli::add_web_commands(app);
  zorvik::cli::add_research_commands(app);
  zorvik::cli::add_tool_commands(app);
  zorvik::cli::add_code_commands(app);
  zorvik::cli::add_team_commands(app);
  zorvik::cli::add_health_commands(app);
  zorvik::cli::add_mcp_commands(app);
  zorvik::cli::add_bridge_commands(app);
  bool browser = false;
  int port = 0;
  auto* browser_flag = app.add_flag("--browser", browser, "Serve the desktop page to a browser on 127.0.0.1");
  app.add_option("--port", port, "The port of --browser (default: any free port)")
      ->needs(browser_flag)
      ->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  if (browser) {
    if (!app.get_subcommands().empty()) {
      std::cerr << "--browser takes no subcommand\n";
      return 2;
    }
    return zorvik::run_browser_mode(port);
  }
  if (argc <= 1) return zorvik::open_desktop_window();
  return zorvik::cli::exit_code();
}
