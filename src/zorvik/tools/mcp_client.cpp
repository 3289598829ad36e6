#include "zorvik/tools/mcp_client.hpp"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/piped_child.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/mcp_transport.hpp"

namespace zorvik {

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using Clock = std::chrono::steady_clock;

constexpr auto READ_SLICE = 100ms;
constexpr int MAX_LIST_PAGES = 1000;

std::string describe_exit(std::optional<int> code) {
  if (!code) return "still running";
  if (*code < 0) return "ended by signal " + std::to_string(-*code);
  return "exit status " + std::to_string(*code);
}

}  // namespace

std::string resolve_mcp_program(const std::string& command) {
  const std::string search_path = os::get_env("PATH").value_or("");
  const std::vector<stdfs::path> extra = process::extra_program_folders(os::home_directory());
  if (auto found = process::find_program_in(command, search_path, extra)) return found->string();
  std::string folders;
  const auto add = [&](std::string_view folder) {
    if (folder.empty()) return;
    if (!folders.empty()) folders += ", ";
    folders += folder;
  };
  if (command.find('/') == std::string::npos) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
      const std::size_t end = std::min(search_path.find(process::search_path_separator(), start), search_path.size());
      add(std::string_view(search_path).substr(start, end - start));
      start = end + 1;
    }
    for (const auto& folder : extra) add(folder.string());
    throw McpError("MCP server program not found: " + command + " (searched: " + folders + ")", ErrorKind::NotFound);
  }
  throw McpError("MCP server program not found or not executable: " + command, ErrorKind::NotFound);
}

std::map<std::string, std::optional<std::string>> mcp_child_environment(const McpServerConfig& server,
                                                                        const std::string& program) {
  // The program's own folder first, so that "#!/usr/bin/env node" finds the
  // Node that came with it.
  const std::string folder = stdfs::path(program).parent_path().string();
  std::string path = os::get_env("PATH").value_or("");
  if (!folder.empty()) path = path.empty() ? folder : folder + process::search_path_separator() + path;
  std::map<std::string, std::optional<std::string>> changes{{"PATH", path}};
  for (const auto& [name, value] : server.env) changes[name] = value;
  return changes;
}

namespace detail {

std::optional<Json> mcp_answer_to_server_request(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end() || id == message.end() || id->is_null()) return std::nullopt;
  Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (method->is_string() && method->get<std::string>() == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

namespace {

// A server program speaking over its standard streams: one message a line.
// Two reader threads take its output and its error output; one writer thread
// feeds its input from a queue, so that neither a caller nor the reader
// (answering the server's pings) ever waits on a server that stopped reading.
class StdioTransport final : public McpTransport {
 public:
  StdioTransport(std::string server_name, std::unique_ptr<process::PipedChild> child)
      : server_name_(std::move(server_name)), child_(std::move(child)) {
    writer_ = std::jthread([this](std::stop_token token) { feed_input(token); });
    output_reader_ = std::jthread([this](std::stop_token token) { read_output(token); });
    error_reader_ = std::jthread([this](std::stop_token token) { read_error(token); });
  }
  ~StdioTransport() override { close(); }

  std::optional<Json> round_trip(const Json& message, long long id, McpDeadline deadline, std::stop_token stop,
                                 const McpParameterHeaders&) override {
    std::unique_lock request_lock(request_mutex_, std::defer_lock);
    // Waiting for the turn counts against the deadline, and a cancel ends it;
    // nothing was sent then, so there is nothing to tell the server.
    while (!request_lock.try_lock()) {
      if (stop.stop_requested()) throw CancelledError();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        throw McpError("MCP server " + server_name_ + ": no answer to " + json::string_or(message, "method") +
                           " in time",
                       ErrorKind::TimedOut);
      }
      std::this_thread::sleep_for(1ms);
    }
    std::unique_lock lock(mutex_);
    if (broken_) {
      lock.unlock();
      throw McpError(broken_text());
    }
    pending_.emplace(id, std::nullopt);
    const std::uint64_t sequence = enqueue_locked(json::dump(message) + "\n");
    const auto ready = [&] { return pending_[id].has_value() || broken_; };
    if (deadline) {
      changed_.wait_until(lock, stop, *deadline, ready);
    } else {
      changed_.wait(lock, stop, ready);
    }
    std::optional<Json> reply = std::move(pending_[id]);
    pending_.erase(id);
    const bool broken = broken_;
    const bool delivered = written_through_ >= sequence;
    lock.unlock();
    if (reply) return reply;
    if (broken) throw McpError(broken_text());
    if (!delivered) {
      // The whole wait passed and the server has not taken the request in:
      // it stopped reading, and a line cut midway cannot be taken back.
      fail("the server stopped reading its input");
      child_->kill();
    }
    return std::nullopt;
  }

  void notify(const Json& message) override { send(message); }

  void agree_version(const std::string& version) override { stateless_ = mcp_is_stateless_version(version); }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !broken_;
  }

  std::string error_tail() const override {
    std::lock_guard lock(mutex_);
    return text::sanitize_utf8(stderr_tail_);
  }

  void close() override {
    if (closing_.exchange(true)) return;
    fail("the session was closed");
    // The writer lets go of a full pipe at once; the server then gets the end
    // of its input and a short grace before its group is killed.
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
    process::end_child(*child_, MCP_END_GRACE);
    // A grandchild outside the group may keep the pipes open: the readers
    // stop on their own then.
    output_reader_.request_stop();
    error_reader_.request_stop();
    if (output_reader_.joinable()) output_reader_.join();
    if (error_reader_.joinable()) error_reader_.join();
  }

 private:
  void fail(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (!broken_) {
        broken_ = true;
        broken_reason_ = std::move(reason);
      }
      drop_outbox_locked();
      changed_.notify_all();
    }
    writer_.request_stop();
  }

  // The text of a session that broke: why, the exit status and the last
  // error output.
  std::string broken_text() {
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      reason = broken_reason_;
    }
    std::string message = "MCP server " + server_name_ + ": " + reason;
    std::optional<int> code = child_->poll_exit();
    if (!code) code = child_->wait_for(200ms);
    if (code) message += " (" + describe_exit(code) + ")";
    {
      // A server that died may still have its last words in the pipe: give
      // the error reader a moment to take them before they are quoted.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 200ms, [this] { return error_output_ended_; });
    }
    const std::string last = text::trim(error_tail());
    if (!last.empty()) message += "; its last error output: " + text::tail(last, 1000);
    return message;
  }

  void drop_outbox_locked() {
    outbox_.clear();
    queued_bytes_ = 0;
  }

  // Queues a line for the writer and returns its number; 0 once broken.
  std::uint64_t enqueue_locked(std::string line) {
    if (broken_) return 0;
    queued_bytes_ += line.size();
    outbox_.push_back({++last_sequence_, std::move(line)});
    changed_.notify_all();
    return last_sequence_;
  }

  void send(const Json& message) {
    bool overflowing = false;
    {
      std::lock_guard lock(mutex_);
      enqueue_locked(json::dump(message) + "\n");
      overflowing = !broken_ && queued_bytes_ > MCP_MAX_LINE_BYTES;
    }
    // A server that keeps asking while it does not read our answers.
    if (overflowing) {
      fail("the server stopped reading its input");
      child_->kill();
    }
  }

  void feed_input(std::stop_token stop) {
    for (;;) {
      Outgoing next;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [this] { return !outbox_.empty(); })) return;
        next = std::move(outbox_.front());
        outbox_.pop_front();
        queued_bytes_ -= next.line.size();
      }
      const std::size_t written = child_->write_input(next.line, stop);
      std::lock_guard lock(mutex_);
      if (written < next.line.size()) {
        if (!broken_) {
          broken_ = true;
          broken_reason_ = closing_ ? "the session was closed" : "the server stopped reading its input";
          drop_outbox_locked();
        }
        changed_.notify_all();
        return;
      }
      written_through_ = next.sequence;
      changed_.notify_all();
    }
  }

  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) return;
    // Lines that are not JSON (banners, logging on the wrong stream, broken
    // text) are not messages: passed over.
    std::optional<Json> message = json::try_parse(line);
    if (!message || !message->is_object()) return;
    if (message->contains("method")) {
      // A stateless server asks for input inside its results; a client of
      // that revision never writes a response.
      if (stateless_) return;
      if (std::optional<Json> answer = mcp_answer_to_server_request(*message)) send(*answer);
      return;  // a notification otherwise
    }
    const auto id = message->find("id");
    if (id == message->end()) return;
    std::lock_guard lock(mutex_);
    if (id->is_null() && message->contains("error")) {
      // An error the server could not tie to a request (it could not read
      // one): it answers the request in flight, as requests go one at a time.
      for (auto& [waiting, reply] : pending_) {
        if (!reply) reply = *message;
      }
      changed_.notify_all();
      return;
    }
    if (!id->is_number_integer()) return;
    const auto slot = pending_.find(id->get<long long>());
    if (slot == pending_.end() || slot->second) return;  // nobody waits for it
    slot->second = std::move(*message);
    changed_.notify_all();
  }

  void read_output(std::stop_token stop) {
    std::string buffer;
    while (!stop.stop_requested()) {
      const std::optional<std::string> chunk = child_->read_output(READ_SLICE);
      if (!chunk) continue;
      if (chunk->empty()) {
        fail(closing_ ? "the session was closed" : "the server ended");
        return;
      }
      buffer += *chunk;
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        handle_line(std::string_view(buffer).substr(start, end - start));
      }
      buffer.erase(0, start);
      if (buffer.size() > MCP_MAX_LINE_BYTES) {
        fail("the server sent a message line over " + std::to_string(MCP_MAX_LINE_BYTES) + " bytes");
        child_->kill();
        return;
      }
    }
  }

  void read_error(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::optional<std::string> chunk = child_->read_error(READ_SLICE);
      if (!chunk) continue;
      if (chunk->empty()) {
        std::lock_guard lock(mutex_);
        error_output_ended_ = true;
        changed_.notify_all();
        return;
      }
      std::lock_guard lock(mutex_);
      stderr_tail_ += *chunk;
      if (stderr_tail_.size() > MCP_STDERR_TAIL_BYTES) {
        stderr_tail_.erase(0, stderr_tail_.size() - MCP_STDERR_TAIL_BYTES);
      }
    }
  }

  struct Outgoing {
    std::uint64_t sequence = 0;
    std::string line;
  };

  const std::string server_name_;
  const std::unique_ptr<process::PipedChild> child_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unordered_map<long long, std::optional<Json>> pending_;  // id → reply once it came
  bool broken_ = false;
  std::string broken_reason_;
  std::string stderr_tail_;
  bool error_output_ended_ = false;
  std::deque<Outgoing> outbox_;  // lines not yet taken by the writer
  std::size_t queued_bytes_ = 0;  // their size
  std::uint64_t last_sequence_ = 0;
  std::uint64_t written_through_ = 0;  // every line up to this one is written

  std::mutex request_mutex_;  // one request at a time
  std::atomic<bool> closing_ = false;
  std::atomic<bool> stateless_ = false;
  // Last, so that the threads stop before the members they use go.
  std::jthread writer_;
  std::jthread output_reader_;
  std::jthread error_reader_;
};

}  // namespace

std::unique_ptr<McpTransport> open_mcp_stdio_transport(const McpServerConfig& server, std::string& program) {
  if (!server.command || server.command->empty()) throw McpError("MCP server " + server.name + ": no command");
  program = resolve_mcp_program(*server.command);
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), server.args.begin(), server.args.end());
  std::unique_ptr<process::PipedChild> child;
  try {
    child = process::PipedChild::start(arguments, mcp_child_environment(server, program));
  } catch (const Error& error) {
    throw McpError("MCP server " + server.name + " could not be started: " + error.what(), error.kind());
  }
  return std::make_unique<StdioTransport>(server.name, std::move(child));
}

}  // namespace detail

struct McpSession::State {
  std::string server_name;
  bool over_http = false;
  std::unique_ptr<detail::McpTransport> transport;
  std::atomic<long long> next_id = 1;

  mutable std::mutex mutex;  // guards the members below
  McpServerInfo info;
  std::string stateless_version;  // the stateless revision in use; "" under the handshake
  std::optional<Json> tools;      // the last tool list taken
  Clock::time_point tools_fresh_until;
};

namespace {

const Json& client_info() {
  static const Json info = {{"name", "zorvik"}, {"version", "1.0"}};
  return info;
}

std::string server_prefix(const McpSession::State& state) { return "MCP server " + state.server_name; }

long long error_code(const Json& error) { return error.is_object() ? json::integer_or(error, "code", 0) : 0; }

// The versions a refusal of the revision names as supported.
Json supported_versions(const Json& error) {
  if (!error.is_object()) return Json();
  const auto data = error.find("data");
  if (data == error.end() || !data->is_object()) return Json();
  return data->value("supported", Json());
}

std::string versions_text(const Json& versions) {
  std::string text;
  if (versions.is_array()) {
    for (const Json& version : versions) {
      if (!version.is_string()) continue;
      if (!text.empty()) text += ", ";
      text += "\"" + text::cut(text::sanitize_utf8(version.get<std::string>()), 40) + "\"";
    }
  }
  return text.empty() ? "none" : text::cut(text, 400);
}

bool names_version(const Json& versions, std::string_view version) {
  if (!versions.is_array()) return false;
  return std::any_of(versions.begin(), versions.end(),
                     [&](const Json& item) { return item.is_string() && item.get<std::string>() == version; });
}

// The newest stateless revision both speak.
std::optional<std::string> shared_stateless_version(const Json& theirs) {
  for (std::string_view version : MCP_STATELESS_VERSIONS) {
    if (names_version(theirs, version)) return std::string(version);
  }
  return std::nullopt;
}

bool accepts_handshake_version(const McpSession::State& state, std::string_view version) {
  const bool known = std::find(std::begin(MCP_ACCEPTED_VERSIONS), std::end(MCP_ACCEPTED_VERSIONS), version) !=
                     std::end(MCP_ACCEPTED_VERSIONS);
  return known && !(state.over_http && version == MCP_STDIO_ONLY_VERSION);
}

// The newest handshake revision both speak.
std::optional<std::string> shared_handshake_version(const McpSession::State& state, const Json& theirs) {
  for (std::string_view version : MCP_ACCEPTED_VERSIONS) {
    if (accepts_handshake_version(state, version) && names_version(theirs, version)) return std::string(version);
  }
  return std::nullopt;
}

McpError refusal(const McpSession::State& state, std::string_view method, const Json& error) {
  const std::string text = error.is_object() ? json::string_or(error, "message", "error") : "error";
  return McpError(server_prefix(state) + " refused " + std::string(method) + ": " +
                  text::cut(text::sanitize_utf8(text), 1000) + " (" + std::to_string(error_code(error)) + ")");
}

McpError no_common_version(const McpSession::State& state, const Json& supported) {
  return McpError(server_prefix(state) + " supports protocol versions " + versions_text(supported) +
                  ", none of which this client speaks");
}

// Sends one request as it is, under the stateless revision `stateless`
// (with its `_meta`) or, when that is empty, the handshake's. Nothing when
// the deadline or `stop` came first.
std::optional<Json> exchange(McpSession::State& state, std::string_view method, const Json& params,
                             const std::string& stateless, McpDeadline deadline, std::stop_token stop, long long& id,
                             const detail::McpParameterHeaders& parameter_headers = {}) {
  id = state.next_id++;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!stateless.empty()) {
    Json sent = params.is_object() ? params : Json::object();
    Json& meta = sent["_meta"];
    if (!meta.is_object()) meta = Json::object();
    meta[std::string(detail::MCP_META_PROTOCOL_VERSION)] = stateless;
    meta["io.modelcontextprotocol/clientCapabilities"] = Json::object();
    meta["io.modelcontextprotocol/clientInfo"] = client_info();
    message["params"] = std::move(sent);
  } else if (!params.is_null()) {
    message["params"] = params;
  }
  return state.transport->round_trip(message, id, deadline, stop, parameter_headers);
}

// A request that got no answer in time or was cancelled: the server is told
// to stop working on it.
[[noreturn]] void abandon(McpSession::State& state, std::string_view method, long long id, std::stop_token stop) {
  state.transport->notify(
      {{"jsonrpc", "2.0"},
       {"method", "notifications/cancelled"},
       {"params", {{"requestId", id}, {"reason", stop.stop_requested() ? "cancelled" : "timed out"}}}});
  if (stop.stop_requested()) throw CancelledError();
  throw McpError(server_prefix(state) + ": no answer to " + std::string(method) + " in time", ErrorKind::TimedOut);
}

[[noreturn]] void out_of_time(const McpSession::State& state, std::string_view method, std::stop_token stop) {
  if (stop.stop_requested()) throw CancelledError();
  throw McpError(server_prefix(state) + ": no answer to " + std::string(method) + " in time", ErrorKind::TimedOut);
}

void agree(McpSession::State& state, const std::string& version, bool stateless) {
  state.transport->agree_version(version);
  std::lock_guard lock(state.mutex);
  state.info.protocol_version = version;
  state.info.stateless = stateless;
  state.stateless_version = stateless ? version : "";
  state.tools.reset();
}

void take_server_info(McpSession::State& state, const Json& info) {
  if (!info.is_object()) return;
  std::lock_guard lock(state.mutex);
  state.info.name = text::cut(json::string_or(info, "name"), 200);
  state.info.version = text::cut(json::string_or(info, "version"), 100);
}

// The answer to server/discover: a stateless revision both speak is agreed
// on; otherwise the handshake revision to ask for, when the server names one.
std::optional<std::string> agree_discovered(McpSession::State& state, const Json& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) {
    throw McpError(server_prefix(state) + " sent a reply to server/discover without a result object");
  }
  const Json supported = result->value("supportedVersions", Json());
  // Some servers of the handshake revision answer any method with some
  // result: without the versions it is no answer to discovery.
  if (!supported.is_array()) return std::string(MCP_PROTOCOL_VERSION);
  if (std::optional<std::string> version = shared_stateless_version(supported)) {
    agree(state, *version, true);
    if (const auto meta = result->find("_meta"); meta != result->end() && meta->is_object()) {
      take_server_info(state, meta->value("io.modelcontextprotocol/serverInfo", Json()));
    }
    return std::nullopt;
  }
  // A server that lists only handshake revisions here still speaks them.
  if (std::optional<std::string> version = shared_handshake_version(state, supported)) return version;
  throw no_common_version(state, supported);
}

// Asks server/discover. Nothing once a stateless revision is agreed on; the
// handshake revision to ask for when the server turned out not to know the
// stateless ones. Over stdio a silent server counts as such after `probe`.
std::optional<std::string> discover(McpSession::State& state, McpDeadline deadline, std::stop_token stop,
                                    std::optional<std::chrono::milliseconds> probe) {
  McpDeadline wait = deadline;
  if (probe && !state.over_http) {
    const auto probe_end = Clock::now() + *probe;
    if (!wait || probe_end < *wait) wait = probe_end;
  }
  const std::string handshake(MCP_PROTOCOL_VERSION);
  std::string version(MCP_STATELESS_PROTOCOL_VERSION);
  for (int attempt = 0; attempt < 2; ++attempt) {
    long long id = 0;
    std::optional<Json> reply;
    try {
      reply = exchange(state, "server/discover", Json::object(), version, wait, stop, id);
    } catch (const detail::McpHttpStatusError& error) {
      if (error.status == 400 || error.status == 404 || error.status == 405) return handshake;
      throw;
    }
    if (!reply) {
      if (stop.stop_requested() || (deadline && Clock::now() >= *deadline)) out_of_time(state, "server/discover", stop);
      return handshake;
    }
    const auto error = reply->find("error");
    if (error == reply->end()) return agree_discovered(state, *reply);
    const long long code = error_code(*error);
    if (code == MCP_UNSUPPORTED_PROTOCOL_VERSION) {
      const Json supported = supported_versions(*error);
      std::optional<std::string> next = shared_stateless_version(supported);
      if (next && *next != version) {
        version = *next;
        continue;
      }
      if (std::optional<std::string> older = shared_handshake_version(state, supported)) return older;
      throw no_common_version(state, supported);
    }
    if (code == MCP_HEADER_MISMATCH || code == MCP_MISSING_CLIENT_CAPABILITY) {
      throw refusal(state, "server/discover", *error);
    }
    // Any other refusal comes from a server of the handshake revision.
    return handshake;
  }
  throw McpError(server_prefix(state) + " refuses server/discover in every revision it names");
}

// The initialize handshake asking for `version`. False when the server
// refused it naming a stateless revision both speak (a stateless server that
// was too slow to answer the probe).
bool handshake(McpSession::State& state, const std::string& version, McpDeadline deadline, std::stop_token stop) {
  const Json params = {{"protocolVersion", version}, {"capabilities", Json::object()}, {"clientInfo", client_info()}};
  long long id = 0;
  const std::optional<Json> reply = exchange(state, "initialize", params, "", deadline, stop, id);
  // The handshake itself cannot be cancelled.
  if (!reply) out_of_time(state, "initialize", stop);
  if (const auto error = reply->find("error"); error != reply->end()) {
    if (shared_stateless_version(supported_versions(*error))) return false;
    throw refusal(state, "initialize", *error);
  }
  const auto result = reply->find("result");
  if (result == reply->end() || !result->is_object()) {
    throw McpError(server_prefix(state) + " sent a reply to initialize without a result object");
  }
  const std::string agreed = json::string_or(*result, "protocolVersion");
  if (!accepts_handshake_version(state, agreed)) {
    const bool known = std::find(std::begin(MCP_ACCEPTED_VERSIONS), std::end(MCP_ACCEPTED_VERSIONS), agreed) !=
                       std::end(MCP_ACCEPTED_VERSIONS);
    throw McpError(server_prefix(state) + " speaks protocol version \"" + text::cut(agreed, 100) +
                   "\", which this client does not support" + (known ? " over HTTP" : ""));
  }
  agree(state, agreed, false);
  take_server_info(state, result->value("serverInfo", Json()));
  state.transport->notify({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return true;
}

// After a stateless request was refused for its revision: agrees on another
// one both speak (the handshake's included). False when there is none.
bool switch_revision(McpSession::State& state, const std::string& current, const Json& error, McpDeadline deadline,
                     std::stop_token stop) {
  const Json supported = supported_versions(error);
  if (std::optional<std::string> version = shared_stateless_version(supported); version && *version != current) {
    agree(state, *version, true);
    return true;
  }
  if (std::optional<std::string> version = shared_handshake_version(state, supported)) {
    return handshake(state, *version, deadline, stop);
  }
  return false;
}

bool may_ask_for_input(std::string_view method) {
  return method == "tools/call" || method == "prompts/get" || method == "resources/read";
}

// The request to send again for an "input_required" result. Only one that
// carries nothing but a request state can be answered: this client offers
// no input (it declares no capabilities).
Json answer_input_required(const McpSession::State& state, std::string_view method, const Json& params,
                           const Json& result, int round) {
  const std::string asked = server_prefix(state) + " answered " + std::string(method) + " with \"input_required\"";
  if (!may_ask_for_input(method)) throw McpError(asked + ", which that request may not be answered with");
  if (const auto requests = result.find("inputRequests"); requests != result.end() && !requests->empty()) {
    std::string kinds;
    if (requests->is_object()) {
      for (const auto& [key, request] : requests->items()) {
        if (!kinds.empty()) kinds += ", ";
        const std::string kind = request.is_object() ? json::string_or(request, "method", "?") : "?";
        kinds += text::cut(text::sanitize_utf8(kind), 60) + " \"" + text::cut(text::sanitize_utf8(key), 60) + "\"";
      }
    }
    throw McpInputRequiredError(asked + " and asked for input this client does not offer: " +
                                text::cut(kinds.empty() ? std::string("?") : kinds, 600) +
                                "; each refused as a missing client capability (" +
                                std::to_string(MCP_MISSING_CLIENT_CAPABILITY) + "), the request was not completed");
  }
  const auto request_state = result.find("requestState");
  if (request_state == result.end() || !request_state->is_string()) {
    throw McpError(asked + " without input requests or a request state");
  }
  if (round >= MCP_INPUT_ROUNDS) {
    throw McpError(asked + " " + std::to_string(round) + " times in a row; the request was not completed");
  }
  Json again = params.is_object() ? params : Json::object();
  again["requestState"] = *request_state;
  return again;
}

Clock::duration fresh_for(const Json& result) {
  const auto ttl = result.find("ttlMs");
  if (ttl == result.end() || !ttl->is_number()) return Clock::duration::zero();
  const double millis = ttl->get<double>();
  if (!(millis > 0)) return Clock::duration::zero();
  const double longest = std::chrono::duration<double, std::milli>(MCP_LIST_TTL_LONGEST).count();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::min(millis, longest)));
}

// An "x-mcp-header" name: an HTTP token.
bool is_header_token(std::string_view name) {
  constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           EXTRA.find(c) != std::string_view::npos;
  });
}

std::size_t count_header_annotations(const Json& value) {
  std::size_t count = 0;
  if (value.is_object()) {
    count += value.contains("x-mcp-header") ? 1 : 0;
    for (const auto& [key, item] : value.items()) count += count_header_annotations(item);
  } else if (value.is_array()) {
    for (const Json& item : value) count += count_header_annotations(item);
  }
  return count;
}

struct HeaderParameter {
  std::string name;
  std::vector<std::string> path;  // the chain of `properties` keys
};

void collect_header_parameters(const Json& node, std::vector<std::string>& path, std::vector<HeaderParameter>& found,
                               bool& valid) {
  const auto properties = node.find("properties");
  if (properties == node.end() || !properties->is_object()) return;
  for (const auto& [key, property] : properties->items()) {
    if (!property.is_object()) continue;
    path.push_back(key);
    if (const auto header = property.find("x-mcp-header"); header != property.end()) {
      const std::string type = json::string_or(property, "type");
      const bool primitive = type == "string" || type == "integer" || type == "boolean";
      if (!header->is_string() || !is_header_token(header->get<std::string>()) || !primitive) valid = false;
      if (header->is_string()) found.push_back({header->get<std::string>(), path});
    }
    collect_header_parameters(property, path, found, valid);
    path.pop_back();
  }
}

// The arguments a tool's input schema mirrors into headers ("x-mcp-header"
// on properties reached through `properties` alone, of a primitive type,
// names unique regardless of case). Nothing when an annotation breaks those
// rules: such a tool is left out of the list.
std::optional<std::vector<HeaderParameter>> header_parameters(const Json& schema) {
  std::vector<HeaderParameter> found;
  if (!schema.is_object()) return found;
  std::vector<std::string> path;
  bool valid = true;
  collect_header_parameters(schema, path, found, valid);
  if (!valid || count_header_annotations(schema) != found.size()) return std::nullopt;
  std::set<std::string> names;
  for (const HeaderParameter& parameter : found) {
    if (!names.insert(text::to_lower(parameter.name)).second) return std::nullopt;
  }
  return found;
}

// The header values of a call's arguments; absent and null ones are left out.
detail::McpParameterHeaders parameter_headers(const std::vector<HeaderParameter>& parameters, const Json& arguments) {
  detail::McpParameterHeaders headers;
  for (const HeaderParameter& parameter : parameters) {
    const Json* value = &arguments;
    for (const std::string& key : parameter.path) {
      const auto found = value->is_object() ? value->find(key) : value->end();
      value = value->is_object() && found != value->end() ? &*found : nullptr;
      if (value == nullptr) break;
    }
    if (value == nullptr || value->is_null()) continue;
    if (value->is_string()) headers.emplace_back(parameter.name, value->get<std::string>());
    if (value->is_number_integer()) headers.emplace_back(parameter.name, json::dump(*value));
    if (value->is_boolean()) headers.emplace_back(parameter.name, value->get<bool>() ? "true" : "false");
  }
  return headers;
}

const Json* find_tool(const Json& tools, std::string_view name) {
  for (const Json& tool : tools) {
    if (tool.is_object() && json::string_or(tool, "name") == name) return &tool;
  }
  return nullptr;
}

bool lists_tool(const Json& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const Json& tool) {
    return tool.is_object() && json::string_or(tool, "name") == name;
  });
}

}  // namespace

bool mcp_is_stateless_version(std::string_view version) {
  return std::find(std::begin(MCP_STATELESS_VERSIONS), std::end(MCP_STATELESS_VERSIONS), version) !=
         std::end(MCP_STATELESS_VERSIONS);
}

McpSession::McpSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

McpSession::~McpSession() { close(); }

void McpSession::close() { state_->transport->close(); }

bool McpSession::alive() const { return state_->transport->alive(); }

McpServerInfo McpSession::info() const {
  std::lock_guard lock(state_->mutex);
  return state_->info;
}

std::string McpSession::stderr_tail() const { return state_->transport->error_tail(); }

namespace {

Json run_request(McpSession::State& state, std::string_view method, const Json& params, McpDeadline deadline,
                 std::stop_token stop, const detail::McpParameterHeaders& parameter_headers = {}) {
  Json sent = params;
  bool switched = false;
  for (int round = 0;;) {
    std::string stateless;
    {
      std::lock_guard lock(state.mutex);
      stateless = state.stateless_version;
    }
    long long id = 0;
    const std::optional<Json> reply = exchange(state, method, sent, stateless, deadline, stop, id, parameter_headers);
    if (!reply) abandon(state, method, id, stop);
    if (const auto error = reply->find("error"); error != reply->end()) {
      // Servers change revisions (an update, another instance behind the
      // same address): once per request, the revision is agreed again.
      if (!stateless.empty() && !switched && error_code(*error) == MCP_UNSUPPORTED_PROTOCOL_VERSION) {
        switched = true;
        if (switch_revision(state, stateless, *error, deadline, stop)) continue;
      }
      throw refusal(state, method, *error);
    }
    const auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) {
      throw McpError(server_prefix(state) + " sent a reply to " + std::string(method) + " without a result object");
    }
    // Results of the handshake revision carry no type: they are final.
    const auto type = result->find("resultType");
    if (type == result->end() || (type->is_string() && type->get<std::string>() == "complete")) return *result;
    if (!type->is_string() || type->get<std::string>() != "input_required") {
      throw McpError(server_prefix(state) + " answered " + std::string(method) + " with a result of unknown type " +
                     text::cut(text::sanitize_utf8(json::dump(*type)), 60));
    }
    sent = answer_input_required(state, method, params, *result, ++round);
  }
}

}  // namespace

Json McpSession::request(std::string_view method, const Json& params, McpDeadline deadline, std::stop_token stop) {
  return run_request(*state_, method, params, deadline, stop);
}

std::unique_ptr<McpSession> McpSession::start(const McpServerConfig& server,
                                              std::unique_ptr<detail::McpTransport> transport,
                                              std::string endpoint, McpDeadline deadline, std::stop_token stop) {
  auto state = std::make_shared<State>();
  state->server_name = server.name;
  state->over_http = server.transport == "http";
  state->info.program = std::move(endpoint);
  state->transport = std::move(transport);
  std::unique_ptr<McpSession> session(new McpSession(state));

  std::optional<std::string> handshake_version = discover(*state, deadline, stop, MCP_DISCOVER_PROBE_WAIT);
  if (handshake_version && !handshake(*state, *handshake_version, deadline, stop)) {
    // A stateless server that answered the probe too late: asked again now
    // that it runs.
    if (discover(*state, deadline, stop, std::nullopt)) {
      throw McpError(server_prefix(*state) + " refuses both the handshake and server/discover");
    }
  }
  return session;
}

std::unique_ptr<McpSession> McpSession::open_stdio(const McpServerConfig& server, McpDeadline deadline,
                                                   std::stop_token stop) {
  std::string program;
  auto transport = detail::open_mcp_stdio_transport(server, program);
  return start(server, std::move(transport), program, deadline, stop);
}

std::unique_ptr<McpSession> McpSession::open_http(const McpServerConfig& server, McpDeadline deadline,
                                                  std::stop_token stop) {
  std::string shown;
  auto transport = detail::open_mcp_http_transport(server, shown);
  return start(server, std::move(transport), shown, deadline, stop);
}

std::unique_ptr<McpSession> McpSession::open(const McpServerConfig& server, McpDeadline deadline,
                                             std::stop_token stop) {
  if (server.transport == "http") return open_http(server, deadline, stop);
  return open_stdio(server, deadline, stop);
}

Json McpSession::list_tools(McpDeadline deadline, std::stop_token stop) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.tools && Clock::now() < state.tools_fresh_until) return *state.tools;
  }
  Json tools = Json::array();
  std::size_t bytes = 0;
  std::optional<std::string> cursor;
  std::optional<Clock::time_point> fresh_until;
  for (int page = 0; page < MAX_LIST_PAGES; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json result = run_request(state, "tools/list", params, deadline, stop);
    // Every page keeps its own time; the list is as fresh as its stalest page.
    const Clock::time_point page_fresh_until = Clock::now() + fresh_for(result);
    if (!fresh_until || page_fresh_until < *fresh_until) fresh_until = page_fresh_until;
    if (const auto found = result.find("tools"); found != result.end() && found->is_array()) {
      bytes += json::dump(*found).size();
      if (bytes > MCP_MAX_TOOL_LIST_BYTES) {
        throw McpError(server_prefix(state) + " lists more than " + std::to_string(MCP_MAX_TOOL_LIST_BYTES) +
                       " bytes of tools");
      }
      for (Json& tool : *found) tools.push_back(std::move(tool));
    }
    const auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) {
      std::lock_guard lock(state.mutex);
      // Over HTTP a stateless request mirrors annotated arguments into
      // headers: a tool whose annotations break the rules cannot be called.
      if (state.over_http && !state.stateless_version.empty()) {
        Json usable = Json::array();
        for (Json& tool : tools) {
          if (header_parameters(tool.is_object() ? tool.value("inputSchema", Json()) : Json())) {
            usable.push_back(std::move(tool));
          }
        }
        tools = std::move(usable);
      }
      state.tools = tools;
      state.tools_fresh_until = *fresh_until;
      return tools;
    }
    if (cursor && *cursor == next->get<std::string>()) {
      throw McpError(server_prefix(state) + " repeats the same page of its tool list");
    }
    cursor = next->get<std::string>();
  }
  throw McpError(server_prefix(state) + " lists more than " + std::to_string(MAX_LIST_PAGES) + " pages of tools");
}

Json McpSession::call_tool(std::string_view name, const Json& arguments, McpDeadline deadline,
                           std::stop_token stop) {
  State& state = *state_;
  bool unknown = false;
  {
    std::lock_guard lock(state.mutex);
    unknown = state.tools && !lists_tool(*state.tools, name);
    if (unknown) state.tools.reset();
  }
  // A tool the kept list does not name: the list may have changed since.
  if (unknown) list_tools(deadline, stop);
  detail::McpParameterHeaders headers;
  {
    std::lock_guard lock(state.mutex);
    if (state.over_http && !state.stateless_version.empty() && state.tools) {
      if (const Json* tool = find_tool(*state.tools, name)) {
        if (auto parameters = header_parameters(tool->value("inputSchema", Json()))) {
          headers = parameter_headers(*parameters, arguments);
        }
      }
    }
  }
  return run_request(state, "tools/call", {{"name", std::string(name)}, {"arguments", arguments}}, deadline, stop,
                     headers);
}

}  // namespace zorvik
