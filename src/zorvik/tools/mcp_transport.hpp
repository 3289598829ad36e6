// Inside the MCP client: what its two transports (a child's standard streams,
// Streamable HTTP) offer the session, which keeps the protocol's own rules
// (ids, the handshake, error replies, cancelling) in one place.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/mcp_client.hpp"

namespace zorvik::detail {

// An HTTP server answered a request with an error status and no JSON-RPC
// error in the body.
class McpHttpStatusError : public McpError {
 public:
  McpHttpStatusError(const std::string& message, int status, ErrorKind kind)
      : McpError(message, kind), status(status) {}
  const int status;
};

// The `_meta` key that carries a stateless request's revision; a message
// with it is sent the stateless way (no session, its own headers).
inline constexpr std::string_view MCP_META_PROTOCOL_VERSION = "io.modelcontextprotocol/protocolVersion";

using McpParameterHeaders = std::vector<std::pair<std::string, std::string>>;

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends the request and waits for the reply carrying `id` (or an error
  // reply whose id is null), answering the server's own requests meanwhile.
  // Neither sending nor waiting outlasts `deadline` or `stop`. Returns
  // nothing when the deadline passed or `stop` fired first (the caller then
  // tells the server); a request the server had not yet taken in by then
  // ends the session. Throws McpError when the connection broke or the
  // server failed the exchange; McpHttpStatusError for an HTTP error status
  // whose body is no JSON-RPC error (a 400, 404 or 405 with one is returned
  // as the reply).
  // `parameter_headers` are tool arguments a stateless request over HTTP
  // mirrors into "Mcp-Param-" headers (name without the prefix, raw value).
  virtual std::optional<Json> round_trip(const Json& message, long long id, McpDeadline deadline,
                                         std::stop_token stop, const McpParameterHeaders& parameter_headers = {}) = 0;
  // Sends a notification; a failure to deliver it is not reported. Under a
  // stateless revision over HTTP nothing is sent: closing a request's stream
  // is what cancels it there.
  virtual void notify(const Json& message) = 0;
  // Discovery or the handshake agreed on this revision. Under a stateless
  // one the server's requests are passed over rather than answered.
  virtual void agree_version(const std::string& version) = 0;
  virtual bool alive() const = 0;
  // The last error output of a server program, when there is one.
  virtual std::string error_tail() const { return {}; }
  // Idempotent; ends whatever waits for a reply, and never waits for a
  // server that stopped reading.
  virtual void close() = 0;
};

// The reply that answers a request of the server's: an empty result for
// "ping", "method not found" for anything else. Nothing for a message that is
// not a request.
std::optional<Json> mcp_answer_to_server_request(const Json& message);

// The transports. Both throw McpError when the entry cannot be used; the
// HTTP one also fills `shown_address` with the address as messages name it.
std::unique_ptr<McpTransport> open_mcp_stdio_transport(const McpServerConfig& server, std::string& program);
std::unique_ptr<McpTransport> open_mcp_http_transport(const McpServerConfig& server, std::string& shown_address);

}  // namespace zorvik::detail
