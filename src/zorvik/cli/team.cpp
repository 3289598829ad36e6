// `zorvik team plan|run|show`: agent teams on the terminal.
//
//   team plan OBJECTIVE [--write PATH]...   the default plan, nothing stored
//   team run  (OBJECTIVE [--write PATH]... | --plan FILE | --id RUN_ID)
//             runs a plan; standard error gets {"run_id": ...} first, then
//             each team event as a JSON line as it is written; standard
//             output gets the final run map. Exit 0 only for "completed".
//             Ctrl-C asks for cancellation (effective at the next round); a
//             second Ctrl-C ends the program.
//   team show RUN_ID [--events [--after N]]
//
// A --write path is taken relative to the current folder, as a command
// line's paths are; the write_files of a plan file, relative to the
// application home (the root every step's writes are resolved against).
// Each step may write only its own write_files.
//
// Results are JSON on standard output; errors go to standard error with
// exit code 1.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/agent/team_step.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::cli {
namespace {

constexpr double EVENT_POLL_SECONDS = 0.1;

struct TeamOptions {
  std::string objective;
  std::vector<std::string> write_files;
  std::string plan_file;
  std::string run_id;
  bool events = false;
  long long after = 0;
};

// The step whose turn runs on this thread, for naming it in approvals.
thread_local std::string current_step;

std::atomic<bool> interrupted{false};

void on_interrupt(int) {
  interrupted = true;
  // A second Ctrl-C ends the program the usual way.
  std::signal(SIGINT, SIG_DFL);
}

// Approvals of all steps come through here one at a time; without a
// terminal they are refused.
bool ask_on_terminal(const std::string& tool, const Json& arguments) {
  static std::mutex terminal;
  std::lock_guard lock(terminal);
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << "[step " << current_step << ": " << tool << " needs approval; refused: standard input is not a "
              << "terminal]\n";
    return false;
  }
  std::cerr << "Step " << current_step << ": allow " << tool << " "
            << json::dump(ToolRegistry::activity_arguments(arguments)) << "? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = text::to_lower(text::trim(answer));
  return answer == "y" || answer == "yes" || answer == "نعم";
}

std::filesystem::path database_path(const Settings& settings) {
  return MemoryStoreOptions::from_settings(settings).database;
}

int fail(const std::exception& error) {
  std::cerr << describe_error(error) << "\n";
  return 1;
}

std::vector<std::string> absolute_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> absolute;
  for (const auto& path : paths) absolute.push_back(std::filesystem::absolute(path).lexically_normal().string());
  return absolute;
}

int run_plan(const TeamOptions& options) {
  try {
    const TeamPlan plan = default_plan(options.objective, absolute_paths(options.write_files));
    std::cout << json::dump_indented(plan.to_json()) << "\n";
    return 0;
  } catch (const std::exception& error) {
    return fail(error);
  }
}

TeamPlan plan_to_run(const TeamOptions& options) {
  if (!options.plan_file.empty()) return TeamPlan::from_json(json::parse(fs::read_file(options.plan_file)));
  return default_plan(options.objective, absolute_paths(options.write_files));
}

// Prints the run's events written after `after` as JSON lines; returns the
// last sequence printed.
long long print_events(const TeamStore& store, const std::string& run_id, long long after) {
  for (Json page = store.events(run_id, after); !page.empty(); page = store.events(run_id, after)) {
    for (const auto& event : page) {
      std::cerr << json::dump(event) << "\n";
      after = event["sequence"].get<long long>();
    }
  }
  std::cerr << std::flush;
  return after;
}

int run_team(const TeamOptions& options) {
  const int given = !options.objective.empty() + !options.plan_file.empty() + !options.run_id.empty();
  if (given != 1) {
    std::cerr << "give exactly one of OBJECTIVE, --plan FILE or --id RUN_ID\n";
    return 1;
  }
  // Installed first, so that a Ctrl-C while the run is being set up cancels
  // it too instead of ending the program midway.
  interrupted = false;
  std::signal(SIGINT, on_interrupt);
  try {
    const Settings settings = load_settings();
    // The plan is read before anything is opened, so bad input stores nothing.
    std::optional<TeamPlan> plan;
    if (options.run_id.empty()) plan = plan_to_run(options);
    RuntimeOptions runtime_options;
    runtime_options.settings = settings;
    runtime_options.approval = ask_on_terminal;
    const auto runtime = create_runtime(std::move(runtime_options));
    // The runtime's agent, under an orchestrator of our own that notes the
    // step whose approvals the terminal asks for.
    const StepExecutor execute = team_step_executor(runtime->agent());
    TeamOrchestrator teams(database_path(settings), settings.teams,
                           [&execute](const TeamStepSpec& step, const std::string& role,
                                      const DependencyResults& results, std::stop_token stop) {
                             current_step = step.id();
                             return execute(step, role, results, stop);
                           },
                           settings.project_root);
    const std::string run_id = plan ? teams.create(*plan) : options.run_id;
    teams.store().run(run_id);  // an unknown id fails here
    std::cerr << json::dump(Json::object({{"run_id", run_id}})) << "\n" << std::flush;

    std::atomic<bool> finished{false};
    std::optional<Json> final_run;
    std::exception_ptr failure;
    long long after = 0;
    {
      std::jthread worker = start_thread([&] {
        try {
          final_run = teams.run(run_id);
        } catch (...) {
          failure = std::current_exception();
        }
        finished = true;
      });
      bool cancel_sent = false;
      while (!finished) {
        after = print_events(teams.store(), run_id, after);
        if (interrupted && !cancel_sent) {
          cancel_sent = true;
          std::cerr << "[cancelling: the steps now running finish first]\n" << std::flush;
          teams.cancel(run_id);
        }
        time::sleep_for(EVENT_POLL_SECONDS);
      }
    }
    std::signal(SIGINT, SIG_DFL);
    print_events(teams.store(), run_id, after);
    if (failure) std::rethrow_exception(failure);
    std::cout << json::dump_indented(*final_run) << "\n";
    return (*final_run)["state"] == "completed" ? 0 : 1;
  } catch (const std::exception& error) {
    std::signal(SIGINT, SIG_DFL);
    return fail(error);
  }
}

int show_team(const TeamOptions& options) {
  try {
    const Settings settings = load_settings();
    MemoryStore::open(MemoryStoreOptions::from_settings(settings));
    const TeamStore store(database_path(settings));
    const Json shown = options.events ? store.events(options.run_id, options.after) : store.run(options.run_id);
    if (options.events) store.run(options.run_id);  // an unknown id fails rather than listing nothing
    std::cout << json::dump_indented(shown) << "\n";
    return 0;
  } catch (const std::exception& error) {
    return fail(error);
  }
}

}  // namespace

void add_team_commands(CLI::App& app) {
  auto* team = app.add_subcommand("team", "Agent teams: role-specialised steps run as a dependency graph");
  team->require_subcommand(1);

  auto plan_options = std::make_shared<TeamOptions>();
  auto* plan = team->add_subcommand("plan", "Print the default five-step plan for an objective (nothing stored)");
  plan->add_option("objective", plan_options->objective, "The objective")->required();
  plan->add_option("--write", plan_options->write_files, "A file the executor step may write (repeatable)");
  plan->callback([plan_options] { exit_code() = run_plan(*plan_options); });

  auto run_options = std::make_shared<TeamOptions>();
  auto* run = team->add_subcommand("run", "Run the default plan for an objective, a plan file, or a stored run");
  run->add_option("objective", run_options->objective, "The objective (default plan)");
  run->add_option("--write", run_options->write_files, "A file the executor step may write (repeatable)");
  run->add_option("--plan", run_options->plan_file, "A plan file: {\"objective\", \"steps\": [...]}");
  run->add_option("--id", run_options->run_id, "Continue a stored run");
  run->callback([run_options] { exit_code() = run_team(*run_options); });

  auto show_options = std::make_shared<TeamOptions>();
  auto* show = team->add_subcommand("show", "Print a run, or its events");
  show->add_option("run_id", show_options->run_id, "The run id")->required();
  auto* events = show->add_flag("--events", show_options->events, "Print the run's events instead");
  show->add_option("--after", show_options->after, "Only events after this sequence number")->needs(events);
  show->callback([show_options] { exit_code() = show_team(*show_options); });
}

}  // namespace zorvik::cli
