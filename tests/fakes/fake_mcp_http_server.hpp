// An MCP server over Streamable HTTP on loopback, at POST/GET/DELETE /mcp.
// It hands out a session id with the initialize reply and refuses later
// requests without it (400) or with one it does not know (404), checks the
// MCP-Protocol-Version header against the agreed revision (400), answers
// notifications and responses with 202, and logs every request.
//
// Tools: "echo" ({text}) and "slow" ({ms}: answers after that long, or when
// the server stops). Replies are JSON bodies or event streams (`sse`); an
// event stream may first carry a ping and a sampling request of the server's
// (`server_requests_first`, not in the handshake: the server waits for the answers, which the log
// keeps) and a log notification. The tool "cut" streams one event with an id
// and a retry of 20 ms, then cuts the connection; a GET with that id as
// Last-Event-ID brings the result. "cut_without_id" cuts before any id.
//
// Scripted answers (`script`) replace the next POSTs of a request, one each.
//
// With `revisions` "stateless" or "both" it also serves the stateless
// revision: a request whose `_meta` names it needs no session, and is refused
// with 400 and -32020 when its MCP-Protocol-Version, Mcp-Method or Mcp-Name
// header disagrees with the body (Mcp-Name may be in "=?base64?...?=" form),
// with 400 and -32022 when it names another revision. "stateless" alone
// refuses initialize the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::testing {

struct FakeMcpRequest {
  std::string method;  // HTTP method
  std::string path;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::optional<std::string> last_event_id;
  std::optional<std::string> mcp_method;  // the Mcp-Method header
  std::optional<std::string> mcp_name;    // the Mcp-Name header as sent
  std::map<std::string, std::string> parameter_headers;  // "Mcp-Param-" headers by the rest of their name
  std::string accept;
  Json body;  // the JSON-RPC message posted; null for GET and DELETE
  int status = 0;  // what the server answered (the first status line)
};

// A whole scripted answer: status, content type, body; `cut` ends the
// connection after the body without finishing it.
struct FakeMcpAnswer {
  FakeMcpAnswer(int status, std::string content_type, std::string body, bool cut = false,
                std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), content_type(std::move(content_type)), body(std::move(body)), cut(cut),
        headers(std::move(headers)) {}

  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool cut = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeMcpHttpServer {
 public:
  // Binds a free port on `address` (a loopback address) and serves.
  explicit FakeMcpHttpServer(const std::string& address = "127.0.0.1");
  ~FakeMcpHttpServer();
  FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
  FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

  std::string url(const std::string& path = "/mcp") const { return loopback_.url() + path; }

  // Behaviour, set before the client starts.
  std::string protocol_version = "2025-11-25";  // the revision initialize answers with
  std::string revisions = "handshake";          // "handshake", "stateless" or "both"
  std::string stateless_version = "2026-07-28";
  long long ttl_ms = 0;                         // the tool list's cache hint
  // Also list "where", whose "region" and "deep.n" arguments are mirrored
  // into Mcp-Param-Region and Mcp-Param-N (checked on its calls), and two
  // tools whose "x-mcp-header" annotations break the rules.
  bool header_tools = false;
  bool sse = false;
  bool server_requests_first = false;
  int delete_status = 200;
  // How a GET that resumes a cut stream is answered: with the held result,
  // 405, or a stream that ends again with nothing new.
  enum class Resume { Deliver, Refuse, Empty } resume = Resume::Deliver;

  // Replaces the answer to the next POST of this JSON-RPC method.
  void script(const std::string& method, FakeMcpAnswer answer);
  // Forgets every session, as a server that restarted does.
  void forget_sessions();

  std::vector<FakeMcpRequest> log() const;
  // The logged POSTs whose message has this JSON-RPC method; "" for the
  // messages without one (our responses to the server's requests).
  std::vector<FakeMcpRequest> posts(const std::string& method) const;
  int sessions_started() const;

 private:
  void handle_post(const httplib::Request& request, httplib::Response& response);
  void handle_get(const httplib::Request& request, httplib::Response& response);
  void handle_delete(const httplib::Request& request, httplib::Response& response);
  // 400/404 when the request's session or protocol header is wrong.
  bool refuse_session(const httplib::Request& request, httplib::Response& response, bool initializing);
  Json result_for(const Json& message);
  void reply(const Json& message, const Json& answer, httplib::Response& response);
  void record(const httplib::Request& request, const Json& body, int status);
  bool wait_for_answer(const std::string& id);
  // Serves a request that names a stateless revision; false when this
  // server knows only the handshake (the request is then taken as one).
  bool handle_stateless(const httplib::Request& request, const Json& body, httplib::Response& response);

  LoopbackServer loopback_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<FakeMcpAnswer>> scripts_;
  std::vector<std::string> sessions_;
  int sessions_started_ = 0;
  int server_request_count_ = 0;
  std::map<std::string, Json> answers_;  // the client's answers by our request id
  std::map<std::string, Json> held_results_;  // by event id, for a resumed stream
  std::vector<FakeMcpRequest> log_;
  bool stopping_ = false;
};

}  // namespace zorvik::testing
