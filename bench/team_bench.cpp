// Agent teams against the fake model server: how close a run comes to the
// ideal schedule, and the scheduler's own time per round.
//
// Each step is a real agent turn (store, registry, policy, routing) against
// a fake Ollama server whose answers wait a scripted delay. Plans:
//   - the default plan at 300 ms per answer, max_parallel 4 (ideal: three
//     batches, speed-up 5/3, wall 0.9 s);
//   - eight independent steps at 500 ms with max_parallel 8 (ideal 8.0, wall
//     0.5 s) and 1 (ideal 1.0, wall 4 s);
//   - a chain of 100 steps answered at once.
// The scheduler's time is the run's wall time minus the time some step's
// executor was busy, divided by the rounds (groups of overlapping steps).
// Goals: speed-up at least 95 % of the ideal, wall time within 50 ms per
// batch of the ideal, at most 5 ms of scheduler time per round.
//
//   build-bench/bench/team_bench
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/team_step.hpp"
#include "zorvik/background/team_orchestrator.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;

struct Interval {
  double start;
  double end;
};

struct Scenario {
  const char* name;
  TeamPlan plan;
  int delay_ms;
  long long max_parallel;
  double ideal_speedup;
  double ideal_wall;
  int batches;  // of the ideal schedule; none for the chain answered at once
};

TeamPlan independent_steps(int count) {
  std::vector<TeamStepSpec> steps;
  for (int i = 0; i < count; ++i) {
    TeamStepFields fields;
    fields.id = "s" + std::to_string(i);
    fields.role = "researcher";
    fields.prompt = "اجمع الأدلة رقم " + std::to_string(i);
    steps.emplace_back(fields);
  }
  return TeamPlan("ثماني خطوات مستقلة", std::move(steps));
}

TeamPlan chain(int count) {
  std::vector<TeamStepSpec> steps;
  for (int i = 0; i < count; ++i) {
    TeamStepFields fields;
    fields.id = "c" + std::to_string(i);
    fields.role = "executor";
    fields.prompt = "الخطوة " + std::to_string(i);
    if (i > 0) fields.dependencies = {"c" + std::to_string(i - 1)};
    steps.emplace_back(fields);
  }
  return TeamPlan("سلسلة من مئة خطوة", std::move(steps));
}

// Groups of overlapping executor intervals: their count and busy time.
std::pair<int, double> busy_rounds(std::vector<Interval> intervals) {
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  int rounds = 0;
  double busy = 0;
  for (std::size_t i = 0; i < intervals.size();) {
    double start = intervals[i].start;
    double end = intervals[i].end;
    for (++i; i < intervals.size() && intervals[i].start < end; ++i) end = std::max(end, intervals[i].end);
    ++rounds;
    busy += end - start;
  }
  return {rounds, busy};
}

}  // namespace

int main() {
  testing::TempHome home;
  testing::FakeModelServer server;
  Settings settings;
  settings.project_root = home.path();
  settings.memory.database = home.path() / "data" / "zorvik.db";
  settings.memory.audit_log = home.path() / "logs" / "audit.jsonl";
  settings.models.ollama_url = server.url();
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/v1";
  settings.models.llama_cpp_url = dead;
  settings.models.vllm_url = dead;
  auto store = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  PolicyEngine policy(settings.policy);
  ToolRegistry registry(settings, policy, *store);
  ZorvikAgent agent(settings, *store, registry);
  agent.set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
  const StepExecutor execute = team_step_executor(agent);
  // A short answer, so that only the scripted delay (not the echo of ever
  // longer prompts) shapes a step's time.
  server.respond_with("/api/chat", [](const Json&) { return testing::ollama::stream({"تم."}); });

  std::vector<Scenario> scenarios;
  scenarios.push_back(
      {"default plan, 300 ms, max_parallel 4", default_plan("لخّص المشروع"), 300, 4, 5.0 / 3.0, 0.9, 3});
  scenarios.push_back({"8 independent, 500 ms, max_parallel 8", independent_steps(8), 500, 8, 8.0, 0.5, 1});
  scenarios.push_back({"8 independent, 500 ms, max_parallel 1", independent_steps(8), 500, 1, 1.0, 4.0, 8});
  scenarios.push_back({"100-step chain, no delay", chain(100), 0, 4, 1.0, 0.0, 0});
  std::vector<bench::Figure> figures;

  std::printf("%-40s %8s %8s %8s %8s %7s %10s\n", "plan", "wall s", "ideal s", "speedup", "ideal", "rounds",
              "sched ms/round");
  for (const auto& scenario : scenarios) {
    std::mutex mutex;
    std::vector<Interval> intervals;
    TeamSettings team_settings;
    team_settings.max_parallel = scenario.max_parallel;
    TeamOrchestrator teams(settings.memory.database, team_settings,
                           [&](const TeamStepSpec& step, const std::string& role, const DependencyResults& results,
                               std::stop_token stop) {
                             const double start = time::monotonic_seconds();
                             std::string answer = execute(step, role, results, stop);
                             std::lock_guard lock(mutex);
                             intervals.push_back({start, time::monotonic_seconds()});
                             return answer;
                           });
    server.set_answer_delay(std::chrono::milliseconds(scenario.delay_ms));
    const std::string id = teams.create(scenario.plan);
    const Json run = teams.run(id);
    const double wall = run["wall_seconds"].get<double>();
    const auto [rounds, busy] = busy_rounds(intervals);
    std::printf("%-40s %8.3f %8.3f %8.3f %8.3f %7d %10.2f   %s\n", scenario.name, wall, scenario.ideal_wall,
                run["parallel_speedup"].get<double>(), scenario.ideal_speedup, rounds,
                rounds > 0 ? (wall - busy) * 1000.0 / rounds : 0.0, run["state"].get<std::string>().c_str());

    const std::string name = std::string("team: ") + scenario.name;
    if (run["state"].get<std::string>() != "completed") {
      bench::report_skipped(name, "the run ended " + run["state"].get<std::string>());
      continue;
    }
    if (scenario.batches > 0) {
      const double speedup = run["parallel_speedup"].get<double>();
      figures.push_back({name + ": speed-up", speedup, "", {"ideal", scenario.ideal_speedup}, "≥ 0.95× peer",
                         speedup >= 0.95 * scenario.ideal_speedup});
      const double ideal = scenario.ideal_wall * 1000.0;
      const double margin = 50.0 * scenario.batches;
      figures.push_back({name + ": wall", wall * 1000.0, "ms", {"ideal", ideal},
                         "≤ peer + " + bench::plain(margin, "ms"), wall * 1000.0 <= ideal + margin});
    }
    const double scheduler = rounds > 0 ? (wall - busy) * 1000.0 / rounds : 0.0;
    figures.push_back({name + ": scheduler per round", scheduler, "ms", bench::Peer{"", std::nullopt}, "≤ 5 ms",
                       scheduler <= 5.0});
  }
  for (const auto& figure : figures) bench::report(figure);
  return 0;
}
