// A small MCP client over Streamable HTTP for the conformance checker's
// client scenarios: it is run with the scenario's server address as its last
// argument and the scenario's name in MCP_CONFORMANCE_SCENARIO, does the
// handshake, lists the tools, calls the one the scenario offers and closes.
#include <chrono>
#include <iostream>

#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/tools/mcp_client.hpp"

int main(int argc, char** argv) {
  using namespace zorvik;
  if (argc < 2) {
    std::cerr << "usage: mcp_http_client URL\n";
    return 2;
  }
  const std::string scenario = os::get_env("MCP_CONFORMANCE_SCENARIO").value_or("");
  McpServerConfig server;
  server.name = "conformance";
  server.transport = "http";
  server.url = argv[argc - 1];
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto session = McpSession::open_http(server, deadline);
    std::cout << "initialized: " << session->info().name << " " << session->info().protocol_version << "\n";
    const Json tools = session->list_tools(deadline);
    std::cout << "tools: " << tools.size() << "\n";
    Json result;
    if (scenario == "tools_call") result = session->call_tool("add_numbers", {{"a", 5}, {"b", 3}}, deadline);
    if (scenario == "sse-retry") result = session->call_tool("test_reconnection", Json::object(), deadline);
    if (!result.is_null()) std::cout << "result: " << json::dump(result) << "\n";
    session->close();
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
