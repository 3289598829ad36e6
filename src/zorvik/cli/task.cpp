// `zorvik task ...`: durable background tasks from the terminal. Every
// subcommand first recovers tasks that a process left running when it died.
//
//   start [--wait] PROMPT   creates a task and prints its id; with --wait it
//                           runs here (approvals on the terminal, Ctrl-C or
//                           SIGTERM pause it) and prints the final record;
//                           without, a detached zorvik process runs it and
//                           its pid is the second line.
//   resume [--wait] ID, pause ID, cancel ID, list, show [--events] ID.
//   approvals ID            the approval a task waits for, as JSON.
//   approve ID, refuse ID   answer it, from any process.
//
// A task with no terminal to ask (a detached one, or standard input not a
// terminal) stores each approval it needs and waits for `approve` or
// `refuse` in "waiting_approval", its time limit running meanwhile.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/platform/detached_process.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::cli {
namespace {

struct StartOptions {
  std::string mode = "auto";
  bool research = false;
  std::optional<double> timeout;
  std::optional<long long> max_tool_calls;
  std::vector<std::string> after;
  bool wait = false;
  std::string prompt;
};

struct TaskOptions {
  std::string task_id;
  bool wait = false;
  bool events = false;
  long long after = 0;
  long long limit = 20;
  bool json = false;
};

// The parts a task subcommand needs. The agent and its tools are built only
// for the subcommands that run a task.
class TaskSession {
 public:
  explicit TaskSession(bool with_agent) {
    if (with_agent) {
      // The whole runtime: its engine runs turns of its agent.
      RuntimeOptions options;
      options.approval = [this](const std::string& tool, const Json& arguments) { return approve(tool, arguments); };
      options.event_handler = [this](const AgentEvent& event) {
        if (event.type == EventType::AnswerDelta) {
          std::cerr << json::string_or(event.payload, "delta") << std::flush;
          return;
        }
        // The turn's steps as short lines.
        const auto page = page_event(event, [this](const std::string& key, const Json& params) {
          return translate(key, runtime_ ? normalize_locale(runtime_->settings().identity.language) : "ar", params);
        });
        if (!page) return;
        if (const auto line = step_line(*page)) std::cerr << *line << "\n" << std::flush;
      };
      runtime_ = create_runtime(std::move(options));
      engine_ = &runtime_->tasks();
      return;
    }
    // Listing and stopping need only the store and an engine that runs no
    // turn (its start-up still recovers abandoned tasks).
    const Settings settings = load_settings();
    memory_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
    own_engine_ = std::make_unique<TaskEngine>(
        [](const TaskTurn&, std::stop_token) -> TaskTurnAnswer { throw TaskError("this command does not run tasks"); },
        bus_, *memory_, settings.tasks);
    own_engine_->initialize();
    engine_ = own_engine_.get();
  }

  TaskEngine& engine() { return *engine_; }

 private:
  // Asks on the terminal, giving up when the task is paused, cancelled or
  // out of time meanwhile; without a terminal, waits for an answer through
  // the store.
  bool approve(const std::string& tool, const Json& arguments) {
    static std::mutex terminal;
    std::lock_guard lock(terminal);
    const auto task_id = current_task_id();
    if (!console::input_is_terminal()) {
      if (!task_id) return false;
      std::cerr << "\n[" << tool << " needs approval; waiting for `zorvik task approve " << *task_id
                << "` or `zorvik task refuse " << *task_id << "`]\n"
                << std::flush;
      return engine_->await_approval(*task_id, tool, arguments);
    }
    std::cerr << "\n" << tool << " asks to run:\n";
    const std::string preview = runtime_ ? preview_text(runtime_->tools().approval_preview(tool, arguments)) : "";
    if (preview.empty()) {
      std::cerr << "  " << json::dump(ToolRegistry::activity_arguments(arguments)) << "\n";
    } else {
      std::cerr << preview;
    }
    std::cerr << "Allow? [y/N] " << std::flush;
    const auto answer = console::read_line(engine_->stop_token(task_id));
    if (!answer) return false;
    const std::string folded = text::to_lower(text::trim(*answer));
    return folded == "y" || folded == "yes" || folded == "نعم";
  }

  std::shared_ptr<ZorvikRuntime> runtime_;
  std::unique_ptr<MemoryStore> memory_;
  EventBus bus_;
  std::unique_ptr<TaskEngine> own_engine_;
  TaskEngine* engine_ = nullptr;
};

void print_record(const TaskRecord& record) { std::cout << json::dump_indented(record.to_json()) << "\n"; }

// Waits for a run here; an interrupt or termination request pauses the task
// (its turn stops at once: the model's connection closes, tools end) and the
// exit status is 130 (143 for a termination request).
int wait_for(TaskEngine& engine, const std::string& task_id, const std::function<TaskRecord()>& run) {
  std::atomic<int> interrupted{0};
  console::InterruptWatcher interrupts([&engine, &interrupted, task_id](console::Interrupt request) {
    interrupted = console::interrupt_exit_code(request);
    engine.pause(task_id);
  });
  try {
    const TaskRecord record = run();
    std::cerr << "\n";
    print_record(record);
    if (interrupted) return interrupted.load();
    return record.state == TaskState::Completed ? 0 : 1;
  } catch (const TaskStoppedError& stopped) {
    std::cerr << "\n";
    print_record(engine.store().get(task_id));
    return interrupted ? interrupted.load() : 1;
  }
}

// Starts `zorvik task run ...` detached and prints its pid.
void run_detached(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{os::executable_path().string(), "task", "run"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::cout << process::start_daemon(command) << std::endl;
}

std::optional<std::string> check_start_options(const StartOptions& options) {
  if (options.timeout) {
    const double seconds = *options.timeout;
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > MAX_TASK_TIMEOUT_SECONDS) {
      return "--timeout must be a number of seconds above 0 and at most " +
             std::to_string(static_cast<long long>(MAX_TASK_TIMEOUT_SECONDS));
    }
  }
  if (options.max_tool_calls && *options.max_tool_calls < 1) return "--max-tool-calls must be at least 1";
  if (text::trim(options.prompt).empty()) return std::string(EMPTY_PROMPT_ERROR);
  return std::nullopt;
}

int start_task(const StartOptions& options) {
  if (auto problem = check_start_options(options)) {
    std::cerr << *problem << "\n";
    return 2;
  }
  TaskSession session(options.wait);
  TaskRequest request;
  request.prompt = options.prompt;
  request.mode = options.mode;
  request.research_mode = options.research;
  request.timeout_seconds = options.timeout;
  request.max_tool_calls = options.max_tool_calls;
  request.dependencies = options.after;
  const TaskRecord record = session.engine().create(request);
  std::cout << record.id << std::endl;
  if (!options.wait) {
    run_detached({"--new", record.id});
    return 0;
  }
  return wait_for(session.engine(), record.id,
                  [&] { return session.engine().run(record.id, RunStart::PlannedOnly); });
}

int resume_task(const TaskOptions& options) {
  TaskSession session(options.wait);
  // The run re-checks under the task's lock; a stop before it withdraws
  // the request.
  session.engine().request_resume(options.task_id);
  if (!options.wait) {
    run_detached({options.task_id});
    return 0;
  }
  return wait_for(session.engine(), options.task_id,
                  [&] { return session.engine().run(options.task_id, RunStart::ResumeRequested); });
}

// The detached worker's entry: runs the task (a new one, or one whose
// resume was asked); its outcome is in the store.
int run_task(const TaskOptions& options, bool only_new) {
  TaskSession session(true);
  console::InterruptWatcher interrupts([&session, &options](console::Interrupt) { session.engine().pause(options.task_id); });
  const TaskRecord record =
      session.engine().run(options.task_id, only_new ? RunStart::PlannedOnly : RunStart::ResumeRequested);
  return record.state == TaskState::Completed ? 0 : 1;
}

int stop_task(const TaskOptions& options, TaskState mode) {
  TaskSession session(false);
  auto& engine = session.engine();
  print_record(mode == TaskState::Paused ? engine.pause(options.task_id) : engine.cancel(options.task_id));
  return 0;
}

int list_tasks(const TaskOptions& options) {
  TaskSession session(false);
  const auto records = session.engine().store().list(std::max(1LL, options.limit));
  if (options.json) {
    Json all = Json::array();
    for (const auto& record : records) all.push_back(record.to_json());
    std::cout << json::dump_indented(all) << "\n";
    return 0;
  }
  for (const auto& record : records) {
    std::cout << record.id << "  " << task_state_name(record.state) << "  " << record.updated_at << "  "
              << "attempt " << record.attempt << "  tools " << record.tool_calls_used << "/" << record.max_tool_calls
              << "  " << text::collapse_whitespace(text::cut(record.prompt, 60)) << "\n";
  }
  return 0;
}

int show_task(const TaskOptions& options) {
  TaskSession session(false);
  auto& store = session.engine().store();
  if (!options.events) {
    print_record(store.get(options.task_id));
    return 0;
  }
  store.get(options.task_id);
  long long after = std::max(0LL, options.after);
  for (;;) {
    const auto events = store.events(options.task_id, after, 500);
    for (const auto& event : events) std::cout << json::dump(event.to_json()) << "\n";
    if (events.size() < 500) return 0;
    after = events.back().sequence;
  }
}

int list_approvals(const TaskOptions& options) {
  TaskSession session(false);
  Json pending = Json::array();
  for (const auto& approval : session.engine().approvals(options.task_id)) pending.push_back(approval.to_json());
  std::cout << json::dump_indented(pending) << "\n";
  return 0;
}

int answer_approval(const TaskOptions& options, bool approved) {
  TaskSession session(false);
  std::cout << json::dump_indented(session.engine().answer_approval(options.task_id, approved).to_json()) << "\n";
  return 0;
}

// Runs a subcommand, turning its failure into a message and exit code 1.
int guarded(const std::function<int()>& command) {
  try {
    return command();
  } catch (const TaskNotFoundError& error) {
    std::cerr << "No such task: " << error.what() << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  return 1;
}

CLI::App* add_id(CLI::App* command, TaskOptions& options) {
  command->add_option("id", options.task_id, "The task's id")->required();
  return command;
}

}  // namespace

void add_task_commands(CLI::App& app) {
  auto* task = app.add_subcommand(
      "task", "Durable background tasks: start, resume, pause, cancel, list, show, approvals, approve, refuse");
  task->require_subcommand(1);

  auto start = std::make_shared<StartOptions>();
  auto* start_command = task->add_subcommand("start", "Create a task and run it (in the background unless --wait)");
  start_command->add_option("--mode", start->mode, "auto, local, deep-local or cloud")
      ->check(CLI::IsMember({"auto", "local", "deep-local", "cloud"}));
  start_command->add_flag("--research", start->research, "Research mode");
  start_command->add_option("--timeout", start->timeout, "Time limit of one attempt, in seconds");
  start_command->add_option("--max-tool-calls", start->max_tool_calls, "Tool-call budget of the whole task");
  start_command->add_option("--after", start->after, "A task that must be completed first (repeatable)");
  start_command->add_flag("--wait", start->wait, "Run here and print the final record");
  start_command->add_option("prompt", start->prompt, "The request")->required();
  start_command->callback([start] { exit_code() = guarded([&] { return start_task(*start); }); });

  auto options = std::make_shared<TaskOptions>();
  auto* resume = add_id(task->add_subcommand("resume", "Resume a paused, failed or never started task"), *options);
  resume->add_flag("--wait", options->wait, "Run here and print the final record");
  resume->callback([options] { exit_code() = guarded([&] { return resume_task(*options); }); });

  add_id(task->add_subcommand("pause", "Pause a task (also one another process runs)"), *options)
      ->callback([options] { exit_code() = guarded([&] { return stop_task(*options, TaskState::Paused); }); });
  add_id(task->add_subcommand("cancel", "Cancel a task for good"), *options)
      ->callback([options] { exit_code() = guarded([&] { return stop_task(*options, TaskState::Cancelled); }); });

  add_id(task->add_subcommand("approvals", "The approval a task waits for, as JSON"), *options)
      ->callback([options] { exit_code() = guarded([&] { return list_approvals(*options); }); });
  add_id(task->add_subcommand("approve", "Approve the tool call a task waits for"), *options)
      ->callback([options] { exit_code() = guarded([&] { return answer_approval(*options, true); }); });
  add_id(task->add_subcommand("refuse", "Refuse the tool call a task waits for"), *options)
      ->callback([options] { exit_code() = guarded([&] { return answer_approval(*options, false); }); });

  auto* list = task->add_subcommand("list", "The most recently updated tasks");
  list->add_option("--limit", options->limit, "How many (default 20)");
  list->add_flag("--json", options->json, "Print the records as JSON");
  list->callback([options] { exit_code() = guarded([&] { return list_tasks(*options); }); });

  auto* show = add_id(task->add_subcommand("show", "One task's record, or its events"), *options);
  auto* events_flag = show->add_flag("--events", options->events, "Print the task's events, one JSON line each");
  show->add_option("--after", options->after, "Only events after this sequence number")->needs(events_flag);
  show->callback([options] { exit_code() = guarded([&] { return show_task(*options); }); });

  // The detached worker that `start` and `resume` leave running.
  auto only_new = std::make_shared<bool>(false);
  auto* run = add_id(task->add_subcommand("run", ""), *options);
  run->add_flag("--new", *only_new, "Only a task never started");
  run->callback([options, only_new] { exit_code() = guarded([&] { return run_task(*options, *only_new); }); });
  run->group("");
}

}  // namespace zorvik::cli
