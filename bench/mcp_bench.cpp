// What the bridge adds to an MCP call, and the first call with start-up.
//
// Kept session: `mcp_everything_echo` through ToolRegistry::execute over the
// session kept since discovery, against a bare McpSession::call_tool on a
// session of its own to the same program, interleaved; medians compared
// (goal: at most 1.2x and under 1 ms). First call: discovery (start,
// handshake, listing) plus one call through the registry, against opening a
// bare session and calling (goal: at most 1.1x).
//
//   build-bench/bench/mcp_bench [calls]   (needs npm ci in tests/peers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_report.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/mcp_client.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::filesystem::path program =
      std::filesystem::path(PEERS_DIR) / "node_modules/.bin/mcp-server-everything";
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "missing %s (npm ci in tests/peers)\n", program.c_str());
    bench::report_skipped("mcp: call over the kept session (median)", "no MCP test server (npm ci in tests/peers)");
    bench::report_skipped("mcp: first call with start-up (median)", "no MCP test server (npm ci in tests/peers)");
    return 0;
  }
  testing::TempHome home;
  Settings settings;
  settings.project_root = home.path();
  PolicyEngine policy(settings.policy);
  auto store = MemoryStore::open({.database = home.path() / "data" / "zorvik.db",
                                  .audit_log = home.path() / "logs" / "audit.jsonl"});
  McpServerConfig server;
  server.name = "everything";
  server.command = program.string();
  server.args = {"stdio"};
  server.risk = "safe";
  const Json arguments = {{"message", "مرحبا"}};

  std::vector<double> first_bridge, first_bare;
  for (int round = 0; round < 5; ++round) {
    {
      ToolRegistry registry(settings, policy, *store);
      const auto start = Clock::now();
      McpBridge bridge({server});
      bridge.discover_and_register(registry);
      registry.execute("mcp_everything_echo", arguments);
      first_bridge.push_back(millis_since(start));
    }
    {
      const auto start = Clock::now();
      auto session = McpSession::open_stdio(server);
      session->list_tools();
      session->call_tool("echo", arguments);
      first_bare.push_back(millis_since(start));
    }
  }

  ToolRegistry registry(settings, policy, *store);
  McpBridge bridge({server});
  bridge.discover_and_register(registry);
  auto bare = McpSession::open_stdio(server);
  std::vector<double> kept_bridge, kept_bare;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    registry.execute("mcp_everything_echo", arguments);
    kept_bridge.push_back(millis_since(start));
    start = Clock::now();
    bare->call_tool("echo", arguments);
    kept_bare.push_back(millis_since(start));
  }
  std::printf("kept session: bridge %.3f ms, bare %.3f ms median (%.2fx), %d calls\n", median(kept_bridge),
              median(kept_bare), median(kept_bridge) / median(kept_bare), calls);
  std::printf("first call with start: bridge %.1f ms, bare %.1f ms median (%.2fx)\n", median(first_bridge),
              median(first_bare), median(first_bridge) / median(first_bare));
  const double kept = median(kept_bridge);
  bench::report({"mcp: call over the kept session (median)", kept, "ms", {"bare session", median(kept_bare)},
                 "≤ 1.2× peer and ≤ 1 ms", kept <= 1.2 * median(kept_bare) && kept <= 1.0});
  bench::ratio_at_most("mcp: first call with start-up (median)", median(first_bridge), "ms",
                       {"bare session", median(first_bare)}, 1.1);
  return 0;
}
