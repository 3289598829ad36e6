// What the bridge adds to an MCP call, and the first call with start-up.
//
// Kept session: `mcp_everything_echo` through ToolRegistry::execute over the
// session kept since discovery, against a bare McpSession::call_tool on a
// session of its own to the same program, interleaved; medians compared
// (goal: at most 1.2x and under 1 ms). First call: discovery (start,
// handshake, listing) plus one call through the registry, against opening a
// bare session and calling (goal: at most 1.1x).
//
// The two revisions, against the scripted fixture server (the same program
// serving either): a call over a stateless 2026-07-28 session against the
// same call over a kept 2025-11-25 session, interleaved (goal: at most
// 1.1x); and the first call to a fresh server, start plus discovery plus the
// call, against start plus the initialize handshake plus the call exactly as
// the client did before it asked server/discover first (goal: at most 1.1x).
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
#include "zorvik/tools/mcp_transport.hpp"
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

McpServerConfig fixture(std::vector<std::string> args) {
  McpServerConfig server;
  server.name = "fixture";
  server.command = MCP_FIXTURE_SERVER;
  server.args = std::move(args);
  server.risk = "safe";
  return server;
}

// Start, the initialize handshake and one call, message by message, as the
// client spoke to a server before it asked server/discover first.
void handshake_then_call(const McpServerConfig& server, const Json& arguments) {
  std::string program;
  auto transport = detail::open_mcp_stdio_transport(server, program);
  const Json initialize = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", std::string(MCP_PROTOCOL_VERSION)},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "zorvik"}, {"version", "1.0"}}}}}};
  transport->round_trip(initialize, 1, std::nullopt, {});
  transport->agree_version(std::string(MCP_PROTOCOL_VERSION));
  transport->notify({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const Json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "echo"}, {"arguments", arguments}}}};
  transport->round_trip(call, 2, std::nullopt, {});
  transport->close();
}

void compare_revisions(int calls) {
  const Json arguments = {{"text", "مرحبا"}};
  const McpServerConfig stateless = fixture({"--revisions=stateless"});
  const McpServerConfig handshake = fixture({});

  std::vector<double> first_stateless, first_handshake;
  for (int round = 0; round < 20; ++round) {
    auto start = Clock::now();
    {
      auto session = McpSession::open_stdio(stateless);
      session->call_tool("echo", arguments);
    }
    first_stateless.push_back(millis_since(start));
    start = Clock::now();
    handshake_then_call(handshake, arguments);
    first_handshake.push_back(millis_since(start));
  }

  auto modern = McpSession::open_stdio(stateless);
  auto kept = McpSession::open_stdio(handshake);
  std::vector<double> call_stateless, call_kept;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    modern->call_tool("echo", arguments);
    call_stateless.push_back(millis_since(start));
    start = Clock::now();
    kept->call_tool("echo", arguments);
    call_kept.push_back(millis_since(start));
  }
  std::printf("call: 2026-07-28 %.3f ms, 2025-11-25 kept session %.3f ms median (%.2fx), %d calls\n",
              median(call_stateless), median(call_kept), median(call_stateless) / median(call_kept), calls);
  std::printf("first call: start + discovery %.2f ms, start + handshake %.2f ms median (%.2fx)\n",
              median(first_stateless), median(first_handshake), median(first_stateless) / median(first_handshake));
  bench::ratio_at_most("mcp: call over 2026-07-28 stdio (median)", median(call_stateless), "ms",
                       {"2025-11-25 kept session", median(call_kept)}, 1.1);
  bench::ratio_at_most("mcp: first call with start and discovery (median)", median(first_stateless), "ms",
                       {"start and 2025-11-25 handshake", median(first_handshake)}, 1.1);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  compare_revisions(calls);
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
