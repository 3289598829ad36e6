// `zorvik setup`: the first-run setup's status as JSON; `zorvik setup install
// [--include-optional]` installs what is missing, with each progress report
// as one JSON line on standard error and the result on standard output.
// Ctrl-C cancels a running installation (exit status 130).
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

#include "zorvik/cli/cli.hpp"
#include "zorvik/installation/setup_manager.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {
namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// Turns Ctrl-C into a stop request while it lives; the handler only sets a
// flag, a watcher thread does the rest.
class InterruptToStop {
 public:
  InterruptToStop() {
    interrupted = 0;
    previous_ = std::signal(SIGINT, on_interrupt);
    watcher_ = std::jthread([this](std::stop_token done) {
      while (!done.stop_requested()) {
        if (interrupted != 0) {
          source_.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~InterruptToStop() {
    watcher_.request_stop();
    watcher_.join();
    std::signal(SIGINT, previous_);
  }
  InterruptToStop(const InterruptToStop&) = delete;
  InterruptToStop& operator=(const InterruptToStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  void (*previous_)(int) = nullptr;
  std::jthread watcher_;
};

int print_status() {
  try {
    std::cout << json::dump_indented(SetupManager().inspect(), 2) << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

int install(bool include_optional) {
  try {
    SetupManager manager;
    InterruptToStop interrupt;
    const Json result = manager.auto_install(
        include_optional, [](const Json& report) { std::cerr << json::dump(report) << "\n" << std::flush; },
        interrupt.token());
    std::cout << json::dump_indented(result, 2) << "\n";
    return result.value("ok", false) ? 0 : 1;
  } catch (const SetupCancelled& error) {
    std::cerr << error.what() << "\n";
    return 130;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_setup_commands(CLI::App& app) {
  auto* setup = app.add_subcommand("setup", "Print the first-run setup status as JSON; `setup install` installs");
  setup->require_subcommand(0, 1);
  auto* install_command = setup->add_subcommand("install", "Install the missing components (Windows, winget)");
  static bool include_optional = false;
  install_command->add_flag("--include-optional", include_optional, "Install optional components too");
  install_command->callback([] { exit_code() = install(include_optional); });
  setup->callback([install_command] {
    if (!install_command->parsed()) exit_code() = print_status();
  });
}

}  // namespace zorvik::cli
