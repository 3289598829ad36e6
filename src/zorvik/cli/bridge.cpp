// `zorvik bridge`: one call of the desktop bridge from the command line,
// exactly as the page makes it, for scripts and for trying a method by hand.
// The result is printed as JSON. Exit status: 0 for a result (one with "ok"
// false included), 1 for a failure the method lets through, 2 for bad input
// (nothing has run), 3 when another Zorvik holds the application home, 130
// or 143 when Ctrl-C or SIGTERM stopped it (its children ended).
// Approvals are asked on the terminal, as `zorvik ask` asks them.
#include <CLI/CLI.hpp>

#include <iostream>
#include <iterator>
#include <memory>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/desktop/instance_lock.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::cli {
namespace {

constexpr int EXIT_FAILURE_PROPAGATED = 1;
constexpr int EXIT_BAD_INPUT = 2;

struct BridgeOptions {
  bool list = false;
  std::string method;
  std::optional<std::string> arguments;
};

// The terminal as the page: approvals asked there; streamed text is left out
// so that standard output holds the result alone.
class TerminalPage final : public PageChannel {
 public:
  bool ask_approval(const Json& request) override {
    return ask_on_terminal(json::string_or(request, "name"), request.value("arguments", Json::object()));
  }
  void publish(const Json&) override {}
};

// The arguments: the text given, standard input for "-", none when absent.
std::optional<Json> read_arguments(const std::optional<std::string>& given) {
  if (!given) return Json(nullptr);
  std::string text = *given;
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (text::trim(text).empty()) return Json(nullptr);
  // Refused, never repaired: a call runs only with the text it was given.
  auto parsed = json::try_parse_strict(text);
  if (!parsed) {
    std::cerr << "the arguments must be JSON in UTF-8 (a list, an object or null), for example '[\"hello\"]'\n";
    return std::nullopt;
  }
  return parsed;
}

int run_bridge(const BridgeOptions& options, const std::vector<std::string>& extras) {
  if (!extras.empty() || options.list == !options.method.empty() || (options.list && options.arguments)) {
    std::cerr << "usage: zorvik bridge METHOD [JSON|-]  |  zorvik bridge --list\n";
    return EXIT_BAD_INPUT;
  }
  if (options.list) {
    for (const auto& name : DesktopAPI::methods()) std::cout << name << "\n";
    return 0;
  }
  const auto arguments = read_arguments(options.arguments);
  if (!arguments) return EXIT_BAD_INPUT;
  try {
    const InstanceLock lock = InstanceLock::acquire(app_home());
    TerminalPage terminal;
    DesktopOptions desktop;
    desktop.page = &terminal;
    DesktopAPI api(std::move(desktop));
    StopOnInterrupt interrupt;
    interrupt.on_request([&api] { api.shutdown(); });
    const Json result = api.call(options.method, *arguments);
    std::cout << json::dump_indented(result, 2) << "\n";
    return 0;
  } catch (const AnotherInstanceError& error) {
    std::cerr << error.what() << "\n";
    return EXIT_ANOTHER_INSTANCE;
  } catch (const BridgeInputError& error) {
    std::cerr << error.what() << "\n";
    return EXIT_BAD_INPUT;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return EXIT_FAILURE_PROPAGATED;
  }
}

}  // namespace

void add_bridge_commands(CLI::App& app) {
  auto options = std::make_shared<BridgeOptions>();
  auto* command = app.add_subcommand("bridge", "Call one method of the desktop bridge and print its JSON result");
  command->add_flag("--list", options->list, "Print the method names");
  command->add_option("method", options->method, "The method's name");
  command->add_option("arguments", options->arguments, "The arguments as JSON (a list or an object); - reads them from standard input");
  command->allow_extras();
  command->callback([options, command] { exit_code() = run_bridge(*options, command->remaining()); });
}

}  // namespace zorvik::cli
