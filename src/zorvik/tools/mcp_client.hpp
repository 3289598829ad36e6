// The client side of the Model Context Protocol: one session with one server,
// kept open until closed, over the server program's standard streams (stdio)
// or over Streamable HTTP. The session speaks whichever of two revisions the
// server does: the stateless one (every request carries the revision and our
// capabilities, no handshake, no session id), asked for first with
// server/discover, or the one with the initialize handshake and a kept
// session. Under the handshake revision it answers the server's pings and
// refuses its other requests with "method not found"; under either it drops
// the server's notifications and matches replies to requests by id.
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

// The stateless revisions this client speaks, newest first: no handshake,
// the revision and our capabilities in every request's `_meta`.
inline constexpr std::string_view MCP_STATELESS_PROTOCOL_VERSION = "2026-07-28";
inline constexpr std::string_view MCP_STATELESS_VERSIONS[] = {"2026-07-28"};
// The handshake revision this client asks for, and the ones it accepts from
// a server (MCP_STDIO_ONLY_VERSION only over stdio), newest first.
inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view MCP_STDIO_ONLY_VERSION = "2024-11-05";
inline constexpr std::string_view MCP_ACCEPTED_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                             "2024-11-05"};
// Error codes of the stateless revision: the HTTP headers disagree with the
// body; a capability the client did not declare is needed; the revision
// asked for is not served (its data names the `supported` ones).
inline constexpr long long MCP_HEADER_MISMATCH = -32020;
inline constexpr long long MCP_MISSING_CLIENT_CAPABILITY = -32021;
inline constexpr long long MCP_UNSUPPORTED_PROTOCOL_VERSION = -32022;
// How long a stdio server has to answer server/discover before it is taken
// for one that only knows the handshake (such servers may stay silent).
inline constexpr std::chrono::milliseconds MCP_DISCOVER_PROBE_WAIT{5000};
// How often a request answered with "input_required" and only a request
// state is sent again before it fails.
inline constexpr int MCP_INPUT_ROUNDS = 8;
// The longest time a tool list is taken as fresh, whatever the server's
// `ttlMs` says (only to keep the clock arithmetic sane).
inline constexpr std::chrono::hours MCP_LIST_TTL_LONGEST{24 * 366};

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

// What discovery or the handshake told about the server.
struct McpServerInfo {
  std::string program;  // the resolved program's path, or the address without credentials or query
  std::string protocol_version;  // the revision agreed on
  bool stateless = false;        // whether that revision is a stateless one
  std::string name;
  std::string version;
};

// Whether `version` is one of MCP_STATELESS_VERSIONS.
bool mcp_is_stateless_version(std::string_view version);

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

// A request the server answered with "input_required" and input requests of
// kinds this client does not offer (it declares no capabilities): the
// request is not completed. The message names each request's kind.
class McpInputRequiredError : public McpError {
 public:
  explicit McpInputRequiredError(const std::string& message) : McpError(message) {}
};

class McpSession {
 public:
  // Starts the entry's program and agrees on a revision, waiting at most
  // until `deadline`: server/discover first, the initialize handshake when
  // the server does not know it (an error other than the stateless
  // revision's own, silence for MCP_DISCOVER_PROBE_WAIT, or over HTTP a 400,
  // 404 or 405 without such an error). Throws McpError, CancelledError.
  static std::unique_ptr<McpSession> open_stdio(const McpServerConfig& server, McpDeadline deadline = std::nullopt,
                                                std::stop_token stop = {});

  // Agrees on a revision with the entry's `url` (http or https) over
  // Streamable HTTP, as open_stdio: a POST for every message, replies as
  // JSON or as an event stream. Under the stateless revision every request
  // names its revision, method and tool in headers; under the handshake
  // revision the session id and the revision are echoed in headers and a
  // cut stream is resumed. Proxies of the environment are not used and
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
  // Under the stateless revision the list is kept while every page's
  // `ttlMs` lasts and asked again afterwards. Throws McpError for a list over
  // MCP_MAX_TOOL_LIST_BYTES or 1,000 pages.
  Json list_tools(McpDeadline deadline = std::nullopt, std::stop_token stop = {});

  // The result object of tools/call. A kept tool list that does not name the
  // tool is asked for again first. A time-out or a cancel tells the server
  // and throws McpError (kind TimedOut) or CancelledError.
  Json call_tool(std::string_view name, const Json& arguments, McpDeadline deadline = std::nullopt,
                 std::stop_token stop = {});

  // Sends one request and returns its final result. Under the stateless
  // revision a refusal of the revision (MCP_UNSUPPORTED_PROTOCOL_VERSION)
  // that names another one both speak switches to it and sends the request
  // once more; an "input_required" result that carries only a request state
  // is answered by sending the request again with it. Throws
  // McpInputRequiredError for input requests, McpError for an error reply,
  // a result that is not final, a broken session or the deadline.
  Json request(std::string_view method, const Json& params, McpDeadline deadline = std::nullopt,
               std::stop_token stop = {});

  // False once the server has ended, the session broke or an HTTP server
  // forgot it (404).
  bool alive() const;
  McpServerInfo info() const;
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
