// Times the agent's health report in three settings: Ollama, llama.cpp and
// vLLM fakes all answering; nothing listening; and the same with Ollama's
// port accepting but never answering (bounded by that provider's own probe
// time-out, not a sum over providers).
//
//   health_bench [--runs N]
//
// Prints the median, the fastest and the slowest run next to the goal; a
// benchmark never fails.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()); }

struct Spread {
  double median;
  double slowest;
};

Spread report(const std::string& name, std::vector<double> runs, const std::string& goal) {
  std::sort(runs.begin(), runs.end());
  std::cout << name << ": median " << runs[runs.size() / 2] << " ms, fastest " << runs.front() << " ms, slowest "
            << runs.back() << " ms over " << runs.size() << " runs (goal: " << goal << ")\n";
  return {runs[runs.size() / 2], runs.back()};
}

// Ollama's own probe time-out, which bounds the report when it never answers.
constexpr double OLLAMA_PROBE_MS = 3000;

std::vector<double> time_health(const Settings& base, int runs, const std::function<void(Settings&)>& point) {
  testing::TempHome home;
  Settings settings = base;
  settings.project_root = home.path();
  settings.memory.database = home.path() / "data" / "zorvik.db";
  settings.memory.audit_log = home.path() / "logs" / "audit.jsonl";
  point(settings);
  const auto store = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  PolicyEngine policy(settings.policy);
  ToolRegistry registry(settings, policy, *store);
  const ZorvikAgent agent(settings, *store, registry);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const Json report = agent.health();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
  Settings base;
  base.models.llama_cpp_model = "local.gguf";
  base.models.vllm_model = "Qwen/Qwen3-8B";

  testing::FakeModelServer ollama, llama_cpp, vllm;
  const Spread answering = report("three servers answering", time_health(base, runs, [&](Settings& s) {
           s.models.ollama_url = ollama.url();
           s.models.llama_cpp_url = llama_cpp.url() + "/v1";
           s.models.vllm_url = vllm.url() + "/v1";
         }), "median under 10 ms");
  const Spread nothing = report("nothing listening", time_health(base, runs, [](Settings& s) {
           s.models.ollama_url = dead_url();
           s.models.llama_cpp_url = dead_url() + "/v1";
           s.models.vllm_url = dead_url() + "/v1";
         }), "median under 5 ms");
  testing::SilentServer silent;
  const Spread silent_ollama = report("Ollama never answering", time_health(base, std::min(runs, 3), [&](Settings& s) {
           s.models.ollama_url = silent.url();
           s.models.llama_cpp_url = llama_cpp.url() + "/v1";
           s.models.vllm_url = vllm.url() + "/v1";
         }), "about Ollama's 3 s probe time-out, not a sum");
  std::cout << std::flush;
  bench::at_most("health: three servers answering (median)", answering.median, "ms", 10);
  bench::at_most("health: nothing listening (median)", nothing.median, "ms", 5);
  bench::over_at_most("health: Ollama never answering (slowest)", silent_ollama.slowest, "ms",
                      {"Ollama's probe time-out", OLLAMA_PROBE_MS}, 500);
  return 0;
}
