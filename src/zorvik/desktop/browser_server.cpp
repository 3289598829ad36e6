/*
 * Serves the desktop interface to a browser on 127.0.0.1. It handles static page files, JSON calls
 * forwarded to DesktopAPI, and one server-sent-event stream per open page that carries published
 * deltas and approval requests. Every /api route checks Host, Origin and a bearer token first. One
 * mutex and one condition variable guard the reader queues, the pending approvals and the closing
 * and running flags. publish and ask_approval queue text for each reader and notify, each stream's
 * pump drains its queue, and remove_reader and stop wake all waiters.
 */
#include "zorvik/desktop/browser_server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/desktop/instance_lock.hpp"
#include "zorvik/desktop/page_files.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Sent only with page files: content comes from this origin alone, images may also be data: URLs,
// plugins are blocked and the page cannot be framed.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
constexpr std::size_t TOKEN_BYTES = 32;
// After this long with nothing written, pump sends an SSE comment line.
constexpr auto PING_INTERVAL = 15s;
// How soon a waiting approval notices that its turn was stopped.
constexpr auto WITHDRAW_POLL = std::chrono::milliseconds(10);
// While an approval waits, the streams are probed this often, so that a
// page that went away is noticed (a write to a closed connection fails).
constexpr auto PROBE_INTERVAL = 400ms;
// Each open event stream keeps one worker busy in pump while it lasts, so this count bounds open
// streams plus calls in progress.
constexpr int SERVER_THREADS = 32;

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front, but the loop still covers the whole given string. i %
  // expected.size() keeps the index inside expected. token_ is never empty, so the divisor is
  // never zero.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

void answer_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  // Every JSON answer is marked no-store, so results are not kept in the browser's cache.
  response.set_header("Cache-Control", "no-store");
  response.set_content(json::dump(body), "application/json; charset=utf-8");
}

void answer_error(httplib::Response& response, int status, const std::string& message) {
  // The message is made valid UTF-8 before it goes into JSON, since exception text may hold stray
  // bytes.
  answer_json(response, status, Json::object({{"error", text::sanitize_utf8(message)}}));
}

// The media type without parameters, lower-cased.
std::string media_type(const std::string& header) {
  // "Application/JSON; charset=utf-8" becomes "application/json".
  return text::to_lower(text::trim(header.substr(0, header.find(';'))));
}

std::string sse_event(std::string_view name, const Json& data) {
  // One SSE frame: an "event:" line, a "data:" line and the blank line that ends the frame.
  return "event: " + std::string(name) + "\ndata: " + json::dump(data) + "\n\n";
}

}  // namespace

class BrowserServer::Impl {
 public:
  // With no ui_root given, pages come from the "ui" folder of the materialized resources; with no
  // token given, a random one is made.
  Impl(DesktopAPI& api, BrowserServerOptions options)
      : api_(api),
        ui_root_(options.ui_root.empty() ? materialized_resources() / "ui" : options.ui_root),
        token_(options.token.empty() ? ids::random_hex(TOKEN_BYTES) : options.token) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server_.set_keep_alive_timeout(1);
    // Small answers go out at once instead of waiting for the peer's
    // delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    install_routes();
    port_ = options.port;
    if (options.port == 0) {
      // Port 0 lets the system pick a free port on loopback; a failed bind to a fixed port becomes
      // -1 and throws below.
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (!server_.bind_to_port("127.0.0.1", options.port)) {
      port_ = -1;
    }
    if (port_ <= 0) throw OsError("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  void run() {
    {
      std::lock_guard lock(mutex_);
      // A stop() that came first makes run() return without serving.
      if (closing_) return;
      running_ = true;
    }
    // Blocks until server_.stop(), then clears running_.
    server_.listen_after_bind();
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  void stop() {
    bool started = false;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      started = running_;
    }
    // Wakes the pumps, so they end their streams, and the waiting approvals, so they return false.
    changed_.notify_all();
    if (!started) return;  // run() will not start serving
    // The server ignores a stop that comes before it is listening.
    for (int attempt = 0; attempt < 200 && !server_.is_running() && is_serving(); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    server_.stop();
  }

  // Between run()'s start and its return.
  bool is_serving() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // The id is the request's "approval_id" when it has one.
  bool ask_approval(const Json& request, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // With no open page nobody could answer, so the approval is refused at once; the same happens
    // while closing.
    if (closing_ || readers_.empty()) return false;
    const std::string given = json::string_or(request, "approval_id");
    // An approval without its own id gets a counter: "1", "2", and so on.
    const std::string id = given.empty() ? std::to_string(++last_approval_) : given;
    auto pending = std::make_shared<Pending>();
    Json event = Json::object({{"id", id}});
    // The request's keys are copied after "id", so a request carrying its own "id" key sets the
    // one in the event.
    for (const auto& [key, value] : request.items()) event[key] = value;
    const std::string text = sse_event("approval", event);
    for (auto& [reader_id, reader] : readers_) {
      reader->queue.push_back(text);
      // Records which streams received the request, so that remove_reader can tell when none is
      // left to answer it.
      pending->readers.insert(reader_id);
    }
    pending_[id] = pending;
    changed_.notify_all();
    // A withdrawal (the stop) is noticed within one short wait.
    const auto settled = [&] { return closing_ || pending->answer || pending->readers.empty() || stop.stop_requested(); };
    // Each wait lasts at most 10 ms because a stop request does not notify changed_. Without the
    // time limit, a stop would go unnoticed until something else woke the wait.
    while (!changed_.wait_for(lock, WITHDRAW_POLL, settled)) {
    }
    pending_.erase(id);
    // No answer means a stop, closing or every stream gone, and each of these counts as a refusal.
    return pending->answer.value_or(false);
  }

  void publish(const Json& event) {
    std::lock_guard lock(mutex_);
    // With no page open the event is dropped, not kept for a page that opens later.
    if (readers_.empty()) return;
    const std::string text = sse_event("delta", event);
    for (auto& [id, reader] : readers_) reader->queue.push_back(text);
    changed_.notify_all();
  }

 private:
  struct Reader {
    std::uint64_t id = 0;
    std::deque<std::string> queue;
  };
  struct Pending {
    std::set<std::uint64_t> readers;
    std::optional<bool> answer;
  };

  void install_routes() {
    server_.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
      if (allowed_api_request(request, response)) open_events(response);
    });
    // Registered before the /api/ pattern, so that an approval answer is never sent to DesktopAPI
    // as a method called "approval".
    server_.Post("/api/approval", [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
      if (!allowed_api_request(request, response)) return;
      if (const auto body = read_json_body(request, response, reader)) answer_approval(*body, response);
    });
    server_.Post(R"(/api/([^/]*))", [this](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& reader) {
      if (!allowed_api_request(request, response)) return;
      // matches[1] is the path segment after /api/: POST /api/status calls the method "status".
      if (const auto body = read_json_body(request, response, reader)) run_call(request.matches[1], *body, response);
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      if (allowed_host(request, response)) serve_file(request.target, response);
    });
  }

  // The Host names this server on loopback (a page of another site reached
  // through a name that points here is refused).
  bool allowed_host(const httplib::Request& request, httplib::Response& response) {
    const std::string host = request.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port_);
    // Host must match exactly, port included; "localhost" without a port, or with another port, is
    // refused.
    if (host == "127.0.0.1" + suffix || host == "localhost" + suffix) return true;
    answer_error(response, 403, "forbidden host");
    return false;
  }

  bool allowed_api_request(const httplib::Request& request, httplib::Response& response) {
    if (!allowed_host(request, response)) return false;
    // Origin is optional, since some clients leave it out, but when present it must be this
    // server's own http origin.
    if (request.has_header("Origin")) {
      const std::string origin = request.get_header_value("Origin");
      const std::string suffix = ":" + std::to_string(port_);
      if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) {
        answer_error(response, 403, "forbidden origin");
        return false;
      }
    }
    const std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view BEARER = "Bearer ";
    // The header must start with "Bearer " exactly; the rest is compared to token_ over its whole
    // length.
    if (!text::starts_with(authorization, BEARER) ||
        !same_secret(std::string_view(authorization).substr(BEARER.size()), token_)) {
      answer_error(response, 401, "missing or wrong token");
      return false;
    }
    return true;
  }

  // The body as JSON (null when empty), or nothing with the answer set: 415
  // for another content type, 413 past the limit (a declared length is
  // refused before a byte is read), 400 for text that is not JSON or UTF-8.
  std::optional<Json> read_json_body(const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
    const bool typed = request.has_header("Content-Type");
    if (typed && media_type(request.get_header_value("Content-Type")) != "application/json") {
      answer_error(response, 415, "calls take application/json");
      return std::nullopt;
    }
    if (request.has_header("Content-Length")) {
      const std::string declared = request.get_header_value("Content-Length");
      // More than 12 digits is refused without parsing. The "0" prefix makes an empty header parse
      // as 0.
      if (declared.size() > 12 || std::stoull("0" + declared) > MAX_REQUEST_BYTES) {
        answer_error(response, 413, "request body over 16 MiB");
        return std::nullopt;
      }
    }
    std::string body;
    // The reserve comes after the declared length has passed the check above.
    if (request.has_header("Content-Length")) body.reserve(std::stoull("0" + request.get_header_value("Content-Length")));
    bool too_large = false;
    // Stops reading as soon as the body would pass the limit. This also covers bodies sent without
    // a Content-Length.
    reader([&](const char* data, std::size_t length) {
      if (body.size() + length > MAX_REQUEST_BYTES) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large) {
      answer_error(response, 413, "request body over 16 MiB");
      return std::nullopt;
    }
    // A body with no Content-Type is refused, but an empty untyped body is allowed and gives null
    // arguments.
    if (!typed && !body.empty()) {
      answer_error(response, 415, "calls take application/json");
      return std::nullopt;
    }
    // A body of only whitespace counts as empty and gives null.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json(nullptr);
    // The strict reader: text that is not UTF-8 is refused, never repaired.
    auto parsed = json::try_parse_strict(body);
    if (!parsed) answer_error(response, 400, "the body is not JSON in UTF-8");
    return parsed;
  }

  void run_call(const std::string& method, const Json& arguments, httplib::Response& response) {
    try {
      Json result = api_.call(method, arguments);
      answer_json(response, 200, Json::object({{"result", std::move(result)}}));
    } catch (const BridgeInputError& error) {
      // An unknown method answers 404, other input errors 400, and any other exception 500 with
      // its message.
      answer_error(response, error.reason() == BridgeInputError::Reason::UnknownMethod ? 404 : 400, error.what());
      return;
    } catch (const std::exception& error) {
      answer_error(response, 500, error.what());
      return;
    }
    // The stop comes after a successful shutdown call's answer has been set, not before.
    if (method == "shutdown") stop();
  }

  void answer_approval(const Json& body, httplib::Response& response) {
    // The only accepted shape is {"id": string, "approved": boolean}; extra keys are ignored.
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || !body.contains("approved") ||
        !body["approved"].is_boolean()) {
      answer_error(response, 400, "approval: expected {\"id\": string, \"approved\": true|false}");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      const auto found = pending_.find(body["id"].get<std::string>());
      // An unknown id or one already answered gets 404, so only the first answer counts.
      if (found == pending_.end() || found->second->answer) {
        answer_error(response, 404, "no such approval is waiting");
        return;
      }
      found->second->answer = body["approved"].get<bool>();
    }
    // Wakes ask_approval, whose predicate now sees the answer.
    changed_.notify_all();
    answer_json(response, 200, Json::object({{"result", true}}));
  }

  void open_events(httplib::Response& response) {
    // Shared between readers_ and the stream callback, so the Reader stays alive for pump even
    // after it leaves the map.
    auto reader = std::make_shared<Reader>();
    {
      std::lock_guard lock(mutex_);
      reader->id = ++last_reader_;
      readers_[reader->id] = reader;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, reader, last_write = std::chrono::steady_clock::now()](std::size_t, httplib::DataSink& sink) mutable {
          return pump(*reader, sink, last_write);
        },
        [this, id = reader->id](bool) { remove_reader(id); });
  }

  // One turn of an event stream: what is queued, else a probe while an
  // approval waits for this reader, else a ping now and then. False ends
  // the stream (the page went away).
  bool pump(Reader& reader, httplib::DataSink& sink, std::chrono::steady_clock::time_point& last_write) {
    std::string out;
    {
      std::unique_lock lock(mutex_);
      // Wakes on new text or closing, or after PROBE_INTERVAL at most.
      changed_.wait_for(lock, PROBE_INTERVAL, [&] { return closing_ || !reader.queue.empty(); });
      if (closing_) {
        lock.unlock();
        // done() ends the chunked response, so the page's stream closes while the server shuts
        // down.
        sink.done();
        return true;
      }
      while (!reader.queue.empty()) {
        out += reader.queue.front();
        reader.queue.pop_front();
      }
      const auto now = std::chrono::steady_clock::now();
      // An empty SSE comment is written only to probe: if the page is gone, the write fails and
      // the approval loses this reader.
      if (out.empty() && waits_for(reader.id)) out = ":\n\n";
      // A ping is sent only when nothing else went out within PING_INTERVAL.
      if (out.empty() && now - last_write >= PING_INTERVAL) out = ": ping\n\n";
    }
    if (out.empty()) return true;
    last_write = std::chrono::steady_clock::now();
    if (sink.write(out.data(), out.size())) return true;
    // A failed write removes the reader at once, so a pending approval that counted on this stream
    // can settle.
    remove_reader(reader.id);
    return false;
  }

  bool waits_for(std::uint64_t reader_id) const {
    // Called with mutex_ held; a linear pass over the waiting approvals.
    for (const auto& [id, pending] : pending_) {
      if (pending->readers.contains(reader_id)) return true;
    }
    return false;
  }

  // An approval whose every stream is gone can never be answered: refused.
  void remove_reader(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      readers_.erase(id);
      // An approval left with no readers satisfies ask_approval's predicate and returns false.
      for (auto& [approval, pending] : pending_) pending->readers.erase(id);
    }
    changed_.notify_all();
  }

  // `target` as received, still percent-encoded.
  void serve_file(const std::string& target, httplib::Response& response) {
    // No matching file, or a file that cannot be read, gives 404.
    const auto file = page_file(ui_root_, target);
    const auto content = file ? fs::try_read_file(*file) : std::nullopt;
    if (!content) {
      answer_error(response, 404, "not found");
      return;
    }
    response.set_header("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-cache");
    response.set_content(*content, page_content_type(*file));
  }

  DesktopAPI& api_;
  const std::filesystem::path ui_root_;
  const std::string token_;
  httplib::Server server_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool running_ = false;
  std::uint64_t last_reader_ = 0;
  std::uint64_t last_approval_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Reader>> readers_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

BrowserServer::BrowserServer(DesktopAPI& api, BrowserServerOptions options)
    : impl_(std::make_unique<Impl>(api, std::move(options))), api_(api) {
  // The server registers as the API's page. The destructor unregisters it before stopping, so the
  // API no longer reaches a server that is going away.
  api_.set_page(this);
}

BrowserServer::~BrowserServer() {
  api_.set_page(nullptr);
  impl_->stop();
}

int BrowserServer::port() const { return impl_->port(); }
const std::string& BrowserServer::token() const { return impl_->token(); }
std::string BrowserServer::url() const {
  // The token is in the fragment, which browsers do not send to the server in requests; the page
  // itself must read it from there.
  return "http://127.0.0.1:" + std::to_string(port()) + "/#token=" + token();
}
void BrowserServer::run() { impl_->run(); }
void BrowserServer::stop() { impl_->stop(); }
// A default stop_token is never stopped, so only an answer, the streams or closing end this wait.
bool BrowserServer::ask_approval(const Json& request) { return impl_->ask_approval(request, {}); }
bool BrowserServer::ask_approval_until(const Json& request, std::stop_token stop) {
  return impl_->ask_approval(request, stop);
}
void BrowserServer::publish(const Json& event) { impl_->publish(event); }

int run_browser_mode(int port) {
  try {
    // Held for the whole run; a second instance gets AnotherInstanceError and its own exit code.
    const InstanceLock lock = InstanceLock::acquire(app_home());
    DesktopAPI api;
    BrowserServerOptions options;
    options.port = port;
    BrowserServer server(api, std::move(options));
    // Stopping the server first refuses waiting approvals; the API's
    // shutdown then pauses the tasks, so that the calls still running end.
    std::atomic<int> exit_status{0};
    const console::InterruptWatcher watcher([&server, &api, &exit_status](console::Interrupt request) {
      // Records the exit code for the interrupt kind; it stays 0 when the server stops any other
      // way.
      exit_status = console::interrupt_exit_code(request);
      server.stop();
      api.shutdown();
    });
    std::cout << "Zorvik: " << server.url() << std::endl;
    // Blocks until stop() is called, either by the watcher or by a "shutdown" call.
    server.run();
    // Also runs when the server stops without an interrupt, so the tasks are paused on every path
    // out.
    api.shutdown();
    return exit_status.load();
  } catch (const AnotherInstanceError& error) {
    std::cerr << error.what() << "\n";
    return EXIT_ANOTHER_INSTANCE;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace zorvik
