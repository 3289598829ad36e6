// `zorvik tool`: one registered tool run through the registry exactly as the
// agent runs it (policy, risk rule, output limit, audit), for trying a tool
// by hand and for scripts. The result is printed as JSON; the exit code is 0
// when it is ok, 1 when not, 2 for a bad command line (then nothing runs),
// 130 or 143 when Ctrl-C or SIGTERM stopped it (the tool's children ended).
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::cli {
namespace {

constexpr int EXIT_BAD_COMMAND_LINE = 2;

struct ToolOptions {
  bool list = false;
  bool yes = false;
  std::string name;
  std::string arguments = "{}";
};

int list_tools(ToolRegistry& registry) {
  for (const ToolSpec& spec : registry.specs()) std::cout << spec.name << "\t" << spec.risk << "\n";
  return 0;
}

// The arguments object, or nothing (with the reason on the error stream).
std::optional<Json> parse_arguments(const std::string& text) {
  const auto parsed = json::try_parse(text);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "JSON_ARGS must be a JSON object, for example '{\"path\": \".\"}'\n";
    return std::nullopt;
  }
  return parsed;
}

int run_tool(const ToolOptions& options, const std::vector<std::string>& extras) {
  if (!extras.empty() || (options.list == !options.name.empty())) {
    std::cerr << "usage: zorvik tool NAME [JSON_ARGS] [--yes]  |  zorvik tool --list\n";
    return EXIT_BAD_COMMAND_LINE;
  }
  const std::optional<Json> arguments = options.list ? Json::object() : parse_arguments(options.arguments);
  if (!arguments) return EXIT_BAD_COMMAND_LINE;
  try {
    StopOnInterrupt interrupt;
    RuntimeOptions runtime_options;
    runtime_options.approval = ask_on_terminal;
    const auto runtime = create_runtime(std::move(runtime_options));
    interrupt.on_request([runtime] { runtime->shutdown(); });
    ToolRegistry& registry = runtime->tools();
    if (options.list) return list_tools(registry);

    ToolResult result = registry.execute(options.name, *arguments, options.yes);
    if (json::boolean_or(result.metadata, "approval_required") && ask_on_terminal(options.name, *arguments)) {
      result = registry.execute(options.name, *arguments, true);
    }
    std::cout << json::dump_indented(result.to_json(), 2) << "\n";
    return result.ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_tool_commands(CLI::App& app) {
  auto options = std::make_shared<ToolOptions>();
  auto* command = app.add_subcommand("tool", "Run one tool through the registry, as the agent does, and print the result");
  command->add_flag("--list", options->list, "Print every tool and its risk");
  command->add_flag("--yes", options->yes, "Approve a tool that needs approval");
  command->add_option("name", options->name, "The tool's name");
  command->add_option("arguments", options->arguments, "The arguments as a JSON object (default {})");
  command->allow_extras();
  command->callback([options, command] { exit_code() = run_tool(*options, command->remaining()); });
}

}  // namespace zorvik::cli
