/*
 * Carries out HTTP requests with libcurl. perform builds one easy handle per call, sets its
 * options from the Request through set_options, and drives it inside a private multi handle, so
 * that its loop can check the stop token and the idle clock between rounds. curl's callbacks
 * record what they see in a Transfer that lives on perform's stack. After the loop perform turns
 * that record and curl's result code into a Response or a TransportError. send, send_streaming and
 * send_lines differ only in the handlers they pass to perform, and LineSplitter cuts a streamed
 * body into lines.
 */
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "zorvik/platform/http.hpp"

namespace zorvik::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often the transfer loop looks at the stop token and the idle clock
// when nothing else wakes it.
constexpr int POLL_MILLISECONDS = 50;

// These let unique_ptr release curl handles and header lists on every way out of perform, thrown
// exceptions included.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init must run before any handle is made; call_once runs it exactly once even when
// several threads send their first request at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII-only case folding: only A to Z are lowered, so "Content-Type" matches "content-type" while
// other bytes must be equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header lines arrive with their "\r\n", so the back also drops CR and LF: " text/plain\r\n" gives
// "text/plain".
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state that curl's callbacks share with the transfer loop. Callbacks run
// on the calling thread inside curl_multi_perform, so no lock is needed.
struct Transfer {
  // on_write asks this handle for the status code when the first body piece arrives.
  CURL* easy = nullptr;
  // Null means the whole body is collected into response.body.
  const DataHandler* on_data = nullptr;
  const HeadHandler* on_head = nullptr;
  Response response;
  // Zero means no limit; body_bytes counts every body byte curl delivers, whether kept or not.
  std::size_t max_body_bytes = 0;
  bool truncate_at_limit = false;
  std::size_t body_bytes = 0;
  const std::function<bool(const net::IpAddress&)>* allow_peer = nullptr;
  // Non-empty once the judge refused some address; holds the last refused one for the PeerRefused
  // message.
  std::string refused_peer;
  bool status_known = false;
  bool streaming_body = false;
  // Set once the connection is up; it splits timeouts into connect and read ones and switches on
  // the idle check in perform's loop.
  bool connected = false;
  bool body_too_large = false;
  // Refreshed by every callback; perform compares it against read_timeout.
  Clock::time_point last_activity = Clock::now();
  // Exceptions from the caller's handlers are kept here and rethrown by perform after curl
  // returns, so none unwinds through curl's C frames.
  std::exception_ptr handler_error;
  // A view into request.body, which outlives the transfer because perform holds the request by
  // reference throughout.
  std::string_view upload;
  std::size_t upload_offset = 0;
};

// Returning anything other than the byte count makes curl abort the transfer, so returning 0 is
// how the body limit and a failing handler stop it.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  transfer.last_activity = Clock::now();
  const std::size_t before = transfer.body_bytes;
  transfer.body_bytes += total;
  // With a limit of 10, 8 bytes seen and a piece of 5, body_bytes becomes 13, and in Truncate mode
  // only 10 - 8 = 2 bytes are appended; a streaming reader gets none of that piece.
  if (transfer.max_body_bytes > 0 && transfer.body_bytes > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    if (transfer.truncate_at_limit && transfer.on_data == nullptr) {
      transfer.response.body.append(data, transfer.max_body_bytes - before);
    }
    return 0;
  }
  // The status is read once, at the first body piece, and decides for the whole body whether it is
  // streamed to on_data or collected.
  if (!transfer.status_known) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    transfer.status_known = true;
    transfer.streaming_body = transfer.on_data != nullptr && status >= 200 && status < 300;
    if (transfer.streaming_body && transfer.on_head != nullptr) {
      try {
        (*transfer.on_head)(transfer.response);
      } catch (...) {
        transfer.handler_error = std::current_exception();
        return 0;
      }
    }
  }
  // Reached without a data handler or for a non-2xx status, so an error body is kept whole for the
  // caller.
  if (!transfer.streaming_body) {
    transfer.response.body.append(data, total);
    return total;
  }
  try {
    (*transfer.on_data)(std::string_view(data, total));
  } catch (...) {
    transfer.handler_error = std::current_exception();
    return 0;
  }
  return total;
}

// curl calls this once per header line, the line's CRLF included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  transfer.last_activity = Clock::now();
  const std::string_view line(data, total);
  // Clearing on each status line leaves only the headers of the last response, the one the body
  // belongs to.
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100 reply).
    transfer.response.headers.clear();
    return total;
  }
  const auto colon = line.find(':');
  // The blank line ending the headers has no colon and is skipped.
  if (colon == std::string_view::npos) return total;
  transfer.response.headers.push_back(
      {std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  return total;
}

// Copies as much of the remaining body as fits; returning 0 once upload_offset reaches the end
// tells curl the body is complete.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_activity = Clock::now();
  const std::size_t room = size * count;
  const std::size_t left = transfer.upload.size() - transfer.upload_offset;
  const std::size_t taken = std::min(room, left);
  std::memcpy(buffer, transfer.upload.data() + transfer.upload_offset, taken);
  transfer.upload_offset += taken;
  return taken;
}

// Runs after the connection is made and before the request is sent; returning CURL_PREREQFUNC_OK
// lets the request go on.
int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Reads the raw address bytes by family; any family other than IPv4 and IPv6 gives nothing, and
// on_open_socket refuses it.
std::optional<net::IpAddress> address_of(const curl_sockaddr& address) {
  if (address.family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.addr);
    return net::IpAddress::from_bytes(net::IpAddress::Family::V4, reinterpret_cast<const std::uint8_t*>(&in.sin_addr));
  }
  if (address.family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
    return net::IpAddress::from_bytes(net::IpAddress::Family::V6, in6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

// Runs before curl opens any socket, for every address it tries: the one
// point where the peer is known for certain and nothing has been sent yet.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto peer = address_of(*address);
  bool allowed = false;
  try {
    // A judge that throws counts as a refusal.
    allowed = peer.has_value() && (*transfer.allow_peer)(*peer);
  } catch (...) {
    allowed = false;
  }
  if (!allowed) {
    transfer.refused_peer = peer ? peer->to_string() : "an address of family " + std::to_string(address->family);
    // CURL_SOCKET_BAD makes curl treat this address as unreachable and try the next; when all are
    // refused the result is CURLE_COULDNT_CONNECT, which perform reports as PeerRefused.
    return CURL_SOCKET_BAD;
  }
  // This callback replaces curl's own socket creation, so an allowed address gets its socket here
  // with curl's parameters.
  return ::socket(address->family, address->socktype, address->protocol);
}

// Names not pinned through CURLOPT_RESOLVE stop here instead of reaching the
// system's resolver.
int on_resolver_start(void*, void*, void*) { return 1; }

// Write errors from on_write returning 0 fall to the default, but perform handles those causes
// (handler_error, body_too_large) before it calls this.
TransportKind kind_of(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportKind::ConnectError;
    case CURLE_OPERATION_TIMEDOUT:
      return transfer.connected ? TransportKind::ReadTimeout : TransportKind::ConnectTimeout;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
      return TransportKind::WriteError;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportKind::RemoteProtocolError;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportKind::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportKind::UnsupportedProtocol;
    case CURLE_URL_MALFORMAT:
      return TransportKind::InvalidURL;
    default:
      return TransportKind::ReadError;
  }
}

// curl keeps the pointers given here (URL text, header and resolve lists, &transfer) until the
// transfer ends; perform keeps all of them alive until then.
void set_options(CURL* easy, const Request& request, Transfer& transfer, curl_slist* headers,
                 curl_slist* resolve) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which matters when several threads send at
  // once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Floored at 1 ms because 0 would mean curl's default: a connect_timeout of 0.0004 seconds
  // becomes 1 ms.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(1.0, request.connect_timeout * 1000.0)));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // Only HTTP and HTTPS are allowed, for the first URL and for every redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Servers on this machine are never reached through a proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // An empty string asks for every encoding this build of curl can decode.
  if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (request.total_timeout > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, request.total_timeout * 1000.0)));
  }
  // An empty proxy string turns proxies off, those named by the environment included.
  if (!request.environment_proxies) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (request.allow_peer) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (!request.system_resolver) curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Every method other than GET and HEAD uploads request.body through on_read; CUSTOMREQUEST
    // swaps the verb (for example PUT) while keeping the POST upload.
    transfer.upload = request.body;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    // With the size known curl sends a Content-Length instead of a chunked body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The order matters: options are set before the handle joins the multi, and the loop, result
// collection and error checks follow in turn.
Response perform(const Request& request, const DataHandler* on_data, std::stop_token stop,
                 const HeadHandler* on_head = nullptr) {
  global_init();
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) throw TransportError(TransportKind::ConnectError, "cannot start an HTTP transfer");

  List headers;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    // The head that curl_slist_append returns is taken back into the owner on each append.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // curl would otherwise send "Expect: 100-continue" for large bodies and
  // wait for an answer that small servers never give.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  List resolve;
  for (const auto& entry : request.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.on_data = on_data;
  transfer.on_head = on_head;
  transfer.max_body_bytes = request.max_body_bytes;
  transfer.truncate_at_limit = request.on_body_limit == Request::BodyLimit::Truncate;
  // on_open_socket is installed only when a judge exists, so it never reads a null allow_peer.
  if (request.allow_peer) transfer.allow_peer = &request.allow_peer;
  set_options(easy.get(), request, transfer, headers.get(), resolve.get());

  curl_multi_add_handle(multi.get(), easy.get());
  // Wakes curl_multi_poll from whichever thread requests the stop, so cancellation is seen without
  // waiting out the poll; `wake` is destroyed before `multi`.
  std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
  const auto read_timeout = std::chrono::duration<double>(request.read_timeout);

  std::optional<TransportError> aborted;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (stop.stop_requested()) {
      aborted.emplace(TransportKind::Cancelled, "the request was cancelled");
      break;
    }
    // Idle time counts only after connecting, since curl's own connect timeout rules before; with
    // read_timeout 30 and 31 seconds without a callback the transfer is aborted.
    if (transfer.connected && Clock::now() - transfer.last_activity > read_timeout) {
      // Still sending while part of the body has not been handed to curl.
      const bool sending = transfer.upload_offset < transfer.upload.size();
      aborted.emplace(sending ? TransportKind::WriteTimeout : TransportKind::ReadTimeout,
                      "no data for " + std::to_string(request.read_timeout) + " seconds");
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, POLL_MILLISECONDS, nullptr);
  }

  // After an early break there is no CURLMSG_DONE message and result stays CURLE_OK; `aborted`
  // then carries the failure.
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  // Checked in this order because a handler error or an exceeded limit shows up in curl's result
  // only as a write error, which would otherwise hide the real cause.
  if (transfer.handler_error) std::rethrow_exception(transfer.handler_error);
  if (aborted) throw *aborted;
  // A refusal matters only when the connection failed: if a later address was allowed, the request
  // goes on normally.
  if (!transfer.refused_peer.empty() && result == CURLE_COULDNT_CONNECT) {
    throw TransportError(TransportKind::PeerRefused, "connecting to " + transfer.refused_peer + " is not allowed");
  }
  // Truncate mode turns the write error caused by the limit back into success.
  if (transfer.body_too_large && transfer.truncate_at_limit) {
    transfer.response.truncated = true;
    result = CURLE_OK;
  } else if (transfer.body_too_large) {
    throw TransportError(TransportKind::ResponseTooLarge,
                         "the response is larger than " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (result != CURLE_OK) throw TransportError(kind_of(result, transfer), curl_easy_strerror(result));

  // Read again because on_write sets the status only when a body arrives; for HEAD or an empty
  // body it would still be 0.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &final_url);
  // After redirects this is the URL that answered.
  transfer.response.url = final_url != nullptr ? final_url : request.url;
  return std::move(transfer.response);
}

}  // namespace

std::string_view kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::ConnectError: return "ConnectError";
    case TransportKind::ConnectTimeout: return "ConnectTimeout";
    case TransportKind::ReadTimeout: return "ReadTimeout";
    case TransportKind::WriteTimeout: return "WriteTimeout";
    case TransportKind::ReadError: return "ReadError";
    case TransportKind::WriteError: return "WriteError";
    case TransportKind::RemoteProtocolError: return "RemoteProtocolError";
    case TransportKind::TooManyRedirects: return "TooManyRedirects";
    case TransportKind::UnsupportedProtocol: return "UnsupportedProtocol";
    case TransportKind::InvalidURL: return "InvalidURL";
    case TransportKind::Cancelled: return "Cancelled";
    case TransportKind::PeerRefused: return "PeerRefused";
    case TransportKind::ResponseTooLarge: return "ResponseTooLarge";
  }
  // Reached only for a value outside the enumerators.
  return "TransportError";
}

// Cancellation, the three timeouts and a refused peer get their own error kinds; every other
// transport failure is Unavailable.
TransportError::TransportError(TransportKind kind, const std::string& detail)
    : Error(std::string(http::kind_name(kind)) + ": " + detail,
            kind == TransportKind::Cancelled        ? ErrorKind::Cancelled
            : kind == TransportKind::ConnectTimeout ? ErrorKind::TimedOut
            : kind == TransportKind::ReadTimeout    ? ErrorKind::TimedOut
            : kind == TransportKind::WriteTimeout   ? ErrorKind::TimedOut
            : kind == TransportKind::PeerRefused    ? ErrorKind::PermissionDenied
                                                    : ErrorKind::Unavailable),
      transport_kind_(kind) {}

// 404 maps to NotFound; every other status is Unavailable.
HttpStatusError::HttpStatusError(long status, const std::string& url)
    : Error("HTTP " + std::to_string(status) + " from " + url,
            status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable),
      status_(status) {}

void raise_for_status(const Response& response) {
  if (!response.ok()) throw HttpStatusError(response.status, response.url);
}

Request json_request(std::string method, std::string url, std::string body) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "application/json"});
  return request;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (equal_ignoring_case(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

Response send(const Request& request, std::stop_token stop) { return perform(request, nullptr, stop); }

Response send_streaming(const Request& request, const DataHandler& on_data, std::stop_token stop) {
  return perform(request, &on_data, stop);
}

Response send_streaming(const Request& request, const HeadHandler& on_head, const DataHandler& on_data,
                        std::stop_token stop) {
  return perform(request, &on_data, stop, &on_head);
}

// finish runs only for a 2xx status, because otherwise nothing was streamed and the body comes
// back whole; when perform throws, a pending partial line is not delivered.
Response send_lines(const Request& request, const LineHandler& on_line, std::stop_token stop) {
  LineSplitter splitter(on_line);
  const DataHandler feed = [&splitter](std::string_view data) { splitter.feed(data); };
  Response response = perform(request, &feed, stop);
  if (response.ok()) splitter.finish();
  return response;
}

// Pieces may split a line anywhere: feeding "ab\r\ncd" delivers "ab" and keeps "cd" in pending_
// until the next line feed or finish.
void LineSplitter::feed(std::string_view data) {
  while (!data.empty()) {
    const auto newline = data.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(data);
      return;
    }
    pending_.append(data.substr(0, newline));
    data.remove_prefix(newline + 1);
    std::string line = std::move(pending_);
    // The moved-from string is cleared so that pending_ is surely empty for the next line.
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line_(line);
  }
}

void LineSplitter::finish() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  on_line_(line);
}

}  // namespace zorvik::http
