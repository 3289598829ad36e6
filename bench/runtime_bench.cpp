// Times create_runtime: with no MCP server configured, and with two scripted
// MCP servers (started at once, so the assembly should cost the slower one's
// discovery, not the sum). Each run assembles a runtime in a fresh home and
// shuts it down outside the timed part.
//
//   runtime_bench [--runs N]
//
// Prints the median, the fastest and the slowest run next to the goal; a
// benchmark never fails.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/home_settings.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/tools/mcp_bridge.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void report(const std::string& name, std::vector<double> runs, const std::string& goal) {
  std::sort(runs.begin(), runs.end());
  std::cout << name << ": median " << runs[runs.size() / 2] << " ms, fastest " << runs.front() << " ms, slowest "
            << runs.back() << " ms over " << runs.size() << " runs (goal: " << goal << ")\n";
}

struct Assembly {
  double total_ms = 0;
  double slowest_discovery_ms = 0;
};

Assembly assemble(const std::vector<McpServerConfig>& servers) {
  testing::TempHome home;
  Settings settings = testing::home_settings(home, testing::dead_loopback_url());
  settings.mcp_servers = servers;
  RuntimeOptions options;
  options.settings = settings;
  const auto start = Clock::now();
  const auto runtime = create_runtime(std::move(options));
  Assembly assembly;
  assembly.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (const auto& server : runtime->mcp().reports()) {
    assembly.slowest_discovery_ms = std::max(assembly.slowest_discovery_ms, server.seconds * 1000.0);
  }
  runtime->shutdown();
  return assembly;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));

  std::vector<double> bare;
  for (int i = 0; i < runs; ++i) bare.push_back(assemble({}).total_ms);
  report("create_runtime without MCP servers", bare, "median under 50 ms");

  std::vector<McpServerConfig> servers(2);
  servers[0].name = "first";
  servers[1].name = "second";
  for (auto& server : servers) server.command = MCP_FIXTURE_SERVER;
  std::vector<double> with_servers, over_slowest;
  for (int i = 0; i < std::max(3, runs / 3); ++i) {
    const Assembly assembly = assemble(servers);
    with_servers.push_back(assembly.total_ms);
    over_slowest.push_back(assembly.total_ms - assembly.slowest_discovery_ms);
  }
  report("create_runtime with two MCP servers", with_servers, "the slower discovery plus 50 ms");
  report("  of which beyond the slower server's discovery", over_slowest, "median under 50 ms");
  std::cout << "median total with servers minus median without: " << median(with_servers) - median(bare) << " ms\n";
  return 0;
}
