// The client side of the Model Context Protocol: one session with one server,
// kept open until closed, over the server program's standard streams (stdio)
// or over Streamable HTTP. The session answers the server's pings, refuses
// its other requests with "method not found", drops its notifications and
// matches replies to requests by id.
//
// Thread-safety: every member may be called from any thread; requests go to
// a stdio server one at a time, to an HTTP server side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

// A failure of an MCP server or of the connection to it: the program not
// found or not starting, the server ending or refusing, a protocol error, a
// time-out. An operating-system kind of error, so tools report it as a failed
// result.
class McpError : public OsError {
 public:
  explicit McpError(const std::string& message, ErrorKind kind = ErrorKind::Other) : OsError(message, kind) {}
};

// An HTTP server no longer knows the session (it answered 404): nothing was
// done, and a fresh session may repeat the request.
class McpSessionGoneError : public McpError {
 public:
  explicit McpSessionGoneError(const std::string& message) : McpError(message, ErrorKind::Unavailable) {}
};

// The protocol revision this client speaks, and the ones it accepts from a
// server (MCP_STDIO_ONLY_VERSION only over stdio).
inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view MCP_STDIO_ONLY_VERSION = "2024-11-05";
inline constexpr std::string_view MCP_ACCEPTED_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                             "2024-11-05"};
// The longest message line (an HTTP reply's body, one event of its stream)
// taken from a server; a longer one ends the session or fails the request.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = 16 * 1024 * 1024;
// The most of a tool list taken from a server, across its pages (the tools'
// JSON text); a longer list fails the listing.
inline constexpr std::size_t MCP_MAX_TOOL_LIST_BYTES = 16 * 1024 * 1024;
// How much of a server's error output is kept (its last bytes).
inline constexpr std::size_t MCP_STDERR_TAIL_BYTES = 4096;
// How long a server has to end after its input closes before it is killed.
inline constexpr std::chrono::milliseconds MCP_END_GRACE{500};

// How often a cut event stream is resumed without receiving anything new
// before the request fails.
inline constexpr int MCP_HTTP_RESUME_ATTEMPTS = 5;
// The wait before resuming a cut stream when the server named none with
// "retry", and the longest wait taken from it.
inline constexpr std::chrono::milliseconds MCP_HTTP_RETRY_DEFAULT{1000};
inline constexpr std::chrono::milliseconds MCP_HTTP_RETRY_LONGEST{30000};

using McpDeadline = std::optional<std::chrono::steady_clock::time_point>;

namespace detail {
class McpTransport;
}

// What the handshake told about the server.
struct McpServerInfo {
  std::string program;  // the resolved program's path, or the address without credentials or query
  std::string protocol_version;
  std::string name;
  std::string version;
};

// The program of a stdio entry, looked up on PATH and then the usual
// user-install folders. Throws McpError (kind NotFound) naming every folder
// searched.
std::string resolve_mcp_program(const std::string& command);

// The changes to the environment a server program starts with, which is
// otherwise ours without the secret variables (os::is_secret_variable, the
// rule of every process starter): the program's folder leading PATH, then the
// entry's own `env`.
std::map<std::string, std::optional<std::string>> mcp_child_environment(const McpServerConfig& server,
                                                                        const std::string& program);

// An HTTP entry's address as messages and listings show it: scheme, host,
// port and path, without a user, password, query or fragment (they may carry
// keys). The text itself when it does not parse as an address.
std::string mcp_shown_address(std::string_view address);

class McpSession {
 public:
  // Starts the entry's program and performs the handshake, waiting at most
  // until `deadline`. Throws McpError, CancelledError.
  static std::unique_ptr<McpSession> open_stdio(const McpServerConfig& server, McpDeadline deadline = std::nullopt,
                                                std::stop_token stop = {});

  // Performs the handshake with the entry's `url` (http or https) over
  // Streamable HTTP: a POST for every message, replies as JSON or as an
  // event stream (resumed after a cut), the session id and the agreed
  // revision echoed in headers. Proxies of the environment are not used and
  // redirects are followed only within the same origin. Throws McpError,
  // CancelledError.
  static std::unique_ptr<McpSession> open_http(const McpServerConfig& server, McpDeadline deadline = std::nullopt,
                                               std::stop_token stop = {});

  // open_http for an "http" entry, open_stdio for any other.
  static std::unique_ptr<McpSession> open(const McpServerConfig& server, McpDeadline deadline = std::nullopt,
                                          std::stop_token stop = {});

  // Ends the server (see close).
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Every tool of the server, across pages: the `tools` entries as sent.
  // Throws McpError for a list over MCP_MAX_TOOL_LIST_BYTES or 1,000 pages.
  Json list_tools(McpDeadline deadline = std::nullopt, std::stop_token stop = {});

  // The result object of tools/call. A time-out or a cancel tells the server
  // and throws McpError (kind TimedOut) or CancelledError.
  Json call_tool(std::string_view name, const Json& arguments, McpDeadline deadline = std::nullopt,
                 std::stop_token stop = {});

  // Sends one request and returns its result. Throws McpError for an error
  // reply, a broken session or the deadline.
  Json request(std::string_view method, const Json& params, McpDeadline deadline = std::nullopt,
               std::stop_token stop = {});

  // False once the server has ended, the session broke or an HTTP server
  // forgot it (404).
  bool alive() const;
  const McpServerInfo& info() const;
  // The last error output of the server.
  std::string stderr_tail() const;

  // Closes the server's input, kills its process group after a short grace;
  // over HTTP, ends the session with a DELETE. Idempotent.
  void close();

  struct State;

 private:
  explicit McpSession(std::shared_ptr<State> state);
  static std::unique_ptr<McpSession> start(const McpServerConfig& server,
                                           std::unique_ptr<detail::McpTransport> transport, std::string endpoint,
                                           McpDeadline deadline, std::stop_token stop);
  std::shared_ptr<State> state_;
};

}  // namespace zorvik
