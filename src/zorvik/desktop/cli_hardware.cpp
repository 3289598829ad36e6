// `zorvik hardware`: this machine's hardware profile as JSON.
#include <CLI/CLI.hpp>

#include <iostream>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/desktop/cli.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {
namespace {

// The disk is measured where the application home is, or would be: a home
// that does not exist yet lies on the volume of its nearest existing parent.
std::filesystem::path existing_disk_root(std::filesystem::path path) {
  std::error_code error;
  while (!std::filesystem::is_directory(path, error) && path.has_parent_path() && path != path.parent_path()) {
    path = path.parent_path();
  }
  return path;
}

}  // namespace

void add_hardware_commands(CLI::App& app) {
  auto* command = app.add_subcommand("hardware", "Print this machine's hardware profile as JSON");
  command->callback([] {
    try {
      const HardwareInspector inspector(existing_disk_root(app_home()));
      std::cout << json::dump_indented(inspector.inspect().to_json(), 2) << "\n";
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      exit_code() = 1;
    }
  });
}

}  // namespace zorvik::cli
