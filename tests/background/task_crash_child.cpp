// The process the crash tests kill: it runs one task with the real agent
// (approving every call, as a user would) and kills itself with SIGKILL at
// a chosen point, or it creates tasks in a loop until it is killed.
//
//   task_crash_child run TASK_ID [after-approval-mark|after-apply|after-answer]
//   task_crash_child create-loop
//
// ZORVIK_HOME names the home whose settings point at the test's fake model
// server.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/task_turn.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/persistence/memory_store.hpp"

namespace {

using namespace zorvik;

[[noreturn]] void die() {
  std::raise(SIGKILL);
  std::abort();
}

int run_task(const std::string& task_id, const std::string& point) {
  const Settings settings = load_settings();
  auto memory = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  auto toolbox = Toolbox::open(settings, *memory);
  EventBus bus;
  ZorvikAgent agent(settings, *memory, toolbox->registry(), [](const std::string&, const Json&) { return true; },
                    &bus);
  agent.set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
  TaskEngine engine(
      [&point, ask = agent_task_ask(agent)](const TaskTurn& turn, std::stop_token stop) {
        TaskTurnAnswer answer = ask(turn, stop);
        if (point == "after-answer") die();
        return answer;
      },
      bus, *memory, settings.tasks);
  // Subscribed after the engine: runs once the engine has stored the event.
  bus.subscribe([&point](const AgentEvent& event) {
    if (point == "after-approval-mark" && event.type == EventType::ApprovalResolved) die();
    if (point == "after-apply" && event.type == EventType::ToolCompleted &&
        json::string_or(event.payload, "tool") == "apply_file_change") {
      die();
    }
  });
  engine.initialize();
  return engine.run(task_id).state == TaskState::Completed ? 0 : 1;
}

// Tasks that each depend on the two before them, until killed.
int create_loop() {
  const Settings settings = load_settings();
  auto memory = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  EventBus bus;
  TaskEngine engine([](const TaskTurn&, std::stop_token) -> TaskTurnAnswer { throw Error("not here"); }, bus,
                    *memory, settings.tasks);
  TaskRequest root;
  root.prompt = "root";
  std::string before_last = engine.create(root).id;
  std::string last = engine.create(root).id;
  for (;;) {
    TaskRequest request;
    request.prompt = "depends on two";
    request.dependencies = {before_last, last};
    before_last = last;
    last = engine.create(request).id;
    std::cout << last << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc > 2) return run_task(argv[2], argc > 3 ? argv[3] : "");
    if (mode == "create-loop") return create_loop();
    std::cerr << "usage: task_crash_child run TASK_ID [POINT] | create-loop\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
