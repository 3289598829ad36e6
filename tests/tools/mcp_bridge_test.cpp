/*
 * Exercises the MCP client and bridge end to end against a fixture server program started as a
 * child over stdio, with command-line flags that make it add noise, stay silent, crash, send
 * over-long lines or stop reading. McpSession tests drive one session directly. McpTest tests
 * build a ToolRegistry over a temporary home and let McpBridge discover servers, register their
 * tools under mended public names and route registry calls to kept sessions. Timing checks use
 * generous upper bounds so they catch hangs rather than measure speed. Process checks use pid
 * files the fixture writes, to prove whether a server started and whether it outlived its owner.
 */
#include "zorvik/source_paths.hpp"
#include "zorvik/tools/mcp_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/piped_child.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/tools/mcp_client.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Builds a stdio entry for the fixture program with the given flags, with risk set to safe. Tests
// that need deny, a time limit or extra env set them on the returned copy.
McpServerConfig fixture(std::string name, std::vector<std::string> args = {}) {
  McpServerConfig server;
  server.name = std::move(name);
  server.command = MCP_FIXTURE_SERVER;
  server.args = std::move(args);
  server.risk = "safe";
  return server;
}

// Gives each test a registry over a fresh temporary home. Members are built in declaration order:
// policy_ reads settings_.policy, so settings_ must stay above it. registry_ is given *store_ and,
// being declared later, is destroyed before it.
class McpTest : public ::testing::Test {
 protected:
  McpTest() {
    settings_.project_root = home_.path();
    // The database and audit log are placed under the temporary home rather than the user's own.
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_);
  }
  // Public names of every registered tool, in the registry's own order, so whole lists can be
  // compared at once.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ToolSpec& spec : registry_->specs()) out.push_back(spec.name);
    return out;
  }

  testing::TempHome home_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<ToolRegistry> registry_;
};

// Signal 0 only tests whether the pid can be signalled. A zombie not yet reaped still counts, so a
// false result also shows the child was waited for.
bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The process id a fixture started with --pid-file wrote, or 0 when none
// started.
long started_pid(const stdfs::path& pid_file) {
  // std::stol throws when the file holds no leading number, so a malformed pid file fails the test
  // with an exception rather than reading as 0.
  const std::optional<std::string> text = fs::try_read_file(pid_file);
  return text ? std::stol(*text) : 0;
}

// Runs `call` with a stop token that fires after `limit`, so that a wait
// that would never end fails the test instead of hanging it.
template <typename Call>
auto with_watchdog(std::chrono::seconds limit, Call call) {
  // give_up is declared before the watchdog, so it outlives the thread that may touch it. On
  // return the jthread is destroyed first, requesting its own stop and joining.
  std::stop_source give_up;
  std::jthread watchdog([&give_up, limit](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so wait_for returns only when the limit passes or done is
    // requested. done is requested by the jthread's destructor once call has returned, and in that
    // case give_up must not fire.
    if (!woken.wait_for(lock, done, limit, [] { return false; }) && !done.stop_requested()) give_up.request_stop();
  });
  // The token only helps if call hands it to something that honours it, as call_tool does with its
  // stop argument.
  return call(give_up.get_token());
}

// Whatever noise a server adds around its messages, the session reads the
// replies that belong to it: all eight tools across two pages, Arabic intact.
TEST(McpSession, ReadsRepliesThroughNoise) {
  // Each flag set starts a new fixture; the empty list is the plain case.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--banner"}, {"--wrong-id"}, {"--notify=20000"}, {"--ask-client"}, {"--stderr=20971520"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : args.front());
    // open_stdio takes an absolute steady-clock deadline; 20 seconds only bounds a hang.
    auto session = McpSession::open_stdio(fixture("f", args), std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(session->info().protocol_version, "2025-11-25");
    EXPECT_EQ(session->info().name, "fixture");
    EXPECT_EQ(session->info().version, "1.2.3");
    const Json tools = session->list_tools();
    ASSERT_EQ(tools.size(), 8u);
    // Index 7 is reachable only if the second page was fetched and appended after the first.
    EXPECT_EQ(tools[7]["name"], "count");
    const Json result = session->call_tool("echo", {{"text", "مرحبا بالعالم"}});
    EXPECT_EQ(result["content"][0]["text"], "Echo: مرحبا بالعالم");
    // The fixture reports, in the clientAnswers field of a later page, what the client sent back
    // to the server's own requests.
    if (args == std::vector<std::string>{"--ask-client"}) {
      // The server's ping was answered, its other request refused by name.
      ASSERT_EQ(session->list_tools().size(), 8u);
      const Json page = session->request("tools/list", {{"cursor", "page-2"}});
      EXPECT_EQ(page["clientAnswers"][0]["id"], "s1");
      EXPECT_EQ(page["clientAnswers"][0]["result"], Json::object());
      EXPECT_EQ(page["clientAnswers"][1]["id"], "s2");
      // -32601 is the JSON-RPC code for an unknown method.
      EXPECT_EQ(page["clientAnswers"][1]["error"]["code"], -32601);
    }
    if (args == std::vector<std::string>{"--stderr=20971520"}) {
      const std::string tail = session->stderr_tail();
      // The tail is capped by size yet still holds the final message, so it is the end of the
      // stream that is kept, not its start.
      EXPECT_LE(tail.size(), MCP_STDERR_TAIL_BYTES);
      EXPECT_NE(tail.find("last words of the fixture"), std::string::npos);
    }
  }
}

TEST(McpSession, AcceptsTheKnownVersionsAndRefusesOthersByName) {
  // Each listed protocol version is echoed back as the negotiated one.
  for (const char* version : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    auto session = McpSession::open_stdio(fixture("f", {std::string("--version=") + version}));
    EXPECT_EQ(session->info().protocol_version, version);
  }
  try {
    // An unlisted version must throw, and the message must name the version that was refused.
    McpSession::open_stdio(fixture("f", {"--version=1999-01-01"}));
    FAIL() << "an unknown version was accepted";
  } catch (const McpError& error) {
    EXPECT_NE(std::string(error.what()).find("1999-01-01"), std::string::npos) << error.what();
  }
}

TEST(McpSession, FailsClearlyOnLongLinesSilenceAndCancel) {
  {
    // Hitting the line limit leaves the session dead rather than resynchronised, as the alive
    // check below shows.
    auto session = McpSession::open_stdio(fixture("f", {"--long-line"}));
    try {
      session->call_tool("echo", {{"text", "x"}});
      FAIL() << "an over-long line was taken";
    } catch (const McpError& error) {
      EXPECT_NE(std::string(error.what()).find(std::to_string(MCP_MAX_LINE_BYTES)), std::string::npos) << error.what();
    }
    EXPECT_FALSE(session->alive());
  }
  {
    const auto started = std::chrono::steady_clock::now();
    try {
      // The handshake gets 300 ms against a server that never answers. The 5 s bound only catches
      // a wait that ignored the deadline.
      McpSession::open_stdio(fixture("f", {"--silent"}), started + 300ms);
      FAIL() << "a silent server passed the handshake";
    } catch (const McpError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::TimedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    auto session = McpSession::open_stdio(fixture("f"));
    std::stop_source stop;
    // Cancels from another thread while call_tool waits on the fixture's sleep tool; the jthread
    // joins at scope end.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    // std::nullopt gives the call no deadline, so only the stop token can end it. The error is
    // CancelledError, not a timeout.
    EXPECT_THROW(session->call_tool("sleep", Json::object(), std::nullopt, stop.get_token()), CancelledError);
    // The session stays usable after a cancelled call.
    EXPECT_EQ(session->call_tool("echo", {{"text", "again"}})["content"][0]["text"], "Echo: again");
  }
}

// A server that ignores the end of its input and SIGTERM, and one that left a
// grandchild holding the pipes: closing returns promptly and the server is
// gone.
TEST(McpSession, CloseEndsStubbornServers) {
  for (const char* flag : {"--stubborn", "--grandchild"}) {
    SCOPED_TRACE(flag);
    auto session = McpSession::open_stdio(fixture("f", {flag}));
    ASSERT_TRUE(session->alive());
    const auto started = std::chrono::steady_clock::now();
    session->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(session->alive());
  }
}

// An error the server could not tie to a request ("id": null) answers the
// request in flight, even one without a time limit.
TEST(McpSession, AnErrorWithANullIdEndsTheWaitingRequest) {
  auto session = McpSession::open_stdio(fixture("f"));
  // This untimed call would wait forever if the reply were not matched. After 20 s the token
  // cancels it, so the test fails instead of hanging.
  with_watchdog(20s, [&](std::stop_token stop) {
    try {
      session->call_tool("null_id_error", Json::object(), std::nullopt, stop);
      FAIL() << "the error reply was not taken as the answer";
    } catch (const McpError& error) {
      EXPECT_NE(std::string(error.what()).find("Parse error"), std::string::npos) << error.what();
    }
  });
  // The session still answers, so the null-id error did not disturb the next request.
  EXPECT_EQ(session->call_tool("echo", {{"text", "after"}})["content"][0]["text"], "Echo: after");
}

TEST(McpSession, ATooLongToolListFails) {
  // A short paged list is gathered whole.
  EXPECT_EQ(McpSession::open_stdio(fixture("f", {"--pages=3"}))->list_tools().size(), 3u);
  // Twenty pages of 1 MiB each pass every page's own limit, not the total.
  auto session = McpSession::open_stdio(fixture("f", {"--pages=20"}));
  try {
    session->list_tools();
    FAIL() << "a list over the total limit was taken";
  } catch (const McpError& error) {
    // The message names the total limit in bytes, which tells it apart from the per-line limit.
    EXPECT_NE(std::string(error.what()).find(std::to_string(MCP_MAX_TOOL_LIST_BYTES) + " bytes"), std::string::npos)
        << error.what();
  }
}

// A NUL byte would reach the program as a shorter text than the one checked:
// refused, and nothing starts (the fixture would write its pid file).
TEST(McpSession, ANulInArgumentsOrEnvironmentIsRefusedBeforeStarting) {
  testing::TempDir directory;
  const stdfs::path pid_file = directory.path() / "started.pid";
  // std::string("\0x", 2) keeps a real NUL followed by x; a plain literal would end at the NUL.
  McpServerConfig in_argument = fixture("f", {"--pid-file=" + pid_file.string() + std::string("\0x", 2)});
  McpServerConfig in_environment = fixture("f", {"--pid-file=" + pid_file.string()});
  // The same embedded NUL, this time inside an environment value.
  in_environment.env["SETTING"] = std::string("a\0b", 3);
  for (const McpServerConfig& server : {in_argument, in_environment}) {
    try {
      McpSession::open_stdio(server);
      FAIL() << "a NUL byte was passed on";
    } catch (const McpError& error) {
      EXPECT_NE(std::string(error.what()).find("embedded null byte"), std::string::npos) << error.what();
    }
    // Both entries share one pid file, so its absence after each attempt shows that neither child
    // started.
    EXPECT_FALSE(stdfs::exists(pid_file));
  }
}

TEST(McpEnvironment, KeepsOurSecretsUnlessTheEntrySetsThem) {
  testing::TempHome home;
  // Secret-looking variables are set in this process to see whether the child inherits them;
  // HARMLESS_SETTING is the control.
  home.set_env("ZORVIK_CLOUD_API_KEY", "cloud-secret");
  home.set_env("OPENAI_API_KEY", "openai-secret");
  home.set_env("GITHUB_TOKEN", "token-secret");
  home.set_env("HARMLESS_SETTING", "kept");
  home.write(".env", "FROM_DOT_ENV=dot-secret\n");
  // merge_env_file loads the .env into this process's environment. Values from it must be withheld
  // from the child just like the named keys.
  merge_env_file(home.path() / ".env");
  auto session = McpSession::open_stdio(fixture("f"));
  for (const char* name : {"ZORVIK_CLOUD_API_KEY", "OPENAI_API_KEY", "GITHUB_TOKEN", "FROM_DOT_ENV"}) {
    EXPECT_EQ(session->call_tool("env", {{"name", name}})["content"][0]["text"], "(unset)") << name;
  }
  EXPECT_EQ(session->call_tool("env", {{"name", "HARMLESS_SETTING"}})["content"][0]["text"], "kept");
  // The child's PATH begins with the fixture program's own folder.
  const std::string path = session->call_tool("env", {{"name", "PATH"}})["content"][0]["text"];
  EXPECT_TRUE(path.starts_with(stdfs::path(MCP_FIXTURE_SERVER).parent_path().string())) << path;

  // A key set explicitly in the entry's env is passed on, even though the same name is withheld by
  // default.
  McpServerConfig with_key = fixture("f");
  with_key.env["OPENAI_API_KEY"] = "given-on-purpose";
  auto keyed = McpSession::open_stdio(with_key);
  EXPECT_EQ(keyed->call_tool("env", {{"name", "OPENAI_API_KEY"}})["content"][0]["text"], "given-on-purpose");
  // FROM_DOT_ENV was put into this process by merge_env_file, so it is removed here to keep it out
  // of later tests.
  os::unset_env("FROM_DOT_ENV");
}

TEST(McpProgramLookup, SearchesTheUsualFoldersAfterAShortPath) {
  testing::TempDir home;
  // Writes a stub executable named tool-x into folder, creating the folders first.
  const auto make_program = [](const stdfs::path& folder) {
    stdfs::create_directories(folder);
    fs::atomic_write(folder / "tool-x", "#!/bin/sh\n");
    stdfs::permissions(folder / "tool-x", stdfs::perms::owner_all);
  };
  make_program(home.path() / ".nvm/versions/node/v9.11.2/bin");
  make_program(home.path() / ".nvm/versions/node/v20.10.0/bin");
  // A version folder that lacks the program.
  stdfs::create_directories(home.path() / ".nvm/versions/node/v18.0.0/bin");
  const auto folders = process::extra_program_folders(home.path());
  ASSERT_FALSE(folders.empty());
  // The newest version comes first when compared by number; a textual sort would put v9 ahead of
  // v20.
  EXPECT_EQ(folders.front(), home.path() / ".nvm/versions/node/v20.10.0/bin");
  // tool-x is not on the given PATH, so it can only be found in the extra folders.
  EXPECT_EQ(process::find_program_in("tool-x", "/usr/bin:/bin", folders),
            home.path() / ".nvm/versions/node/v20.10.0/bin/tool-x");
  // A PATH entry that does not exist is skipped, and the search goes on to /bin.
  EXPECT_EQ(process::find_program_in("sh", "/nowhere:/bin", folders), stdfs::path("/bin/sh"));

  try {
    // The NotFound error lists the folders that were searched.
    resolve_mcp_program("no-such-mcp-program-here");
    FAIL();
  } catch (const McpError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_NE(std::string(error.what()).find("searched: "), std::string::npos) << error.what();
  }
}

TEST(McpNames, MendsNamesThatChatInterfacesRefuse) {
  // Characters outside letters, digits and underscore become underscores, and the parts are joined
  // as mcp_, the server, an underscore, then the tool.
  EXPECT_EQ(mcp_public_tool_name("my-files", "read-file"), "mcp_my_files_read_file");
  EXPECT_EQ(mcp_public_tool_name("personal", "calculate"), "mcp_personal_calculate");
  EXPECT_EQ(mcp_public_tool_name("fs", "files.read/all"), "mcp_fs_files_read_all");
  EXPECT_EQ(mcp_public_tool_name("ملفات", "x"), "mcp_______x");  // one "_" per character
  // A 100-character tool name is cut to the limit. Yet 100 and 101 characters still give different
  // names, so the cut form keeps something that tells them apart.
  const std::string long_name = mcp_public_tool_name("s", std::string(100, 'a'));
  EXPECT_EQ(long_name.size(), MCP_TOOL_NAME_LIMIT);
  EXPECT_NE(long_name, mcp_public_tool_name("s", std::string(101, 'a')));
}

TEST(McpResults, ConvertsContentBlocks) {
  const Json structured = {{"structuredContent", {{"sum", 5}}},
                           {"content", Json::array({Json{{"type", "text"}, {"text", "The sum is 5"}}})}};
  // When structuredContent is present it is used in place of the text blocks.
  EXPECT_EQ(mcp_result_content(structured), R"([{"sum": 5}])");
  const Json mixed = {{"content", Json::array({Json{{"type", "text"}, {"text", "صورة"}},
                                               Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "QUJD"}},
                                               Json{{"type", "resource_link"}, {"uri", "file:///a"}, {"name", "a"}}})}};
  // An image is summarised, not copied: its mime type and the length of its data field, 4 for the
  // four characters of QUJD. A resource link becomes its uri and name in brackets.
  EXPECT_EQ(mcp_result_content(mixed),
            R"(["صورة", {"image": true, "mimeType": "image/png", "bytes_base64": 4}, "[link file:///a a]"])");
  // An empty structuredContent object is not used; the empty content array gives [].
  EXPECT_EQ(mcp_result_content({{"structuredContent", Json::object()}, {"content", Json::array()}}), "[]");
}

TEST_F(McpTest, DiscoversServersAtOnceAndCallsThroughKeptSessions) {
  // The silent entry must fail within the 1500 ms discovery budget, and the disabled one is never
  // started.
  McpServerConfig failing = fixture("broken", {"--silent"});
  McpServerConfig disabled = fixture("off");
  disabled.enabled = false;
  McpBridge bridge({fixture("local-fix"), failing, disabled});
  const auto started = std::chrono::steady_clock::now();
  // Only the working server's eight tools are counted, and discovering the servers at once keeps
  // the total time under 5 s.
  EXPECT_EQ(bridge.discover_and_register(*registry_, 1500ms), 8u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto specs = registry_->specs();
  ASSERT_EQ(specs.size(), 8u);
  // Public names join the entry's name with the tool's own, and specs keep the server's listing
  // order.
  EXPECT_EQ(specs[0].name, "mcp_local_fix_echo");
  EXPECT_EQ(specs[0].description, "MCP local-fix: Echoes the text");
  EXPECT_EQ(specs[3].description, "MCP local-fix: image");  // no description: its name
  EXPECT_EQ(specs[0].parameters["properties"]["text"]["type"], "string");
  // Discovery alone registers no bridge tools.
  EXPECT_FALSE(registry_->get("mcp_registry_status"));

  const auto reports = bridge.reports();
  // There is one report per entry, in configured order, disabled entries included.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, "ok");
  EXPECT_EQ(reports[0].tool_count, 8u);
  EXPECT_EQ(reports[0].endpoint, MCP_FIXTURE_SERVER);
  EXPECT_EQ(reports[1].state, "failed");
  EXPECT_FALSE(reports[1].error.empty());
  EXPECT_EQ(reports[2].state, "disabled");

  // One process serves every call.
  for (int i = 1; i <= 3; ++i) {
    // The count tool's result goes 1, 2, 3, which happens only if one server process serves every
    // call.
    const ToolResult counted = registry_->execute("mcp_local_fix_count", Json::object());
    EXPECT_EQ(counted.content, "[\"" + std::to_string(i) + "\"]");
  }
  const ToolResult sum = registry_->execute("mcp_local_fix_add", {{"a", 2}, {"b", 3}});
  EXPECT_TRUE(sum.ok);
  EXPECT_EQ(sum.content, R"([{"sum": 5.0}])");
  const ToolResult failed = registry_->execute("mcp_local_fix_fail", Json::object());
  // An error reported by the tool gives ok false while its text is kept as the content.
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.content, R"(["it went wrong"])");
  const ToolResult image = registry_->execute("mcp_local_fix_image", Json::object());
  EXPECT_NE(image.content.find(R"("bytes_base64": 5380)"), std::string::npos) << image.content;

  // A crash mid-call names its status and last words; the next call starts
  // the server again.
  const ToolResult crashed = registry_->execute("mcp_local_fix_crash", Json::object());
  EXPECT_FALSE(crashed.ok);
  EXPECT_NE(crashed.content.find("exit status 3"), std::string::npos) << crashed.content;
  EXPECT_NE(crashed.content.find("fixture crashed on purpose"), std::string::npos) << crashed.content;
  // The count starting again at 1 shows that a new process answered.
  EXPECT_EQ(registry_->execute("mcp_local_fix_count", Json::object()).content, R"(["1"])");

  // Prompts naming the server or MCP are offered its tools.
  EXPECT_TRUE(registry_->relevant_specs("hello there").empty());
  // A prompt naming the server, or naming MCP, offers all eight tools; an unrelated prompt offers
  // none.
  EXPECT_EQ(registry_->relevant_specs("use local-fix to echo").size(), 8u);
  EXPECT_EQ(registry_->relevant_specs("استخدم أدوات MCP").size(), 8u);
}

TEST_F(McpTest, TimeoutOfACallComesFromTheEntry) {
  McpServerConfig server = fixture("slow");
  // The entry's 0.3 s limit bounds each call made through the registry.
  server.timeout_seconds = 0.3;
  McpBridge bridge({server});
  ASSERT_EQ(bridge.discover_and_register(*registry_), 8u);
  const auto started = std::chrono::steady_clock::now();
  const ToolResult result = registry_->execute("mcp_slow_sleep", Json::object());
  EXPECT_FALSE(result.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A timed-out call leaves the server usable for the next one.
  EXPECT_TRUE(registry_->execute("mcp_slow_echo", {{"text", "still here"}}).ok);
}

TEST_F(McpTest, BadNamesAreMendedKeptApartAndCut) {
  McpBridge bridge({fixture("odd", {"--bad-names"})});
  // Every registered name must match the pattern chat interfaces accept, and no name may repeat.
  EXPECT_EQ(bridge.discover_and_register(*registry_), 7u);
  const Regex valid("^[A-Za-z0-9_-]{1,64}$");
  std::set<std::string> seen;
  for (const ToolSpec& spec : registry_->specs()) {
    EXPECT_TRUE(valid.contains(spec.name)) << spec.name;
    EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
    // Descriptions are checked against MCP_DESCRIPTION_LIMIT with 20 bytes of slack.
    EXPECT_LE(spec.description.size(), MCP_DESCRIPTION_LIMIT + 20);
    EXPECT_TRUE(spec.parameters.is_object());
  }
  // Punctuation in a tool name is mended the same way as in McpNames.
  EXPECT_TRUE(registry_->get("mcp_odd_files_read_all"));
}

TEST_F(McpTest, BridgeToolsWhenNoServerAnswered) {
  {
    McpBridge none({});
    // With no servers, or only disabled ones, register_tools adds no bridge tools at all.
    EXPECT_EQ(none.discover_and_register(*registry_), 0u);
    none.register_tools(*registry_);
    McpServerConfig off = fixture("off");
    off.enabled = false;
    McpBridge disabled({off});
    EXPECT_EQ(disabled.discover_and_register(*registry_), 0u);
    disabled.register_tools(*registry_);
    EXPECT_TRUE(names().empty());
  }
  McpServerConfig zeta = fixture("zeta", {"--silent"});
  McpServerConfig alpha = fixture("alpha");
  McpServerConfig no_command;
  no_command.name = "empty";
  McpBridge bridge({zeta, alpha, no_command});
  // register_tools adds the three bridge tools without discovering any remote tools.
  bridge.register_tools(*registry_);
  EXPECT_EQ(names(), (std::vector<std::string>{"mcp_registry_status", "mcp_list_tools", "mcp_call_tool"}));
  const ToolSpec list = registry_->get("mcp_list_tools")->spec;
  EXPECT_EQ(list.description, MCP_LIST_TOOLS_DESCRIPTION);
  // The server choices are sorted by name, not kept in configured order.
  EXPECT_EQ(list.parameters["properties"]["server"]["enum"], Json::array({"alpha", "empty", "zeta"}));
  // The generic call tool carries confirm risk, unlike the entries' safe risk.
  EXPECT_EQ(registry_->get("mcp_call_tool")->spec.risk, "confirm");

  const ToolResult status = registry_->execute("mcp_registry_status", Json::object());
  EXPECT_EQ(status.metadata["servers"], 3);
  const Json rows = json::parse(status.content);
  // Rows keep configured order, so index 2 is the entry with no command. It reports whether an
  // endpoint is configured rather than the endpoint itself.
  EXPECT_EQ(json::dump(rows[2]),
            R"({"name":"empty","transport":"stdio","permission":"confirm","enabled":true,"endpoint_configured":false})");
  // The status output never contains the command path.
  EXPECT_EQ(status.content.find(MCP_FIXTURE_SERVER), std::string::npos);

  // An unknown server and an entry without a command both get fixed messages instead of a started
  // process.
  EXPECT_EQ(registry_->execute("mcp_list_tools", {{"server", "nobody"}}).content, "خادم MCP غير مهيأ: nobody");
  EXPECT_EQ(registry_->execute("mcp_list_tools", {{"server", "empty"}}).content, "خادم stdio يحتاج command");
  // Asking mcp_call_tool for the tool mcp_list_tools returns the server's raw tool list as JSON.
  const ToolResult listed = registry_->execute("mcp_call_tool", {{"server", "alpha"}, {"tool", "mcp_list_tools"}}, true);
  ASSERT_TRUE(listed.ok) << listed.content;
  const Json tools = json::parse(listed.content);
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(json::dump(tools[0]), R"({"name":"echo","description":"Echoes the text","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}})");
  const ToolResult echoed = registry_->execute(
      "mcp_call_tool", {{"server", "alpha"}, {"tool", "echo"}, {"arguments", {{"text", "أهلاً"}}}}, true);
  EXPECT_EQ(echoed.content, R"(["Echo: أهلاً"])");
  // A prompt naming MCP offers the three bridge tools.
  EXPECT_EQ(registry_->relevant_specs("mcp please").size(), 3u);
}

// A server that stops reading its input after listing its tools: a call
// larger than the pipe holds gives up at the entry's time limit, closing the
// bridge from another thread mid-call does not wait for the writer, and no
// server process outlives the bridge.
TEST_F(McpTest, AServerThatStopsReadingHoldsNothingUp) {
  // 100 KiB of text, more than the pipe holds once the server stops reading.
  const std::string large(100 * 1024, 'x');
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "timeout_seconds 1" : "no limit, closed from another thread");
    const stdfs::path pid_file = home_.path() / (limited ? "limited.pid" : "unlimited.pid");
    McpServerConfig server = fixture("stuck", {"--stop-reading", "--pid-file=" + pid_file.string()});
    if (limited) server.timeout_seconds = 1;
    // A fresh registry in each round keeps the second round's mcp_stuck_ names apart from the
    // first's.
    ToolRegistry registry(settings_, policy_, *store_);
    long pid = 0;
    {
      McpBridge bridge({server});
      ASSERT_EQ(bridge.discover_and_register(registry), 8u);
      // The pid is read right after discovery, while the server runs, so it can still be checked
      // once the bridge is gone.
      pid = started_pid(pid_file);
      ASSERT_GT(pid, 0);
      const auto started = std::chrono::steady_clock::now();
      std::optional<ToolResult> result;
      // The call runs on its own thread, so this thread can close the bridge while the write is
      // blocked.
      std::jthread caller([&] { result = registry.execute("mcp_stuck_echo", {{"text", large}}); });
      if (!limited) {
        std::this_thread::sleep_for(300ms);
        // Closing mid-call must end the blocked write, and the result then says the session was
        // closed.
        bridge.close_all();
      }
      caller.join();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->ok);
      EXPECT_NE(result->content.find(limited ? "in time" : "closed"), std::string::npos) << result->content;
      // A second close_all after the call has ended must be harmless and prompt.
      bridge.close_all();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    }
    // Checked after the bridge's destructor has run.
    EXPECT_FALSE(process_exists(pid));
  }
}

// Starting a dead server again counts against the call's own limit, not the
// longer one of discovery.
TEST_F(McpTest, RestartingADeadServerKeepsTheCallsTimeLimit) {
  const stdfs::path silent_marker = home_.path() / "silent-now";
  // --silent-if points the fixture at a marker that is created only after discovery, so the first
  // start answers and the restart below does not.
  McpServerConfig server = fixture("phoenix", {"--silent-if=" + silent_marker.string()});
  server.timeout_seconds = 0.5;
  McpBridge bridge({server});
  ASSERT_EQ(bridge.discover_and_register(*registry_), 8u);
  fs::atomic_write(silent_marker, "");
  // The crash tool ends the server, so the echo below has to start it again.
  EXPECT_FALSE(registry_->execute("mcp_phoenix_crash", Json::object()).ok);
  const auto started = std::chrono::steady_clock::now();
  const ToolResult restarted = registry_->execute("mcp_phoenix_echo", {{"text", "x"}});
  EXPECT_FALSE(restarted.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << restarted.content;
}

// The bridge's listing shortcut belongs to the generic call tool: a remote
// tool that is itself named "list_tools" runs when called by its own name.
TEST_F(McpTest, ARemoteToolNamedListToolsIsCalledAsItself) {
  McpBridge bridge({fixture("lt", {"--list-tools-tool"})});
  // With --list-tools-tool the fixture offers a ninth tool named list_tools.
  ASSERT_EQ(bridge.discover_and_register(*registry_), 9u);
  EXPECT_EQ(registry_->execute("mcp_lt_list_tools", Json::object()).content, R"(["remote list_tools ran"])");
  // Through the bridge's own call_tool, the tool name list_tools lists all nine tools instead of
  // running the remote one.
  const ToolResult listed = bridge.call_tool({{"server", "lt"}, {"tool", "list_tools"}});
  ASSERT_TRUE(listed.ok) << listed.content;
  EXPECT_EQ(json::parse(listed.content).size(), 9u);
}

// A "deny" server is left out of the bridge tools' choices and refused with
// the registry's deny message, its program never started; discovered, its
// tools are registered only to be refused and its program does not stay.
TEST_F(McpTest, ADenyServerIsNeitherOfferedNorStartedNorCalled) {
  const stdfs::path pid_file = home_.path() / "denied.pid";
  McpServerConfig denied = fixture("locked", {"--pid-file=" + pid_file.string()});
  denied.risk = "deny";
  McpBridge bridge({denied, fixture("alpha")});
  bridge.register_tools(*registry_);
  for (const char* tool : {"mcp_list_tools", "mcp_call_tool"}) {
    // Both tools that take a server offer only alpha as a choice.
    EXPECT_EQ(registry_->get(tool)->spec.parameters["properties"]["server"]["enum"], Json::array({"alpha"})) << tool;
  }
  const Json calls[] = {
      Json{{"server", "locked"}},
      Json{{"server", "locked"}, {"tool", "echo"}, {"arguments", {{"text", "x"}}}},
      Json{{"server", "locked"}, {"tool", "list_tools"}},
  };
  for (const Json& arguments : calls) {
    // Calls that name a tool, list_tools included, go through mcp_call_tool; the bare server call
    // goes through mcp_list_tools.
    const char* tool = arguments.contains("tool") ? "mcp_call_tool" : "mcp_list_tools";
    const ToolResult result = registry_->execute(tool, arguments, true);
    EXPECT_FALSE(result.ok) << arguments;
    EXPECT_EQ(result.content, TOOL_DENIED_MESSAGE) << arguments;
  }
  // With no pid file present, none of the three calls started the denied program.
  EXPECT_FALSE(stdfs::exists(pid_file));

  ToolRegistry only_denied_tools(settings_, policy_, *store_);
  McpBridge only_denied({denied});
  only_denied.register_tools(only_denied_tools);
  // With only a denied server, the tools that take a server are left out and only the status tool
  // remains.
  ASSERT_EQ(only_denied_tools.specs().size(), 1u);
  EXPECT_EQ(only_denied_tools.specs()[0].name, "mcp_registry_status");

  ToolRegistry discovered_tools(settings_, policy_, *store_);
  McpBridge discovering({denied});
  // Discovery still starts the program and counts its eight tools, but none of them is offered in
  // specs.
  EXPECT_EQ(discovering.discover_and_register(discovered_tools), 8u);
  EXPECT_TRUE(discovered_tools.specs().empty());
  // A direct call by public name is refused with the deny message.
  EXPECT_EQ(discovered_tools.execute("mcp_locked_echo", {{"text", "x"}}, true).content, TOOL_DENIED_MESSAGE);
  const long pid = started_pid(pid_file);
  ASSERT_GT(pid, 0);
  // The pid file shows the program started; process_exists shows it was ended and reaped.
  EXPECT_FALSE(process_exists(pid));
}

// The real reference server, from the pinned test peers.
TEST_F(McpTest, ServerEverythingOverStdio) {
  const stdfs::path program = stdfs::path(ZORVIK_TEST_PEERS_DIR) / "node_modules/.bin/mcp-server-everything";
  // Skips rather than fails when the peer program is absent.
  if (!stdfs::exists(program)) GTEST_SKIP() << "test peers not installed (npm ci in tests/peers)";
  // Secret values are set so the get_env output below can be searched for them.
  home_.set_env("ZORVIK_CLOUD_API_KEY", "cloud-secret-value");
  home_.set_env("OPENAI_API_KEY", "openai-secret-value");
  McpServerConfig server;
  server.name = "everything";
  server.command = program.string();
  server.args = {"stdio"};
  server.risk = "safe";
  McpBridge bridge({server});
  const std::size_t count = bridge.discover_and_register(*registry_);
  ASSERT_EQ(bridge.reports()[0].state, "ok") << bridge.reports()[0].error;
  EXPECT_EQ(count, 13u);
  const ToolResult echoed = registry_->execute("mcp_everything_echo", {{"message", "مرحبا يا عالم"}});
  EXPECT_TRUE(echoed.ok);
  EXPECT_NE(echoed.content.find("مرحبا يا عالم"), std::string::npos) << echoed.content;
  const ToolResult sum = registry_->execute("mcp_everything_get_sum", {{"a", 2}, {"b", 3}});
  EXPECT_TRUE(sum.ok);
  EXPECT_NE(sum.content.find('5'), std::string::npos) << sum.content;
  const ToolResult env = registry_->execute("mcp_everything_get_env", Json::object());
  EXPECT_TRUE(env.ok);
  EXPECT_NE(env.content.find("PATH"), std::string::npos);
  // The secret values set above must not reach the server's environment.
  EXPECT_EQ(env.content.find("secret-value"), std::string::npos);
  const ToolResult bad = registry_->execute("mcp_everything_get_sum", {{"a", "x"}});
  // Arguments the server rejects come back as a failed result rather than as an exception.
  EXPECT_FALSE(bad.ok) << bad.content;
}

}  // namespace
}  // namespace zorvik
