// A blocking HTTP client over libcurl.
//
// Each call opens its own transfer, so any number of threads may send at once.
// Time-outs are per network operation, not per request: `connect_timeout`
// bounds establishing the connection and `read_timeout` bounds the idle time
// between two pieces of data in either direction, so a stream may run as long
// as data keeps coming. A stop token aborts the transfer within a fraction of
// a second. Transport failures throw TransportError with a short English kind
// name ("ConnectError", "ReadTimeout", ...) that messages quote.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/net.hpp"

namespace zorvik::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  double connect_timeout = 10.0;
  double read_timeout = 30.0;
  bool follow_redirects = false;
  int max_redirects = 5;
  // Fixed answers for name resolution in curl's "host:port:address" form;
  // lets callers pin the address they checked and tests avoid real lookups.
  std::vector<std::string> resolve;
  // Reading stops past this many body bytes (0: no limit), counted after
  // decompression: with a "ResponseTooLarge" error, or with the body cut at
  // the limit and `Response::truncated` set.
  std::size_t max_body_bytes = 0;
  enum class BodyLimit { Fail, Truncate };
  BodyLimit on_body_limit = BodyLimit::Fail;
  // Ends the whole transfer after this many seconds, however busy (0: no
  // limit); a "ReadTimeout" (or "ConnectTimeout" before connecting).
  double total_timeout = 0;
  // Judges the address of every connection before its socket is opened
  // (each address tried, each attempt); a refusal fails the request with
  // "PeerRefused" before any packet is sent. Setting it also turns proxies
  // off, since a proxy would hide the peer. The judge runs on the calling
  // thread and must not throw.
  std::function<bool(const net::IpAddress& peer)> allow_peer;
  // When false, a name that `resolve` does not answer is never handed to
  // the system's resolver: the request fails with "ConnectError" instead.
  bool system_resolver = true;
  // Ask for a compressed body (decoded on arrival). Off by default: a
  // compressing server holds back streamed pieces until its buffer fills.
  bool accept_compressed = false;
  // When false, proxies named by the environment (http_proxy, ...) are not
  // used: the request goes straight to the host of its URL.
  bool environment_proxies = true;
};

// Convenience for the usual JSON request.
Request json_request(std::string method, std::string url, std::string body);

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string url;
  // The body stopped at Request::max_body_bytes (BodyLimit::Truncate).
  bool truncated = false;

  bool ok() const { return status >= 200 && status < 300; }
  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

enum class TransportKind {
  ConnectError,
  ConnectTimeout,
  ReadTimeout,
  WriteTimeout,
  ReadError,
  WriteError,
  RemoteProtocolError,
  TooManyRedirects,
  UnsupportedProtocol,
  InvalidURL,
  Cancelled,
  PeerRefused,
  ResponseTooLarge,  // past Request::max_body_bytes
};

std::string_view kind_name(TransportKind kind);

class TransportError : public Error {
 public:
  TransportError(TransportKind kind, const std::string& detail);
  TransportKind transport_kind() const { return transport_kind_; }
  // The short English name of the failure kind.
  std::string_view kind_name() const { return http::kind_name(transport_kind_); }
  std::string_view type_name() const override { return kind_name(); }

 private:
  TransportKind transport_kind_;
};

// A response whose status is outside 2xx, for callers that treat that as a
// failure.
class HttpStatusError : public Error {
 public:
  HttpStatusError(long status, const std::string& url);
  long status() const { return status_; }
  std::string_view type_name() const override { return "HTTPStatusError"; }

 private:
  long status_;
};

// Throws HttpStatusError unless the status is in the 2xx range.
void raise_for_status(const Response& response);

// Sends the request and reads the whole body.
Response send(const Request& request, std::stop_token stop = {});

// Sends the request and hands the body over as it arrives. For a 2xx status
// each piece goes to `on_data` and the returned body is empty; for any other
// status nothing is handed over and the returned body holds the whole text,
// so callers can read the server's error. An exception thrown by `on_data`
// aborts the transfer and propagates.
using DataHandler = std::function<void(std::string_view data)>;
Response send_streaming(const Request& request, const DataHandler& on_data, std::stop_token stop = {});

// As send_streaming, and `on_head` sees the status and headers of a 2xx
// response before the first piece of its body (not at all for an empty
// body), so that the reader can pick its way of reading by the content type.
// An exception it throws aborts the transfer and propagates.
using HeadHandler = std::function<void(const Response& head)>;
Response send_streaming(const Request& request, const HeadHandler& on_head, const DataHandler& on_data,
                        std::stop_token stop = {});

// As send_streaming, with the body of a 2xx response cut into lines: each
// line without its "\n" (and a "\r" before it); a last line without a line
// feed is delivered when the body ends.
using LineHandler = std::function<void(std::string_view line)>;
Response send_lines(const Request& request, const LineHandler& on_line, std::stop_token stop = {});

// Splits a byte stream into lines; shared by readers of line protocols.
class LineSplitter {
 public:
  explicit LineSplitter(LineHandler on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view data);
  // Delivers a pending last line that had no line feed.
  void finish();
  // Bytes of a line still waiting for its line feed.
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  LineHandler on_line_;
  std::string pending_;
};

}  // namespace zorvik::http
