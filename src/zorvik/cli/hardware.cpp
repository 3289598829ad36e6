// `zorvik hardware`: this machine's hardware profile as JSON.
#include <CLI/CLI.hpp>

#include <iostream>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {

void add_hardware_commands(CLI::App& app) {
  auto* command = app.add_subcommand("hardware", "Print this machine's hardware profile as JSON");
  command->callback([] {
    try {
      const HardwareInspector inspector(fs::nearest_existing_directory(app_home()));
      std::cout << json::dump_indented(inspector.inspect().to_json(), 2) << "\n";
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      exit_code() = 1;
    }
  });
}

}  // namespace zorvik::cli
