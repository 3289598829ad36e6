// The MCP bridge: the tools of the MCP servers the user configured, callable
// like built-in tools. Discovery starts every enabled server at once, keeps
// one session per server open and registers each remote tool as
// "mcp_<server>_<tool>". When servers are configured but no tool could be
// discovered, three generic bridge tools take their place.
//
// Servers are reached over stdio or Streamable HTTP ("http" entries). Sessions
// are reused for every call, started again once when the server has died (or
// an HTTP server forgot the session), and closed by close_all or the
// destructor. A server whose risk is "deny" is listed at discovery only (its
// tools registered to be refused, its program not kept running) and refused
// by every handler.
//
// Thread-safety: discovery and registration while the runtime is assembled;
// the handlers and reports from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/core/schemas.hpp"

namespace zorvik {

class McpSession;
class ToolRegistry;

// Discovering one server (start, handshake, tool listing) may take this long;
// a server still silent then is skipped like any failure.
inline constexpr std::chrono::seconds MCP_DISCOVERY_LIMIT{30};
// Remote descriptions longer than this (code points) are cut.
inline constexpr std::size_t MCP_DESCRIPTION_LIMIT = 2000;
// Longest tool name that chat-completion interfaces accept.
inline constexpr std::size_t MCP_TOOL_NAME_LIMIT = 64;

inline constexpr std::string_view MCP_UNKNOWN_SERVER_MESSAGE = "خادم MCP غير مهيأ: ";
inline constexpr std::string_view MCP_STDIO_NEEDS_COMMAND = "خادم stdio يحتاج command";
inline constexpr std::string_view MCP_HTTP_NEEDS_URL = "خادم HTTP يحتاج url";
inline constexpr std::string_view MCP_BRIDGE_CLOSED = "the MCP bridge has been closed";

inline constexpr std::string_view MCP_REGISTRY_STATUS_DESCRIPTION =
    "عرض خوادم MCP المهيأة ونوع الاتصال ومستوى الإذن دون كشف أو تشغيل الأوامر";
inline constexpr std::string_view MCP_LIST_TOOLS_DESCRIPTION =
    "الخطوة الأولى لأي استخدام MCP: عرض أسماء ومخططات أدوات خادم مهيأ. هذه أداة الجسر وليست أداة داخل الخادم";
inline constexpr std::string_view MCP_CALL_TOOL_DESCRIPTION =
    "الخطوة الثانية: استدعاء أداة حقيقية سبق اكتشافها عبر mcp_list_tools. ضع اسمها في tool ومعاملاتها في "
    "arguments. يحتاج موافقة المستخدم دائماً";

// "mcp_" + server + "_" + tool with "-" and every other character outside
// [A-Za-z0-9_] turned into "_"; a result over 64 characters is cut and ends
// in "_" and eight hex digits of the full name's SHA-256.
std::string mcp_public_tool_name(std::string_view server, std::string_view tool);

// The text of a tools/call result: structured content first, when present
// and not empty; then text blocks (only without structured content), images
// as {"image": true, "mimeType", "bytes_base64": length}, other blocks
// described in words; the list as JSON.
std::string mcp_result_content(const Json& result);

// What discovery found about one configured server, for `zorvik mcp list`.
struct McpServerReport {
  std::string name;
  std::string transport;
  std::string endpoint;  // the resolved program or the address; "" when unknown
  std::string state;     // "ok", "failed" or "disabled"
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
  std::size_t tool_count = 0;
  std::string error;
  double seconds = 0;
  Json tools;  // the remote tools taken (array), for `zorvik mcp tools`
  std::vector<std::string> public_names;  // their public names, in the same order
};

class McpBridge {
 public:
  // Keeps every entry for the reports and the enabled ones by name (a later
  // entry of the same name wins, in the place of the first).
  explicit McpBridge(std::vector<McpServerConfig> servers);
  ~McpBridge();
  McpBridge(const McpBridge&) = delete;
  McpBridge& operator=(const McpBridge&) = delete;

  // Starts every enabled server at once, each bounded by `limit`, and
  // registers their tools in settings order. Returns how many were
  // registered; a failing server is skipped (its report says why).
  std::size_t discover_and_register(ToolRegistry& registry,
                                    std::chrono::milliseconds limit = MCP_DISCOVERY_LIMIT,
                                    std::stop_token stop = {});

  // The two halves of discover_and_register: start and list every enabled
  // server (filling the reports), then register what was found.
  void discover(std::chrono::milliseconds limit = MCP_DISCOVERY_LIMIT, std::stop_token stop = {});
  std::size_t register_discovered(ToolRegistry& registry);

  // Registers the bridge tools when at least one server is enabled: the
  // status always, the listing and the call when a server is not "deny"
  // (their `server` choices leave "deny" servers out).
  void register_tools(ToolRegistry& registry);

  // The handlers of the bridge tools. A "deny" server is refused with the
  // registry's deny message before anything is started. call_tool answers a
  // `tool` of "list_tools" or "mcp_list_tools" with the server's list.
  ToolResult registry_status(const Json& arguments) const;
  ToolResult list_tools(const Json& arguments, std::stop_token stop = {});
  ToolResult call_tool(const Json& arguments, std::stop_token stop = {});

  // Calls the remote tool of that name as it is (the handler of a discovered
  // tool). A call with the entry's `timeout_seconds` takes no longer in all,
  // starting the server again included.
  ToolResult call_remote_tool(const std::string& server, const std::string& tool, const Json& arguments,
                              std::stop_token stop = {});

  // One report per configured entry, in settings order (after discovery).
  std::vector<McpServerReport> reports() const;

  // Ends every open session; no server is started afterwards (a call then
  // fails with MCP_BRIDGE_CLOSED).
  void close_all();

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // The enabled entry of that name, ready to be reached. Throws
  // ValidationError (unknown, incomplete) or PolicyError ("deny").
  const McpServerConfig& server_named(const std::string& name) const;
  // The kept session, or a fresh one started within the discovery limit and
  // `deadline`, whichever comes first.
  std::shared_ptr<McpSession> session(const McpServerConfig& server, Deadline deadline, std::stop_token stop);
  // Runs the operation on the kept session; once more on a fresh session
  // when an HTTP server no longer knows the kept one.
  Json with_session(const McpServerConfig& server, Deadline deadline, std::stop_token stop,
                    const std::function<Json(McpSession&)>& operation);
  Deadline call_deadline(const McpServerConfig& server) const;
  // Records a started session, or ends it when the bridge closed meanwhile.
  void keep(const std::string& server, const std::shared_ptr<McpSession>& session);

  const std::vector<McpServerConfig> configured_;
  std::vector<McpServerConfig> enabled_;  // by name, settings order
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<McpSession>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>, std::less<>> opening_;
  std::vector<McpServerReport> reports_;
  bool closed_ = false;
};

}  // namespace zorvik
