#include "zorvik/tools/mcp_client.hpp"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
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

  std::optional<Json> round_trip(const Json& message, long long id, McpDeadline deadline,
                                 std::stop_token stop) override {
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

  void agree_version(const std::string&) override {}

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
  McpServerInfo info;
  std::unique_ptr<detail::McpTransport> transport;
  std::atomic<long long> next_id = 1;
};

McpSession::McpSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

McpSession::~McpSession() { close(); }

void McpSession::close() { state_->transport->close(); }

bool McpSession::alive() const { return state_->transport->alive(); }

const McpServerInfo& McpSession::info() const { return state_->info; }

std::string McpSession::stderr_tail() const { return state_->transport->error_tail(); }

Json McpSession::request(std::string_view method, const Json& params, McpDeadline deadline, std::stop_token stop) {
  State& state = *state_;
  const long long id = state.next_id++;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) message["params"] = params;
  std::optional<Json> reply = state.transport->round_trip(message, id, deadline, stop);
  if (!reply) {
    // Cancelled or out of time: the server is told to stop working on it
    // (never the handshake, which cannot be cancelled).
    if (method != "initialize") {
      state.transport->notify(
          {{"jsonrpc", "2.0"},
           {"method", "notifications/cancelled"},
           {"params", {{"requestId", id}, {"reason", stop.stop_requested() ? "cancelled" : "timed out"}}}});
    }
    if (stop.stop_requested()) throw CancelledError();
    throw McpError("MCP server " + state.server_name + ": no answer to " + std::string(method) + " in time",
                   ErrorKind::TimedOut);
  }
  if (const auto error = reply->find("error"); error != reply->end()) {
    const std::string text = error->is_object() ? json::string_or(*error, "message", "error") : "error";
    const long long code = error->is_object() ? json::integer_or(*error, "code", 0) : 0;
    throw McpError("MCP server " + state.server_name + " refused " + std::string(method) + ": " +
                   text::cut(text::sanitize_utf8(text), 1000) + " (" + std::to_string(code) + ")");
  }
  const auto result = reply->find("result");
  if (result == reply->end() || !result->is_object()) {
    throw McpError("MCP server " + state.server_name + " sent a reply to " + std::string(method) +
                   " without a result object");
  }
  return *result;
}

std::unique_ptr<McpSession> McpSession::start(const McpServerConfig& server,
                                              std::unique_ptr<detail::McpTransport> transport,
                                              std::string endpoint, McpDeadline deadline, std::stop_token stop) {
  auto state = std::make_shared<State>();
  state->server_name = server.name;
  state->info.program = std::move(endpoint);
  state->transport = std::move(transport);
  std::unique_ptr<McpSession> session(new McpSession(state));

  const Json params = {{"protocolVersion", std::string(MCP_PROTOCOL_VERSION)},
                       {"capabilities", Json::object()},
                       {"clientInfo", {{"name", "zorvik"}, {"version", "1.0"}}}};
  const Json result = session->request("initialize", params, deadline, stop);
  const std::string version = json::string_or(result, "protocolVersion");
  const bool known = std::find(std::begin(MCP_ACCEPTED_VERSIONS), std::end(MCP_ACCEPTED_VERSIONS), version) !=
                     std::end(MCP_ACCEPTED_VERSIONS);
  if (!known || (server.transport == "http" && version == MCP_STDIO_ONLY_VERSION)) {
    throw McpError("MCP server " + server.name + " speaks protocol version \"" + text::cut(version, 100) +
                   "\", which this client does not support" + (known ? " over HTTP" : ""));
  }
  state->transport->agree_version(version);
  state->info.protocol_version = version;
  if (const auto info = result.find("serverInfo"); info != result.end() && info->is_object()) {
    state->info.name = text::cut(json::string_or(*info, "name"), 200);
    state->info.version = text::cut(json::string_or(*info, "version"), 100);
  }
  state->transport->notify({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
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
  Json tools = Json::array();
  std::size_t bytes = 0;
  std::optional<std::string> cursor;
  for (int page = 0; page < MAX_LIST_PAGES; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json result = request("tools/list", params, deadline, stop);
    if (const auto found = result.find("tools"); found != result.end() && found->is_array()) {
      bytes += json::dump(*found).size();
      if (bytes > MCP_MAX_TOOL_LIST_BYTES) {
        throw McpError("MCP server " + state_->server_name + " lists more than " +
                       std::to_string(MCP_MAX_TOOL_LIST_BYTES) + " bytes of tools");
      }
      for (Json& tool : *found) tools.push_back(std::move(tool));
    }
    const auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) return tools;
    if (cursor && *cursor == next->get<std::string>()) {
      throw McpError("MCP server " + state_->server_name + " repeats the same page of its tool list");
    }
    cursor = next->get<std::string>();
  }
  throw McpError("MCP server " + state_->server_name + " lists more than " + std::to_string(MAX_LIST_PAGES) +
                 " pages of tools");
}

Json McpSession::call_tool(std::string_view name, const Json& arguments, McpDeadline deadline,
                           std::stop_token stop) {
  return request("tools/call", {{"name", std::string(name)}, {"arguments", arguments}}, deadline, stop);
}

}  // namespace zorvik
