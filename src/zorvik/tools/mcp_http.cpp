// The Streamable HTTP transport of the MCP client: every message is a POST to
// the one endpoint; a request's answer comes back as a JSON body or as an
// event stream that may carry the server's own requests and notifications
// before the reply. A stream cut before the reply is resumed with a GET
// carrying Last-Event-ID.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zorvik/platform/base64.hpp"
#include "zorvik/platform/event_stream.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/linked_stop.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/url.hpp"
#include "zorvik/tools/mcp_transport.hpp"

namespace zorvik::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int MAX_REDIRECTS = 5;
// One answer as a whole; its events are bounded one by one (MCP_MAX_LINE_BYTES).
constexpr std::size_t MAX_RESPONSE_BYTES = 4 * MCP_MAX_LINE_BYTES;
// Notifications, replies to the server's requests and the closing DELETE.
constexpr double SIDE_REQUEST_SECONDS = 5;
// "No limit" for the HTTP client's idle and connection clocks.
constexpr double UNLIMITED_SECONDS = 1e9;
constexpr std::size_t MAX_SESSION_ID_BYTES = 1024;

// Thrown from the body reader once the awaited reply is in, to end the
// transfer: a server need not close the stream after it.
struct ReplyIn {};

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string host_text(const url::Parts& parts) {
  return parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
}

std::string origin_of(const url::Parts& parts) {
  return parts.scheme + "://" + host_text(parts) + ":" + std::to_string(parts.port.value_or(default_port(parts.scheme)));
}

}  // namespace

// The address as messages and reports name it: no user, password or query,
// which may carry keys.
std::string shown_address_of(const url::Parts& parts) {
  std::string shown = parts.scheme + "://" + host_text(parts);
  if (parts.port) shown += ":" + std::to_string(*parts.port);
  return shown + (parts.path.empty() ? "/" : parts.path);
}

namespace {

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  return text::to_lower(text::trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
}

bool is_json_type(std::string_view type) { return type == "application/json" || type.ends_with("+json"); }

// The revision a stateless request names in its `_meta`; "" for a message
// of the handshake revision.
std::string stateless_version_of(const Json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return {};
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return {};
  return json::string_or(*meta, std::string(MCP_META_PROTOCOL_VERSION));
}

// A value for a header that mirrors the body: as it is when it is plain
// printable ASCII, else in the "=?base64?...?=" form (also a value that
// looks like that form already).
std::string mirrored_header_value(std::string_view value) {
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  const bool padded = !value.empty() && (value.front() == ' ' || value.back() == ' ');
  const bool sentinel = value.starts_with("=?base64?") && value.ends_with("?=");
  if (!value.empty() && printable && !padded && !sentinel) return std::string(value);
  return "=?base64?" + text::base64(value) + "?=";
}

// The headers a stateless request carries: its revision, method and the
// name (or address) it acts on.
void add_stateless_headers(http::Request& request, const Json& message, const std::string& version) {
  const std::string method = json::string_or(message, "method");
  request.headers.push_back({"MCP-Protocol-Version", version});
  request.headers.push_back({"Mcp-Method", method});
  const Json params = message.value("params", Json::object());
  if (method == "tools/call" || method == "prompts/get") {
    request.headers.push_back({"Mcp-Name", mirrored_header_value(json::string_or(params, "name"))});
  } else if (method == "resources/read") {
    request.headers.push_back({"Mcp-Name", mirrored_header_value(json::string_or(params, "uri"))});
  }
}

// A JSON-RPC error in the body of an HTTP error answer.
std::optional<Json> error_reply_in(const http::Response& response) {
  std::optional<Json> body = json::try_parse(response.body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto error = body->find("error");
  if (error == body->end() || !error->is_object() || !error->contains("code")) return std::nullopt;
  return body;
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_SESSION_ID_BYTES) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_timeout(http::TransportKind kind) {
  return kind == http::TransportKind::ReadTimeout || kind == http::TransportKind::ConnectTimeout ||
         kind == http::TransportKind::WriteTimeout;
}

bool looks_like_html(std::string_view body, std::string_view type) {
  if (type == "text/html") return true;
  const std::string start = text::to_lower(text::trim(body.substr(0, 200)));
  return start.starts_with("<!doctype html") || start.starts_with("<html");
}

// What the body of a failed answer adds to its message.
std::string error_detail(const http::Response& response) {
  const std::string type = media_type(response.header("Content-Type"));
  if (looks_like_html(response.body, type)) return " (an HTML page)";
  if (std::optional<Json> body = json::try_parse(response.body); body && body->is_object()) {
    const auto error = body->find("error");
    if (error != body->end() && error->is_object()) {
      return ": " + text::cut(text::sanitize_utf8(json::string_or(*error, "message")), 300);
    }
    if (error != body->end() && error->is_string()) {
      return ": " + text::cut(text::sanitize_utf8(error->get<std::string>()), 300);
    }
  }
  const std::string plain = text::trim(text::sanitize_utf8(response.body));
  if (plain.empty()) return {};
  return ": " + text::cut(plain, 200);
}

// What one request is waiting for, and how far its event stream got.
struct Exchange {
  long long id = 0;
  std::string method;
  std::string stateless_version;  // "" under the handshake revision
  std::optional<Json> reply;
  enum class Body { None, Json, Events } body = Body::None;
  std::string json_body;
  std::string last_event_id;
  std::optional<std::chrono::milliseconds> retry;
  std::size_t progress = 0;  // events and ids taken so far
};

class HttpTransport final : public McpTransport {
 public:
  HttpTransport(std::string server_name, std::string endpoint, std::string shown)
      : server_name_(std::move(server_name)), endpoint_(std::move(endpoint)), shown_(std::move(shown)) {}
  ~HttpTransport() override { close(); }

  std::optional<Json> round_trip(const Json& message, long long id, McpDeadline deadline, std::stop_token stop,
                                 const McpParameterHeaders& parameter_headers) override {
    check_alive();
    LinkedStop linked(stop, closing_.get_token());
    Exchange exchange;
    exchange.id = id;
    exchange.method = json::string_or(message, "method");
    exchange.stateless_version = stateless_version_of(message);
    try {
      post_request(message, parameter_headers, exchange, deadline, linked.token());
      resume_until_reply(exchange, deadline, linked.token());
    } catch (const http::TransportError& error) {
      if (error.transport_kind() == http::TransportKind::Cancelled || ran_out(error, deadline)) {
        check_alive();
        return std::nullopt;
      }
      throw McpError(prefix() + error.what() + " (" + shown_ + ")",
                     is_timeout(error.transport_kind()) ? ErrorKind::TimedOut : ErrorKind::Unavailable);
    }
    if (!exchange.reply) {
      check_alive();
      return std::nullopt;  // the deadline or a cancel came while waiting to resume
    }
    return exchange.reply;
  }

  void notify(const Json& message) override {
    {
      std::lock_guard lock(mutex_);
      if (stateless_) return;
    }
    post_side(message);
  }

  void agree_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    version_ = version;
    stateless_ = mcp_is_stateless_version(version);
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !broken_;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex_);
      session = session_id_;
      fail_locked("the session was closed");
    }
    // Marked closed first, so that a request it interrupts says so.
    closing_.request_stop();
    if (!session) return;
    // The server may refuse to end sessions on request (405); either way the
    // session is over for us.
    http::Request request = base_request("DELETE", endpoint_, SIDE_REQUEST_SECONDS);
    try {
      send_within_origin(request, nullptr, nullptr, {});
    } catch (const Error&) {
    }
  }

 private:
  std::string prefix() const { return "MCP server " + server_name_ + ": "; }

  void fail_locked(std::string reason) {
    if (broken_) return;
    broken_ = true;
    broken_reason_ = std::move(reason);
  }

  void check_alive() const {
    std::lock_guard lock(mutex_);
    if (broken_) throw McpError(prefix() + broken_reason_);
  }

  static bool ran_out(const http::TransportError& error, McpDeadline deadline) {
    return is_timeout(error.transport_kind()) && deadline && Clock::now() + 100ms >= *deadline;
  }

  // The headers every message carries: under the handshake revision the
  // session and, once agreed, the revision; a stateless request (`message`
  // naming its revision) carries its own instead.
  http::Request base_request(std::string method, std::string address, double total_seconds,
                             const Json* message = nullptr) const {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(address);
    request.follow_redirects = false;
    request.environment_proxies = false;
    request.max_body_bytes = MAX_RESPONSE_BYTES;
    request.read_timeout = total_seconds > 0 ? total_seconds : UNLIMITED_SECONDS;
    request.total_timeout = total_seconds;
    if (message != nullptr) {
      if (const std::string version = stateless_version_of(*message); !version.empty()) {
        add_stateless_headers(request, *message, version);
        return request;
      }
    }
    std::lock_guard lock(mutex_);
    if (session_id_) request.headers.push_back({"Mcp-Session-Id", *session_id_});
    if (!version_.empty()) request.headers.push_back({"MCP-Protocol-Version", version_});
    return request;
  }

  static double seconds_left(McpDeadline deadline) {
    if (!deadline) return 0;
    const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    return std::max(left, 0.001);
  }

  // Sends the request, following redirects that stay on the endpoint's
  // origin. Non-2xx answers come back for the caller to judge.
  http::Response send_within_origin(http::Request request, const http::HeadHandler* on_head,
                                    const http::DataHandler* on_data, std::stop_token stop) const {
    for (int hop = 0;; ++hop) {
      http::Response response = on_data != nullptr ? http::send_streaming(request, *on_head, *on_data, stop)
                                                   : http::send(request, stop);
      const bool redirect = response.status >= 300 && response.status < 400 && response.status != 304;
      if (!redirect) return response;
      const std::optional<std::string> location = response.header("Location");
      if (!location) return response;
      const std::optional<std::string> target = url::resolve_reference(request.url, *location);
      const std::optional<url::Parts> from = url::parse(request.url);
      const std::optional<url::Parts> to = target ? url::parse(*target) : std::nullopt;
      if (!from || !to || origin_of(*from) != origin_of(*to)) {
        throw McpError(prefix() + shown_ + " redirects to another origin (HTTP " + std::to_string(response.status) +
                       "), which is not followed");
      }
      if (hop + 1 >= MAX_REDIRECTS) {
        throw McpError(prefix() + shown_ + " redirects more than " + std::to_string(MAX_REDIRECTS) + " times");
      }
      request.url = *target;
    }
  }

  void take_session_id(const http::Response& response) {
    const std::optional<std::string> id = response.header("Mcp-Session-Id");
    if (!id) return;
    std::lock_guard lock(mutex_);
    if (session_id_) return;
    if (!is_valid_session_id(*id)) throw McpError(prefix() + shown_ + " sent a session id that is not valid");
    session_id_ = *id;
  }

  // A message from the server: the reply waited for, a request to answer,
  // or anything else to pass over.
  void take_message(const Json& message, Exchange& exchange, bool end_on_reply) {
    if (message.is_array()) {
      for (const Json& item : message) take_message(item, exchange, end_on_reply);
      return;
    }
    if (!message.is_object()) return;
    if (message.contains("method")) {
      // A stateless server asks for input inside its results; a client of
      // that revision never posts a response.
      if (!exchange.stateless_version.empty()) return;
      if (std::optional<Json> answer = mcp_answer_to_server_request(message)) post_side(*answer);
      return;  // a notification otherwise
    }
    const auto id = message.find("id");
    if (id == message.end() || exchange.reply) return;
    const bool ours = (id->is_number_integer() && id->get<long long>() == exchange.id) ||
                      (id->is_null() && message.contains("error"));
    if (!ours) return;
    exchange.reply = message;
    if (end_on_reply) throw ReplyIn{};
  }

  // Reads one answer's body (JSON or an event stream) into the exchange.
  // Returns normally when the body ended or was cut, with or without the
  // reply; throws McpError for an answer that cannot carry it.
  void read_answer(http::Request request, Exchange& exchange, std::stop_token stop, bool resuming) {
    http::EventStreamParser parser(
        [&](const http::ServerSentEvent& event) {
          ++exchange.progress;
          if (event.type != "message") return;
          if (std::optional<Json> message = json::try_parse(event.data)) take_message(*message, exchange, true);
        },
        MCP_MAX_LINE_BYTES, exchange.last_event_id);
    const http::HeadHandler on_head = [&](const http::Response& head) {
      if (exchange.stateless_version.empty()) take_session_id(head);
      const std::string type = media_type(head.header("Content-Type"));
      if (type == "text/event-stream") {
        exchange.body = Exchange::Body::Events;
      } else if (is_json_type(type) && !resuming) {
        exchange.body = Exchange::Body::Json;
      } else {
        throw McpError(prefix() + shown_ + " answered " + exchange.method + " with " +
                       (type.empty() ? std::string("no content type") : "\"" + text::cut(type, 80) + "\"") +
                       " instead of JSON or an event stream");
      }
    };
    const http::DataHandler on_data = [&](std::string_view data) {
      if (exchange.body == Exchange::Body::Json) {
        exchange.json_body.append(data);
        if (exchange.json_body.size() > MCP_MAX_LINE_BYTES) {
          throw McpError(prefix() + shown_ + " sent a reply over " + std::to_string(MCP_MAX_LINE_BYTES) + " bytes");
        }
        return;
      }
      const std::string before = parser.last_event_id();
      parser.feed(data);
      if (parser.last_event_id() != before) ++exchange.progress;
      exchange.last_event_id = parser.last_event_id();
      if (parser.retry()) exchange.retry = parser.retry();
    };

    const bool sent_session = has_session();
    http::Response response;
    try {
      response = send_within_origin(std::move(request), &on_head, &on_data, stop);
    } catch (const ReplyIn&) {
      return;
    } catch (const http::EventTooLargeError&) {
      throw McpError(prefix() + shown_ + " sent an event over " + std::to_string(MCP_MAX_LINE_BYTES) + " bytes");
    } catch (const http::TransportError& error) {
      // A stream cut midway is resumed by the caller; anything before the
      // answer began, or a cut JSON body, is a failure.
      const bool cut = error.transport_kind() != http::TransportKind::Cancelled && !is_timeout(error.transport_kind()) &&
                       error.transport_kind() != http::TransportKind::ResponseTooLarge;
      if (cut && exchange.body == Exchange::Body::Events) return;
      if (cut && exchange.body == Exchange::Body::Json) {
        throw McpError(prefix() + "the reply from " + shown_ + " was cut (" + error.what() + ")");
      }
      throw;
    }
    if (!response.ok()) {
      take_error_reply(response, exchange, sent_session, resuming);
      return;
    }
    if (exchange.stateless_version.empty()) take_session_id(response);
    if (exchange.body == Exchange::Body::Events) {
      parser.finish();
      return;
    }
    if (exchange.body == Exchange::Body::None) {
      throw McpError(prefix() + shown_ + " answered " + exchange.method + " with HTTP " +
                     std::to_string(response.status) + " and no reply");
    }
    std::optional<Json> body = json::try_parse(exchange.json_body);
    if (!body) throw McpError(prefix() + shown_ + " answered " + exchange.method + " with a body that is not JSON");
    take_message(*body, exchange, false);
    if (!exchange.reply) {
      throw McpError(prefix() + shown_ + " answered " + exchange.method + " without a reply to it");
    }
  }

  // An HTTP error answer: a 400, 404 or 405 that carries a JSON-RPC error is
  // the reply (stateless servers refuse that way); anything else fails.
  void take_error_reply(const http::Response& response, Exchange& exchange, bool sent_session, bool resuming) {
    const bool gone = response.status == 404 && sent_session && exchange.stateless_version.empty();
    const bool refusal = response.status == 400 || response.status == 404 || response.status == 405;
    if (!gone && !resuming && refusal) {
      if (std::optional<Json> reply = error_reply_in(response)) {
        exchange.reply = std::move(*reply);
        return;
      }
    }
    fail_status(response, gone, resuming);
  }

  [[noreturn]] void fail_status(const http::Response& response, bool gone, bool resuming) {
    std::string message = prefix() + "HTTP " + std::to_string(response.status) + " from " + shown_;
    if (gone) {
      message = prefix() + "the server no longer knows the session (HTTP 404 from " + shown_ + ")";
      {
        std::lock_guard lock(mutex_);
        fail_locked(message.substr(prefix().size()));
      }
      throw McpSessionGoneError(message);
    }
    if (resuming && response.status == 405) {
      throw McpError(prefix() + "the event stream from " + shown_ + " was cut and the server does not resume it (HTTP 405)");
    }
    throw McpHttpStatusError(
        message + error_detail(response), response.status,
        response.status == 401 || response.status == 403 ? ErrorKind::PermissionDenied : ErrorKind::Unavailable);
  }

  bool has_session() const {
    std::lock_guard lock(mutex_);
    return session_id_.has_value();
  }

  void post_request(const Json& message, const McpParameterHeaders& parameter_headers, Exchange& exchange,
                    McpDeadline deadline, std::stop_token stop) {
    http::Request request = base_request("POST", endpoint_, seconds_left(deadline), &message);
    if (!exchange.stateless_version.empty()) {
      for (const auto& [name, value] : parameter_headers) {
        request.headers.push_back({"Mcp-Param-" + name, mirrored_header_value(value)});
      }
    }
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.body = json::dump(message);
    read_answer(std::move(request), exchange, stop, false);
  }

  // While the reply is missing: wait as the server asked, then take up the
  // stream again where it was cut. Gives up after MCP_HTTP_RESUME_ATTEMPTS
  // tries in a row that brought nothing new.
  void resume_until_reply(Exchange& exchange, McpDeadline deadline, std::stop_token stop) {
    int fruitless = 0;
    std::string last_failure;
    while (!exchange.reply) {
      // The stateless revision resumes no stream.
      if (exchange.body != Exchange::Body::Events || exchange.last_event_id.empty() ||
          !exchange.stateless_version.empty()) {
        throw McpError(prefix() + "the event stream from " + shown_ + " ended before the reply to " +
                       exchange.method);
      }
      if (fruitless >= MCP_HTTP_RESUME_ATTEMPTS) {
        throw McpError(prefix() + "the event stream from " + shown_ + " was cut and could not be resumed after " +
                       std::to_string(MCP_HTTP_RESUME_ATTEMPTS) + " attempts" +
                       (last_failure.empty() ? "" : " (" + last_failure + ")"));
      }
      if (!wait_to_resume(exchange, deadline, stop)) return;
      const std::size_t before = exchange.progress;
      http::Request request = base_request("GET", endpoint_, seconds_left(deadline));
      request.headers.push_back({"Accept", "text/event-stream"});
      request.headers.push_back({"Last-Event-ID", exchange.last_event_id});
      try {
        read_answer(std::move(request), exchange, stop, true);
        last_failure.clear();
      } catch (const http::TransportError& error) {
        if (error.transport_kind() == http::TransportKind::Cancelled || ran_out(error, deadline)) throw;
        last_failure = error.what();
      }
      fruitless = exchange.progress > before ? 0 : fruitless + 1;
    }
  }

  // False when the deadline or a stop came first.
  static bool wait_to_resume(const Exchange& exchange, McpDeadline deadline, std::stop_token stop) {
    const auto wait = std::min(exchange.retry.value_or(MCP_HTTP_RETRY_DEFAULT), MCP_HTTP_RETRY_LONGEST);
    auto until = Clock::now() + wait;
    if (deadline && *deadline < until) until = *deadline;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_until(lock, stop, until, [] { return false; });
    if (stop.stop_requested()) return false;
    return !(deadline && Clock::now() >= *deadline);
  }

  // A notification or a reply of ours: the server acknowledges it with 202
  // and nothing more is waited for.
  void post_side(const Json& message) {
    http::Request request = base_request("POST", endpoint_, SIDE_REQUEST_SECONDS);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.body = json::dump(message);
    const bool sent_session = has_session();
    try {
      const http::Response response = send_within_origin(std::move(request), nullptr, nullptr, closing_.get_token());
      if (response.status == 404 && sent_session) {
        std::lock_guard lock(mutex_);
        fail_locked("the server no longer knows the session (HTTP 404 from " + shown_ + ")");
      }
    } catch (const Error&) {
      // Not delivered: the request it belongs to fails on its own if it must.
    }
  }

  const std::string server_name_;
  const std::string endpoint_;
  const std::string shown_;

  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  std::string version_;  // agreed by discovery or the handshake; "" before
  bool stateless_ = false;  // whether that revision is a stateless one
  bool broken_ = false;
  std::string broken_reason_;

  std::atomic<bool> closed_ = false;
  std::stop_source closing_;  // ends transfers under way when the session closes
};

}  // namespace

}  // namespace zorvik::detail

namespace zorvik {

std::string mcp_shown_address(std::string_view address) {
  const std::optional<url::Parts> parts = url::parse(address);
  if (!parts) return text::cut(text::sanitize_utf8(address), 200);
  return detail::shown_address_of(*parts);
}

}  // namespace zorvik

namespace zorvik::detail {

std::unique_ptr<McpTransport> open_mcp_http_transport(const McpServerConfig& server, std::string& shown_address) {
  if (!server.url || server.url->empty()) throw McpError("MCP server " + server.name + ": no url");
  const std::optional<url::Parts> parts = url::parse(*server.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    throw McpError("MCP server " + server.name + ": the url must be an http:// or https:// address",
                   ErrorKind::InvalidArgument);
  }
  shown_address = shown_address_of(*parts);
  // The fragment is never sent.
  std::string endpoint = *server.url;
  if (const auto hash = endpoint.find('#'); hash != std::string::npos) endpoint.erase(hash);
  return std::make_unique<HttpTransport>(server.name, std::move(endpoint), shown_address);
}

}  // namespace zorvik::detail
