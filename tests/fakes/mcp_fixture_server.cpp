// A scripted MCP server over stdio for the client's tests. Speaks the protocol
// properly unless told otherwise by its arguments:
//   --version=V        answer the handshake with protocol version V
//   --silent           never answer anything
//   --banner           print non-JSON lines, broken UTF-8 and a lone
//                      surrogate before every reply
//   --wrong-id         send a reply with an id nobody asked for first
//   --ask-client       send a ping and an unknown request to the client before
//                      answering tools/list; record the answers in tools/list
//   --notify=N         send N notifications before every reply
//   --stderr=BYTES     write BYTES to standard error before the handshake reply
//   --long-line        send one line over the client's cap instead of a reply
//   --bad-names        list tools with dots, slashes, long and duplicate names,
//                      a bad schema and a 1 MB description
//   --grandchild       start a child that holds the pipes and outlives us
//   --stubborn         ignore SIGTERM and the end of input
//   --stop-reading     never read the input again once the tool list's last
//                      page is sent
//   --pid-file=PATH    write our process id to PATH at the start
//   --list-tools-tool  also list a remote tool named "list_tools"
//   --silent-if=PATH   like --silent when PATH exists at the start
//   --pages=N          list N pages of one tool with a 1 MiB description each
//   --revisions=R      which revisions it accepts: "handshake" (the default:
//                      server/discover is an unknown method), "stateless"
//                      (no initialize; every request needs its `_meta`) or
//                      "both"
//   --stateless-version=V  the stateless revision it serves (2026-07-28)
//   --discover-lies    answer server/discover with 2026-07-28 whatever it
//                      serves, then refuse stateless requests naming only
//                      the handshake revision
//   --silent-discover  never answer server/discover
//   --ttl=MS           the ttlMs of its tool list pages (absent otherwise)
//   --input-required=K the tool "ask" answers "input_required": K "state"
//                      asks to be sent again with a request state (then
//                      completes), K "elicit" asks for an elicitation and a
//                      sampling (never completes)
//   --log=PATH         append every message it reads to PATH, one a line
// Tools: echo {text}, add {a, b} (structured), fail (error result), image,
// env {name}, sleep (never answers), crash (ends with status 3 mid-call),
// count (how many calls this process served); not listed: null_id_error
// (answered by an error whose id is null, as for a request not understood).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "zorvik/platform/json.hpp"

using zorvik::Json;

namespace {

std::string version = "2025-11-25";
bool silent = false, banner = false, wrong_id = false, ask_client = false, long_line = false, bad_names = false;
bool list_tools_tool = false;
std::string revisions = "handshake", stateless_version = "2026-07-28", input_required, log_path;
bool discover_lies = false, silent_discover = false;
long ttl = -1;
long notify = 0, stderr_bytes = 0, pages = 0;
int calls = 0;
Json client_answers = Json::array();

void send(const Json& message) {
  if (banner) {
    std::cout << "Server starting... (banner)\n";
    std::cout << "\xff\xfe not utf-8 {\n";
    std::cout << R"({"jsonrpc":"2.0","method":"x","params":{"t":"\ud800"}})" << "\n";
  }
  for (long i = 0; i < notify; ++i) {
    std::cout << R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"n"}})"
              << "\n";
  }
  if (wrong_id && message.contains("id")) {
    std::cout << zorvik::json::dump(Json{{"jsonrpc", "2.0"}, {"id", 987654}, {"result", {{"wrong", true}}}}) << "\n";
  }
  std::cout << zorvik::json::dump(message) << "\n" << std::flush;
}

Json tool(const std::string& name, const std::string& description, Json properties = Json::object()) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", {{"type", "object"}, {"properties", properties}}}};
}

Json text_result(const std::string& text, bool error = false) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", error}};
}

Json read_message() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto message = zorvik::json::try_parse(line)) return *message;
  }
  return nullptr;
}

Json list_page(const Json& params) {
  if (bad_names) {
    Json tools = Json::array();
    tools.push_back(tool("files.read/all", "dotted"));
    tools.push_back(tool("files_read_all", "clash after mending"));
    tools.push_back(tool(std::string(80, 'x'), "long"));
    tools.push_back(tool("dup", "first"));
    tools.push_back(tool("dup", "second"));
    tools.push_back(Json{{"name", "bad_schema"}, {"inputSchema", "not an object"}});
    tools.push_back(Json{{"description", "no name"}});
    tools.push_back(tool("huge", std::string(1024 * 1024, 'd')));
    return Json{{"tools", tools}};
  }
  const std::string cursor = params.is_object() ? zorvik::json::string_or(params, "cursor") : "";
  if (pages > 0) {
    const long page = cursor.empty() ? 1 : std::stol(cursor);
    Json result{{"tools", Json::array({tool("t" + std::to_string(page), std::string(1024 * 1024, 'd'))})}};
    if (page < pages) result["nextCursor"] = std::to_string(page + 1);
    return result;
  }
  if (cursor.empty()) {
    Json tools = Json::array({tool("echo", "Echoes the text", {{"text", {{"type", "string"}}}}),
                              tool("add", "Adds two numbers", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}),
                              tool("fail", "Always fails"), tool("image", "")});
    return Json{{"tools", tools}, {"nextCursor", "page-2"}};
  }
  Json tools = Json::array({tool("env", "A variable", {{"name", {{"type", "string"}}}}), tool("sleep", "Never answers"),
                            tool("crash", "Ends mid-call"), tool("count", "Calls served")});
  if (list_tools_tool) tools.push_back(tool("list_tools", "A remote tool that happens to be named so"));
  if (!input_required.empty()) tools.push_back(tool("ask", "Needs input"));
  Json page{{"tools", tools}};
  if (ask_client) page["clientAnswers"] = client_answers;
  return page;
}

Json call(const Json& params) {
  ++calls;
  const std::string name = zorvik::json::string_or(params, "name");
  const Json arguments = params.value("arguments", Json::object());
  if (name == "echo") return text_result("Echo: " + zorvik::json::string_or(arguments, "text"));
  if (name == "add") {
    const double sum = zorvik::json::number_or(arguments, "a") + zorvik::json::number_or(arguments, "b");
    Json result = text_result("The sum is " + std::to_string(sum));
    result["structuredContent"] = {{"sum", sum}};
    return result;
  }
  if (name == "fail") return text_result("it went wrong", true);
  if (name == "image") {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a picture"}},
                                         Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(5380, 'A')}},
                                         Json{{"type", "resource_link"}, {"uri", "file:///x.txt"}, {"name", "x"}}})}};
  }
  if (name == "env") {
    const char* value = std::getenv(zorvik::json::string_or(arguments, "name").c_str());
    return text_result(value ? value : "(unset)");
  }
  if (name == "count") return text_result(std::to_string(calls));
  if (name == "list_tools") return text_result("remote list_tools ran");
  if (name == "ask" && input_required == "state") {
    const std::string state = zorvik::json::string_or(params, "requestState");
    if (state.empty()) return Json{{"resultType", "input_required"}, {"requestState", "round-1"}};
    if (state == "round-1") return Json{{"resultType", "input_required"}, {"requestState", "round-2"}};
    return text_result("answered with " + state);
  }
  if (name == "ask") {
    return Json{{"resultType", "input_required"},
                {"inputRequests",
                 {{"github_login",
                   {{"method", "elicitation/create"},
                    {"params", {{"mode", "form"}, {"message", "Your login?"}, {"requestedSchema", {{"type", "object"}}}}}}},
                  {"capital", {{"method", "sampling/createMessage"}, {"params", {{"messages", Json::array()}, {"maxTokens", 10}}}}}}},
                {"requestState", "never-enough"}};
  }
  return text_result("unknown tool " + name, true);
}

Json handshake_versions() { return Json::array({version}); }

// The revisions this server serves, newest first.
Json served_versions() {
  Json served = Json::array();
  if (revisions != "handshake") served.push_back(stateless_version);
  if (revisions != "stateless") served.push_back(version);
  return served;
}

Json unsupported_version(const std::string& requested, const Json& supported) {
  return Json{{"code", -32022},
              {"message", "Unsupported protocol version: " + requested},
              {"data", {{"supported", supported}, {"requested", requested}}}};
}

// The answer to a request that names a stateless revision in its `_meta`:
// an error, or nothing when it is served.
std::optional<Json> refuse_stateless(const std::string& method, const Json& params) {
  const Json meta = params.value("_meta", Json::object());
  const std::string requested = zorvik::json::string_or(meta, "io.modelcontextprotocol/protocolVersion");
  if (discover_lies) {
    if (method == "server/discover") return std::nullopt;
    return unsupported_version(requested, handshake_versions());
  }
  if (revisions == "handshake") return Json{{"code", -32601}, {"message", "Method not found"}};
  if (requested != stateless_version) return unsupported_version(requested, served_versions());
  if (!meta.contains("io.modelcontextprotocol/clientCapabilities")) {
    return Json{{"code", -32602}, {"message", "Invalid params: _meta lacks clientCapabilities"}};
  }
  return std::nullopt;
}

bool is_stateless_request(const Json& params) {
  return params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
         params["_meta"].contains("io.modelcontextprotocol/protocolVersion");
}

void log_message(const Json& message) {
  if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << zorvik::json::dump(message) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool grandchild = false, stubborn = false, stop_reading = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--version=")) version = arg.substr(10);
    else if (arg == "--silent") silent = true;
    else if (arg == "--banner") banner = true;
    else if (arg == "--wrong-id") wrong_id = true;
    else if (arg == "--ask-client") ask_client = true;
    else if (arg.starts_with("--notify=")) notify = std::stol(arg.substr(9));
    else if (arg.starts_with("--stderr=")) stderr_bytes = std::stol(arg.substr(9));
    else if (arg == "--long-line") long_line = true;
    else if (arg == "--bad-names") bad_names = true;
    else if (arg == "--grandchild") grandchild = true;
    else if (arg == "--stubborn") stubborn = true;
    else if (arg == "--stop-reading") stop_reading = true;
    else if (arg == "--list-tools-tool") list_tools_tool = true;
    else if (arg.starts_with("--pages=")) pages = std::stol(arg.substr(8));
    else if (arg.starts_with("--silent-if=")) silent = silent || std::ifstream(arg.substr(12)).good();
    else if (arg.starts_with("--pid-file=")) std::ofstream(arg.substr(11)) << ::getpid() << "\n";
    else if (arg.starts_with("--revisions=")) revisions = arg.substr(12);
    else if (arg.starts_with("--stateless-version=")) stateless_version = arg.substr(20);
    else if (arg == "--discover-lies") discover_lies = true;
    else if (arg == "--silent-discover") silent_discover = true;
    else if (arg.starts_with("--ttl=")) ttl = std::stol(arg.substr(6));
    else if (arg.starts_with("--input-required=")) input_required = arg.substr(17);
    else if (arg.starts_with("--log=")) log_path = arg.substr(6);
  }
  if (stubborn) ::signal(SIGTERM, SIG_IGN);
  if (grandchild && ::fork() == 0) {
    ::setsid();  // out of the group: only the pipes tie it to the client
    ::sleep(3);
    return 0;
  }
  for (;;) {
    Json message = read_message();
    if (message.is_null()) {
      if (stubborn) {
        for (;;) ::pause();
      }
      return 0;
    }
    log_message(message);
    if (silent || !message.contains("id")) continue;
    const std::string method = zorvik::json::string_or(message, "method");
    const Json id = message["id"];
    const Json params = message.value("params", Json::object());
    Json reply{{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "server/discover" && silent_discover) continue;
    const bool stateless = is_stateless_request(params);
    if (stateless) {
      if (std::optional<Json> error = refuse_stateless(method, params)) {
        reply["error"] = *error;
        send(reply);
        continue;
      }
    }
    if (method == "server/discover") {
      reply["result"] = {{"resultType", "complete"},
                         {"supportedVersions", discover_lies ? Json::array({"2026-07-28"}) : served_versions()},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"_meta", {{"io.modelcontextprotocol/serverInfo", {{"name", "fixture"}, {"version", "2.0.0"}}}}},
                         {"ttlMs", 0},
                         {"cacheScope", "public"}};
    } else if (method == "initialize" && revisions == "stateless") {
      reply["error"] = unsupported_version(zorvik::json::string_or(params, "protocolVersion"), served_versions());
    } else if (method == "initialize") {
      if (stderr_bytes > 0) {
        const std::string chunk(65536, 'e');
        for (long written = 0; written < stderr_bytes; written += static_cast<long>(chunk.size())) std::cerr << chunk;
        std::cerr << "\nlast words of the fixture\n" << std::flush;
      }
      reply["result"] = {{"protocolVersion", version},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "fixture"}, {"version", "1.2.3"}}}};
    } else if (method == "tools/list") {
      if (ask_client && client_answers.empty()) {
        std::cout << R"({"jsonrpc":"2.0","id":"s1","method":"ping"})" << "\n"
                  << R"({"jsonrpc":"2.0","id":"s2","method":"sampling/createMessage","params":{}})" << "\n"
                  << std::flush;
        client_answers.push_back(read_message());
        client_answers.push_back(read_message());
      }
      reply["result"] = list_page(params);
      if (ttl >= 0) {
        reply["result"]["ttlMs"] = ttl;
        reply["result"]["cacheScope"] = "public";
      }
    } else if (method == "tools/call") {
      const std::string name = zorvik::json::string_or(params, "name");
      if (name == "sleep") continue;
      if (name == "null_id_error") {
        send(Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
        continue;
      }
      if (name == "crash") {
        std::cerr << "fixture crashed on purpose\n" << std::flush;
        std::_Exit(3);
      }
      if (long_line) {
        std::cout << R"({"jsonrpc":"2.0","id":)" << zorvik::json::dump(id) << R"(,"result":{"pad":")"
                  << std::string(17 * 1024 * 1024, 'p') << "\"}}\n" << std::flush;
        continue;
      }
      reply["result"] = call(params);
    } else if (method == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    if (stateless && reply.contains("result") && !reply["result"].contains("resultType")) {
      reply["result"]["resultType"] = "complete";
    }
    send(reply);
    if (stop_reading && method == "tools/list" && !reply["result"].contains("nextCursor")) {
      for (;;) ::pause();
    }
  }
}
