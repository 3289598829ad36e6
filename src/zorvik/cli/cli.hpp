// The command line front end: `zorvik SUBCOMMAND ...`. Each area of the
// program adds its subcommands through one function here, defined in its own
// cli_<area>.cpp, so the areas stay apart.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik::console {
class InterruptWatcher;
}

namespace CLI {
class App;
}

namespace zorvik::cli {

// Exit code of a subcommand, set by its callback and returned by main.
int& exit_code();

// For a command that starts children (commands, MCP servers, a model
// server): while it lives, an interrupt (Ctrl-C) or termination request is
// the command's stop. The stop given with on_request() runs (it shuts the
// runtime down, which ends the children's process groups), then the program
// exits at once with 130 or 143. A request that comes before a stop is given
// (while the runtime is being built) is kept and served as soon as one is.
class StopOnInterrupt {
 public:
  StopOnInterrupt();
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  // What happens after the stop has run: the program exits at once, or,
  // for a command whose own thread ends cleanly once stopped (a turn that
  // keeps what it showed), the call returns; a second request then exits.
  enum class AfterStop { Exit, Return };

  // What to run on a request; it must stay valid while this object lives.
  void on_request(std::function<void()> stop, AfterStop after = AfterStop::Exit);

  // 130 or 143 once a request was served, for a command that returns.
  std::optional<int> served_status() const;

 private:
  void serve(int exit_status);

  std::mutex mutex_;
  mutable std::mutex status_mutex_;
  std::function<void()> stop_;          // guarded by mutex_
  AfterStop after_ = AfterStop::Exit;   // guarded by mutex_
  std::optional<int> pending_status_;   // guarded by mutex_
  std::optional<int> served_status_;    // guarded by status_mutex_
  std::unique_ptr<console::InterruptWatcher> watcher_;
};

void add_config_commands(CLI::App& app);
void add_chat_commands(CLI::App& app);
void add_ask_commands(CLI::App& app);
void add_hardware_commands(CLI::App& app);
void add_models_commands(CLI::App& app);
void add_policy_commands(CLI::App& app);
void add_setup_commands(CLI::App& app);
void add_task_commands(CLI::App& app);
void add_web_commands(CLI::App& app);
void add_research_commands(CLI::App& app);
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
