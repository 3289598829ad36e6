/*
 * Connects configured MCP servers to the tool registry by opening a session per enabled server,
 * listing its tools, giving each a public name and registering a forwarding tool for it, plus
 * generic status, list and call tools. The constructor keeps one enabled entry per server name in
 * enabled_ and builds one report per configured entry; discover fills those reports in parallel,
 * and register_discovered reads them back. Live sessions sit in sessions_ under mutex_. session()
 * reuses them and restarts a server one caller at a time through per-name timed mutexes in
 * opening_. close_all marks the bridge closed, so keep() refuses any session opened afterwards.
 */
#include "zorvik/tools/mcp_bridge.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/mcp_client.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

namespace {

using Clock = std::chrono::steady_clock;

// Only ASCII letters, digits and underscore stay in a public name; every other decoded code point
// becomes a single '_'.
bool allowed_name_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Json object_schema(const Json& properties, const Json& required) {
  return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Gives a one-line text for blocks other than text and image. Embedded resources show their URI,
// MIME type and text. Blobs and audio are reduced to the length of their base64 data, and any
// other type falls back to its JSON dump.
std::string describe_block(const Json& block) {
  const std::string type = json::string_or(block, "type", "unknown");
  if (type == "resource") {
    const Json resource = block.value("resource", Json::object());
    std::string text = "[resource " + json::string_or(resource, "uri");
    if (const std::string mime = json::string_or(resource, "mimeType"); !mime.empty()) text += " (" + mime + ")";
    text += "]";
    if (resource.contains("text") && resource["text"].is_string()) text += " " + resource["text"].get<std::string>();
    if (resource.contains("blob") && resource["blob"].is_string()) {
      text += " " + std::to_string(resource["blob"].get<std::string>().size()) + " base64 characters";
    }
    return text;
  }
  if (type == "resource_link") {
    std::string text = "[link " + json::string_or(block, "uri");
    if (const std::string name = json::string_or(block, "name"); !name.empty()) text += " " + name;
    return text + "]";
  }
  if (type == "audio") {
    const std::string data = json::string_or(block, "data");
    return "[audio " + json::string_or(block, "mimeType") + ", " + std::to_string(data.size()) +
           " base64 characters]";
  }
  return "[" + type + " content] " + json::dump(block);
}

}  // namespace

// Example: server "my-notes" and tool "search" give "mcp_my_notes_search". A name longer than
// MCP_TOOL_NAME_LIMIT is cut to the limit minus 9 characters and ended with '_' and 8 hex digits
// of the SHA-256 of the unmended name, which makes it exactly the limit long.
std::string mcp_public_tool_name(std::string_view server, std::string_view tool) {
  const std::string full = "mcp_" + std::string(server) + "_" + std::string(tool);
  std::string name;
  for (char32_t c : text::decode(text::sanitize_utf8(full))) name += allowed_name_character(c) ? static_cast<char>(c) : '_';
  if (name.size() > MCP_TOOL_NAME_LIMIT) {
    name = name.substr(0, MCP_TOOL_NAME_LIMIT - 9) + "_" + hashing::sha256_hex(full).substr(0, 8);
  }
  return name;
}

// Turns a call result into a spaced JSON array. Non-empty structuredContent comes first and then
// stands in for the text blocks, which are skipped. Images become a summary of MIME type and
// base64 length, other typed blocks become describe_block text, and non-object blocks are added as
// their JSON dump.
std::string mcp_result_content(const Json& result) {
  Json items = Json::array();
  bool structured = false;
  if (const auto found = result.find("structuredContent"); found != result.end() && !found->is_null() &&
                                                            !(found->is_object() && found->empty()) &&
                                                            !(found->is_array() && found->empty())) {
    items.push_back(*found);
    structured = true;
  }
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const Json& block : *content) {
      if (!block.is_object()) {
        items.push_back(json::dump(block));
        continue;
      }
      const std::string type = json::string_or(block, "type");
      if (type == "text") {
        if (!structured) items.push_back(json::string_or(block, "text"));
      } else if (type == "image") {
        items.push_back(Json{{"image", true},
                             {"mimeType", json::string_or(block, "mimeType")},
                             {"bytes_base64", json::string_or(block, "data").size()}});
      } else {
        items.push_back(describe_block(block));
      }
    }
  }
  return json::dump_spaced(items);
}

// Duplicate names among enabled entries keep the first one's position but take the last one's
// settings; disabled entries never reach enabled_.
McpBridge::McpBridge(std::vector<McpServerConfig> servers) : configured_(std::move(servers)) {
  for (const McpServerConfig& server : configured_) {
    if (!server.enabled) continue;
    const auto same = std::find_if(enabled_.begin(), enabled_.end(),
                                   [&](const McpServerConfig& known) { return known.name == server.name; });
    if (same != enabled_.end()) {
      *same = server;
    } else {
      enabled_.push_back(server);
    }
  }
  // Reports stay one per configured entry, duplicates and disabled ones included, which is why
  // register_discovered picks the last matching report.
  for (const McpServerConfig& server : configured_) {
    McpServerReport report;
    report.name = server.name;
    report.transport = server.transport;
    report.state = server.enabled ? "failed" : "disabled";
    report.error = server.enabled ? "not discovered yet" : "";
    report.tools = Json::array();
    reports_.push_back(std::move(report));
  }
}

McpBridge::~McpBridge() { close_all(); }

// Swaps the sessions out under the lock, so the closing, which may wait, runs without holding
// mutex_.
void McpBridge::close_all() {
  std::map<std::string, std::shared_ptr<McpSession>, std::less<>> sessions;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sessions.swap(sessions_);
  }
  // Ending them side by side: each may use its whole grace.
  std::vector<std::jthread> closers;
  // The jthreads join when closers goes out of scope, so close_all returns only after every
  // session's close has finished.
  for (auto& [name, session] : sessions) closers.emplace_back([session] { session->close(); });
}

// Returns a kept live session if there is one. Otherwise it waits for the per-server opening
// mutex, checks again, closes a dead session and opens a new one, all bounded by the earlier of
// MCP_DISCOVERY_LIMIT from now and the call's deadline.
std::shared_ptr<McpSession> McpBridge::session(const McpServerConfig& server, Deadline deadline,
                                               std::stop_token stop) {
  std::shared_ptr<std::timed_mutex> opening;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw McpError(std::string(MCP_BRIDGE_CLOSED));
    if (const auto found = sessions_.find(server.name); found != sessions_.end() && found->second->alive()) {
      return found->second;
    }
    auto& slot = opening_[server.name];
    // Created once per server name and never removed, so all concurrent callers for a server wait
    // on the same mutex.
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    opening = slot;
  }
  // A start (and the wait for another caller's) takes no longer than the
  // call may.
  const Clock::time_point limit = std::min(Clock::now() + MCP_DISCOVERY_LIMIT, deadline.value_or(Clock::time_point::max()));
  // One start at a time per server; whoever waited finds the fresh session.
  std::unique_lock start_lock(*opening, std::defer_lock);
  // Polls every 10 ms so that cancellation and the time limit are noticed while another caller
  // holds the start.
  while (!start_lock.try_lock_for(std::chrono::milliseconds(10))) {
    if (stop.stop_requested()) throw CancelledError();
    if (Clock::now() >= limit) {
      throw McpError("MCP server " + server.name + ": not started in time", ErrorKind::TimedOut);
    }
  }
  std::shared_ptr<McpSession> dead;
  {
    std::lock_guard lock(mutex_);
    // Checked again after getting the start lock: a caller that waited gets the session the
    // previous holder kept.
    if (const auto found = sessions_.find(server.name); found != sessions_.end()) {
      if (found->second->alive()) return found->second;
      dead = found->second;
      sessions_.erase(found);
    }
  }
  // Closed outside mutex_, since closing may take time.
  if (dead) dead->close();
  std::shared_ptr<McpSession> fresh = McpSession::open(server, limit, stop);
  // If the bridge closed while this session was opening, keep closes it and throws instead of
  // storing it.
  keep(server.name, fresh);
  return fresh;
}

void McpBridge::keep(const std::string& server, const std::shared_ptr<McpSession>& session) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      sessions_[server] = session;
      return;
    }
  }
  // Closed meanwhile: this server may not outlive the bridge's end.
  session->close();
  throw McpError(std::string(MCP_BRIDGE_CLOSED));
}

// Retries only once; a second McpSessionGoneError, or any other error, reaches the caller.
Json McpBridge::with_session(const McpServerConfig& server, Deadline deadline, std::stop_token stop,
                             const std::function<Json(McpSession&)>& operation) {
  std::shared_ptr<McpSession> kept = session(server, deadline, stop);
  try {
    return operation(*kept);
  } catch (const McpSessionGoneError&) {
    // An HTTP server that restarted forgets its sessions without doing the
    // request: once more on a fresh one.
    return operation(*session(server, deadline, stop));
  }
}

// No configured timeout means no deadline; 2.5 seconds becomes a deadline 2500 ms from now.
McpBridge::Deadline McpBridge::call_deadline(const McpServerConfig& server) const {
  if (!server.timeout_seconds) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*server.timeout_seconds));
}

std::size_t McpBridge::discover_and_register(ToolRegistry& registry, std::chrono::milliseconds limit,
                                             std::stop_token stop) {
  discover(limit, stop);
  return register_discovered(registry);
}

// Starts one thread per enabled server. Each thread writes only its own slot of found, and leaving
// the inner block joins all threads before the results are read.
void McpBridge::discover(std::chrono::milliseconds limit, std::stop_token stop) {
  struct Found {
    std::optional<McpServerInfo> info;
    Json tools = Json::array();
    std::string error;
    double seconds = 0;
  };
  std::vector<Found> found(enabled_.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < enabled_.size(); ++i) {
      workers.emplace_back([this, i, &found, limit, stop] {
        const McpServerConfig& server = enabled_[i];
        const auto started = Clock::now();
        // Every server gets the same limit, measured from its own thread's start.
        const auto deadline = started + limit;
        try {
          if (server.transport == "stdio" && !server.command) throw ValidationError(std::string(MCP_STDIO_NEEDS_COMMAND));
          if (server.transport == "http" && !server.url) throw ValidationError(std::string(MCP_HTTP_NEEDS_URL));
          auto session = McpSession::open(server, deadline, stop);
          Json tools = session->list_tools(deadline, stop);
          McpServerInfo info = session->info();
          // A "deny" server's tools are registered only to be refused: its
          // program does not stay running.
          if (server.risk != RISK_DENY) keep(server.name, std::shared_ptr<McpSession>(std::move(session)));
          found[i].tools = std::move(tools);
          found[i].info = std::move(info);
        } catch (const std::exception& error) {
          found[i].error = error.what();
        }
        // The time is recorded on failure too, covering validation, opening and listing.
        found[i].seconds = std::chrono::duration<double>(Clock::now() - started).count();
      });
    }
  }

  for (std::size_t i = 0; i < enabled_.size(); ++i) {
    const McpServerConfig& server = enabled_[i];
    Found& result = found[i];
    Json accepted = Json::array();
    std::vector<std::string> names;
    if (result.info) {
      std::set<std::string> names_here;
      for (const Json& tool : result.tools) {
        // Tools without a non-empty string name are left out of both the report and the registry.
        if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
        const std::string remote = tool["name"].get<std::string>();
        if (remote.empty()) continue;
        std::string name = mcp_public_tool_name(server.name, remote);
        // Two remote names that read the same once mended stay apart.
        if (names_here.contains(name)) {
          name = name.substr(0, std::min(name.size(), MCP_TOOL_NAME_LIMIT - 9)) + "_" +
                 hashing::sha256_hex(remote).substr(0, 8);
          if (names_here.contains(name)) continue;
        }
        names_here.insert(name);
        names.push_back(name);
        accepted.push_back(tool);
      }
    }
    std::lock_guard lock(mutex_);
    // Every non-disabled report with this name gets the same outcome, so duplicate configured
    // entries agree.
    for (McpServerReport& report : reports_) {
      if (report.name != server.name || report.state == "disabled") continue;
      report.seconds = result.seconds;
      if (result.info) {
        report.state = "ok";
        report.error.clear();
        report.endpoint = result.info->program;
        report.protocol_version = result.info->protocol_version;
        report.server_name = result.info->name;
        report.server_version = result.info->version;
        report.tool_count = accepted.size();
        report.tools = accepted;
        report.public_names = names;
      } else {
        report.state = "failed";
        report.error = result.error;
        report.tools = Json::array();
        report.public_names.clear();
      }
    }
  }
}

// Works on a copy of each server's winning report, taken under the lock, so registration runs
// without mutex_. tools and public_names line up by index because discover filled them together.
std::size_t McpBridge::register_discovered(ToolRegistry& registry) {
  std::size_t count = 0;
  for (const McpServerConfig& server : enabled_) {
    McpServerReport report;
    {
      std::lock_guard lock(mutex_);
      // The last report of that name is the entry that won.
      for (const McpServerReport& candidate : reports_) {
        if (candidate.name == server.name && candidate.state != "disabled") report = candidate;
      }
    }
    if (report.state != "ok") continue;
    for (std::size_t t = 0; t < report.public_names.size(); ++t) {
      const Json& tool = report.tools[t];
      const std::string remote = tool["name"].get<std::string>();
      const std::string& name = report.public_names[t];
      std::string description = tool.contains("description") && tool["description"].is_string()
                                    ? text::sanitize_utf8(tool["description"].get<std::string>())
                                    : std::string();
      // A blank description falls back to the remote tool name.
      if (text::trim(description).empty()) description = remote;
      description = "MCP " + server.name + ": " + text::cut(description, MCP_DESCRIPTION_LIMIT);
      Json schema = tool.contains("inputSchema") && tool["inputSchema"].is_object() ? tool["inputSchema"]
                                                                                        : Json{{"type", "object"}};
      const std::string server_name = server.name;
      registry.register_tool(ToolSpec(name, description, std::move(schema), server.risk),
                             [this, server_name, remote](const Json& arguments, std::stop_token token) {
                               return call_remote_tool(server_name, remote, arguments, token);
                             });
      registry.set_previewer(name, [server_name, remote](const Json& arguments) {
        return Json{{"kind", "mcp"}, {"server", server_name}, {"tool", remote}, {"arguments", arguments}};
      });
      std::vector<std::string> words{"mcp"};
      if (const std::string lowered = text::to_lower(server.name); !lowered.empty()) words.push_back(lowered);
      registry.add_prompt_words(name, std::move(words));
      // A prompt that shares a word with the tool's name or description
      // reaches it too ("echo hello", "search my notes").
      registry.add_prompt_terms(name, remote + " " + description);
      ++count;
    }
  }
  return count;
}

// The server enum lists only non-deny servers, sorted by name. The status tool is registered even
// when every server is "deny", but the list and call tools are not.
void McpBridge::register_tools(ToolRegistry& registry) {
  if (enabled_.empty()) return;
  Json names = Json::array();
  std::vector<std::string> sorted;
  for (const McpServerConfig& server : enabled_) {
    if (server.risk != RISK_DENY) sorted.push_back(server.name);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) names.push_back(name);
  std::vector<std::string> words{"mcp"};
  for (const std::string& name : sorted) {
    if (const std::string lowered = text::to_lower(name); !lowered.empty()) words.push_back(lowered);
  }
  const Json server_property = {{"type", "string"}, {"enum", names}};

  registry.register_tool(ToolSpec("mcp_registry_status", std::string(MCP_REGISTRY_STATUS_DESCRIPTION),
                                  object_schema(Json::object(), Json::array()), "safe"),
                         [this](const Json& arguments, std::stop_token) { return registry_status(arguments); });
  registry.add_prompt_words("mcp_registry_status", words);
  // Only "deny" servers: nothing that could be listed or called.
  if (sorted.empty()) return;
  registry.register_tool(ToolSpec("mcp_list_tools", std::string(MCP_LIST_TOOLS_DESCRIPTION),
                                  object_schema(Json{{"server", server_property}}, Json::array({"server"})), "safe"),
                         [this](const Json& arguments, std::stop_token stop) { return list_tools(arguments, stop); });
  registry.register_tool(
      ToolSpec("mcp_call_tool", std::string(MCP_CALL_TOOL_DESCRIPTION),
               object_schema(Json{{"server", server_property},
                                  {"tool", {{"type", "string"}}},
                                  {"arguments", {{"type", "object"}}}},
                             Json::array({"server", "tool", "arguments"})),
               "confirm"),
      [this](const Json& arguments, std::stop_token stop) { return call_tool(arguments, stop); });
  for (const char* name : {"mcp_list_tools", "mcp_call_tool"}) registry.add_prompt_words(name, words);
}

ToolResult McpBridge::registry_status(const Json&) const {
  Json rows = Json::array();
  for (const McpServerConfig& server : enabled_) {
    // endpoint_configured checks the field the transport needs: the URL for http, and the command
    // for anything else.
    const bool configured = server.transport == "http" ? server.url.has_value() : server.command.has_value();
    rows.push_back(Json{{"name", server.name},
                        {"transport", server.transport},
                        {"permission", server.risk},
                        {"enabled", server.enabled},
                        {"endpoint_configured", configured}});
  }
  const std::size_t count = rows.size();
  return ToolResult(true, json::dump_spaced(rows), Json{{"servers", count}});
}

// Checks a name coming from a model or a registered handler: an unknown, "deny" or incomplete
// server throws before any session is touched.
const McpServerConfig& McpBridge::server_named(const std::string& name) const {
  const auto found =
      std::find_if(enabled_.begin(), enabled_.end(), [&](const McpServerConfig& server) { return server.name == name; });
  if (found == enabled_.end()) throw ValidationError(std::string(MCP_UNKNOWN_SERVER_MESSAGE) + name);
  if (found->risk == RISK_DENY) throw PolicyError(std::string(TOOL_DENIED_MESSAGE));
  if (found->transport == "stdio" && !found->command) throw ValidationError(std::string(MCP_STDIO_NEEDS_COMMAND));
  if (found->transport == "http" && !found->url) throw ValidationError(std::string(MCP_HTTP_NEEDS_URL));
  return *found;
}

ToolResult McpBridge::list_tools(const Json& arguments, std::stop_token stop) {
  const McpServerConfig& server = server_named(text_argument(arguments, "server"));
  const Deadline deadline = call_deadline(server);
  const Json tools =
      with_session(server, deadline, stop, [&](McpSession& session) { return session.list_tools(deadline, stop); });
  Json listed = Json::array();
  for (const Json& tool : tools) {
    if (!tool.is_object()) continue;
    listed.push_back(Json{{"name", tool.value("name", Json(""))},
                          {"description", tool.value("description", Json(""))},
                          {"inputSchema", tool.value("inputSchema", Json::object())}});
  }
  return ToolResult(true, json::dump_spaced(listed));
}

ToolResult McpBridge::call_tool(const Json& arguments, std::stop_token stop) {
  const std::string tool = text_argument(arguments, "tool");
  // Models often ask the generic call tool for the listing.
  if (tool == "list_tools" || tool == "mcp_list_tools") return list_tools(arguments, stop);
  const Json missing = Json::object();
  const auto found = arguments.find("arguments");
  // A missing "arguments" becomes an empty object; call_remote_tool then rejects anything that is
  // not an object.
  return call_remote_tool(text_argument(arguments, "server"), tool, found != arguments.end() ? *found : missing, stop);
}

ToolResult McpBridge::call_remote_tool(const std::string& server_name, const std::string& tool, const Json& arguments,
                                       std::stop_token stop) {
  const McpServerConfig& server = server_named(server_name);
  // null is accepted and sent as {}; any other non-object value throws before a session is opened.
  if (!arguments.is_null() && !arguments.is_object()) throw ArgumentTypeError("arguments", "object");
  const Json remote_arguments = arguments.is_null() ? Json::object() : arguments;
  const Deadline deadline = call_deadline(server);
  const Json result = with_session(server, deadline, stop, [&](McpSession& session) {
    return session.call_tool(tool, remote_arguments, deadline, stop);
  });
  // Only a boolean isError that is true marks failure; a missing or non-boolean isError counts as
  // success.
  const bool failed = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  return ToolResult(!failed, mcp_result_content(result));
}

// Returns a copy taken under the lock, so it never shows a report halfway through a discover
// update.
std::vector<McpServerReport> McpBridge::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace zorvik
