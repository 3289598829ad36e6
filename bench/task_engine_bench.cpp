// What a durable task costs on top of the agent's turn, how fast a stop
// reaches the stored state, and how long start-up recovery takes.
//
// Turns: the real agent, store, policy and registry against the fake Ollama
// server, each turn one tool batch (one safe call) and a text answer; the
// same turn is timed through ask() alone and as a task (create + run, with
// every event stored in its own transaction), interleaved, and the medians
// compared. Goal: the task adds at most 5 ms.
// Stop: a task streams a long reply; after the first streamed piece it is
// paused from another thread, and the time until "paused" is stored is
// measured. Goal: 100 ms.
// Recovery: initialize() over 10,000 tasks, none or 100 of them left
// "running" by a dead process. Goal: 50 ms.
//
//   build-bench/bench/task_engine_bench [turns]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/task_turn.hpp"
#include "zorvik/background/task_engine.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;
namespace reply = testing::ollama;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Home {
  Home() {
    char pattern[] = "/tmp/zorvik-task-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Home() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

struct Bench {
  explicit Bench(const std::filesystem::path& home) {
    settings.project_root = home;
    settings.memory.database = home / "data" / "zorvik.db";
    settings.memory.audit_log = home / "logs" / "audit.jsonl";
    settings.models.ollama_url = server.url();
    settings.models.mode = "local";
    store = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
    policy = std::make_unique<PolicyEngine>(settings.policy);
    registry = std::make_unique<ToolRegistry>(settings, *policy, *store);
    registry->register_tool(ToolSpec("read_text_file", "Read a text file", Json::object()),
                            [](const Json&, std::stop_token) { return ToolResult(true, "the notes"); });
    agent = std::make_unique<ZorvikAgent>(settings, *store, *registry, ApprovalCallback{}, &bus);
    agent->set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
    engine = std::make_unique<TaskEngine>(agent_task_ask(*agent), bus, *store, settings.tasks);
    engine->initialize();
  }

  void enqueue_one_batch_turn() {
    server.enqueue("/api/chat", reply::stream({}, {reply::tool_call("read_text_file", {{"path", "notes.txt"}})}));
    server.enqueue("/api/chat", reply::stream({"done ", "reading"}, {}, 10, 2));
  }

  testing::FakeModelServer server;
  Settings settings;
  EventBus bus;
  std::unique_ptr<MemoryStore> store;
  std::unique_ptr<PolicyEngine> policy;
  std::unique_ptr<ToolRegistry> registry;
  std::unique_ptr<ZorvikAgent> agent;
  std::unique_ptr<TaskEngine> engine;
};

const char* const PROMPT = "read the file notes.txt";

TaskRequest local_task(const char* prompt) {
  TaskRequest request;
  request.prompt = prompt;
  request.mode = "local";
  return request;
}

void bench_turns(int turns) {
  Home home;
  Bench bench(home.path);
  std::vector<double> direct;
  std::vector<double> tasks;
  for (int i = 0; i < turns; ++i) {
    bench.enqueue_one_batch_turn();
    TurnRequest request;
    request.prompt = PROMPT;
    request.mode = "local";
    auto started = Clock::now();
    bench.agent->ask(request);
    direct.push_back(milliseconds(Clock::now() - started));

    bench.enqueue_one_batch_turn();
    started = Clock::now();
    const TaskRecord created = bench.engine->create(local_task(PROMPT));
    const TaskRecord done = bench.engine->run(created.id);
    tasks.push_back(milliseconds(Clock::now() - started));
    if (done.state != TaskState::Completed || done.tool_calls_used != 1) {
      std::fprintf(stderr, "task ended %s\n", std::string(task_state_name(done.state)).c_str());
      bench::report_skipped("task: one-batch turn run as a task (median)",
                            "the task ended " + std::string(task_state_name(done.state)));
      return;
    }
  }
  std::printf("one-batch turn (%d each): ask %.2f ms, as a task %.2f ms median: the task adds %.2f ms (goal 5)\n",
              turns, median(direct), median(tasks), median(tasks) - median(direct));
  bench::over_at_most("task: one-batch turn run as a task (median)", median(tasks), "ms",
                      {"the same turn through ask", median(direct)}, 5);
}

void bench_stop(int runs) {
  Home home;
  Bench bench(home.path);
  std::atomic<bool> streaming = false;
  bench.bus.subscribe([&](const AgentEvent& event) {
    if (event.type == EventType::AnswerDelta) streaming = true;
  });
  std::vector<double> latencies;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> pieces(400, "word ");
    testing::ScriptedReply slow = reply::stream(pieces);
    slow.delay_between = std::chrono::milliseconds(50);
    bench.server.enqueue("/api/chat", slow);
    streaming = false;
    const TaskRecord created = bench.engine->create(local_task("tell a long story"));
    auto outcome = bench.engine->start(created.id);
    while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto asked = Clock::now();
    bench.engine->pause(created.id);
    while (bench.engine->store().get(created.id).state != TaskState::Paused) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    latencies.push_back(milliseconds(Clock::now() - asked));
    try {
      outcome.get();
    } catch (const TaskStoppedError&) {
    }
  }
  std::printf("stop during a streamed reply (%d runs): median %.1f ms, max %.1f ms until stored (goal 100)\n", runs,
              median(latencies), *std::max_element(latencies.begin(), latencies.end()));
  bench::at_most("task: pause stored during a stream (slowest of " + std::to_string(runs) + ")",
                 *std::max_element(latencies.begin(), latencies.end()), "ms", 100);
}

void bench_recovery(int abandoned) {
  Home home;
  Bench bench(home.path);
  {
    auto database = Database::open(bench.settings.memory.database);
    Transaction transaction(database);
    const std::string now = time::now_iso();
    const auto locks = bench.settings.memory.database.parent_path() / "task-locks";
    for (int i = 0; i < 10000; ++i) {
      const char* state = i < abandoned ? "running" : (i % 3 ? "completed" : "paused");
      const std::string id = ids::uuid4();
      // A run that died left its lock file behind (unlocked).
      if (i < abandoned) std::ofstream(locks / (id + ".lock")).put('\n');
      database
          .prepare(
              "INSERT INTO tasks(id, prompt, mode, state, created_at, updated_at, timeout_seconds, max_tool_calls) "
              "VALUES (?, 'a task', 'auto', ?, ?, ?, 3600, 80)")
          .bind_all(id, state, now, now)
          .run();
    }
    transaction.commit();
  }
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const auto started = Clock::now();
    const auto recovered = bench.engine->initialize();
    times.push_back(milliseconds(Clock::now() - started));
    if (run == 0 && recovered != abandoned) std::fprintf(stderr, "recovered %lld\n", static_cast<long long>(recovered));
  }
  std::printf("initialize over 10,000 tasks, %d left running: first %.2f ms, then median %.2f ms (goal 50)\n",
              abandoned, times[0], median({times.begin() + 1, times.end()}));
  // Only the first run finds the abandoned tasks; without any, the median of
  // the later runs is the steadier figure.
  if (abandoned > 0) {
    bench::at_most("task: initialize, 10k tasks, " + std::to_string(abandoned) + " abandoned (first run)", times[0],
                   "ms", 50);
  } else {
    bench::at_most("task: initialize, 10k tasks, none abandoned (median)", median({times.begin() + 1, times.end()}),
                   "ms", 50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  bench_turns(turns);
  bench_stop(20);
  bench_recovery(0);
  bench_recovery(100);
  return 0;
}
