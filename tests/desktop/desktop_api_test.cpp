#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "desktop/desktop_fixture.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/version.hpp"
#include "zorvik/desktop/instance_lock.hpp"
#include "zorvik/desktop/ollama_launcher.hpp"
#include "zorvik/platform/background_process.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using testing::DesktopFixture;
using testing::dead_loopback_url;
namespace ollama_reply = testing::ollama;

class DesktopApiTest : public DesktopFixture {
 protected:
  Json send(const std::string& prompt) { return api().call("send_message", Json::array({prompt})); }
};

TEST(DesktopApiTable, TheThirteenMethodsInOrder) {
  EXPECT_EQ(DesktopAPI::methods(),
            (std::vector<std::string>{"bootstrap", "send_message", "reset_conversation", "list_conversations",
                                      "load_conversation", "rename_conversation", "delete_conversation",
                                      "export_conversation", "get_health", "open_external", "get_changelog",
                                      "get_locale_catalog", "shutdown"}));
}

// Bad input is refused before the method runs: nothing is built, nothing
// started, nothing stored.
TEST_F(DesktopApiTest, BadInputIsRefusedBeforeAnythingRuns) {
  install_fake_ollama();
  struct Case {
    std::string method;
    Json arguments;
    BridgeInputError::Reason reason;
  };
  using Reason = BridgeInputError::Reason;
  const std::vector<Case> cases{
      {"no_such_method", nullptr, Reason::UnknownMethod},
      {"_ensure_agent", nullptr, Reason::UnknownMethod},
      {"", Json::array(), Reason::UnknownMethod},
      {"send_message", nullptr, Reason::BadArguments},                              // prompt missing
      {"send_message", Json::array(), Reason::BadArguments},                        // prompt missing
      {"send_message", Json::array({"hi", "auto", false, 4}), Reason::BadArguments},  // too many
      {"send_message", Json::array({42}), Reason::BadArguments},                    // wrong type
      {"send_message", Json::array({"hi", "auto", "yes"}), Reason::BadArguments},   // not a boolean
      {"send_message", Json::array({nullptr}), Reason::BadArguments},               // null is no prompt
      {"send_message", Json::object({{"prompt", "hi"}, {"extra", 1}}), Reason::BadArguments},
      {"send_message", Json::object({{"mode", "auto"}}), Reason::BadArguments},
      {"send_message", Json("hi"), Reason::BadArguments},  // neither a list nor an object
      {"bootstrap", Json::array({1}), Reason::BadArguments},
      {"get_health", Json::object({{"x", 1}}), Reason::BadArguments},
      {"load_conversation", Json::array({Json::object()}), Reason::BadArguments},
      {"rename_conversation", Json::array({"id"}), Reason::BadArguments},
      {"get_locale_catalog", Json::array({7}), Reason::BadArguments},
      {"open_external", Json::object({{"href", "https://example.org"}}), Reason::BadArguments},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.method + " " + json::dump(row.arguments));
    try {
      api().call(row.method, row.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const BridgeInputError& error) {
      EXPECT_EQ(error.reason(), row.reason);
      EXPECT_NE(std::string(error.what()), "");
    }
  }
  EXPECT_FALSE(database_exists());
  EXPECT_TRUE(ollama_starts().empty());
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(DesktopApiTest, ArgumentsByPositionByNameAndDefaults) {
  const Json by_position = api().call("get_locale_catalog", Json::array({"en"}));
  EXPECT_EQ(api().call("get_locale_catalog", Json::object({{"locale", "EN_us"}})), by_position);
  EXPECT_EQ(api().call("get_locale_catalog", nullptr), api().call("get_locale_catalog", Json::array({"ar"})));
  EXPECT_EQ(api().call("get_locale_catalog", Json::array({nullptr})), api().call("get_locale_catalog", Json::object()));
  EXPECT_NE(by_position, api().call("get_locale_catalog", nullptr));
  EXPECT_TRUE(by_position.is_object());
}

TEST_F(DesktopApiTest, AnEmptyPromptIsRefusedWithoutBuildingTheRuntime) {
  install_fake_ollama();
  EXPECT_EQ(send("   \n\t "), Json::object({{"ok", false}, {"error", "اكتب رسالة أولاً."}}));
  EXPECT_FALSE(database_exists());
  EXPECT_TRUE(ollama_starts().empty());
}

TEST_F(DesktopApiTest, OverlappingTurnsRunOneAfterTheOtherInOneConversation) {
  model_.set_answer_delay(300ms);
  Json first;
  Json second;
  std::thread one([&] { first = send("first question"); });
  ASSERT_TRUE(model_.wait_for_requests(1));
  std::thread two([&] { second = send("second question"); });
  one.join();
  two.join();
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_EQ(second["ok"], true) << second;
  // Whichever ran second continued the conversation the first one created.
  EXPECT_EQ(first["conversation_id"], second["conversation_id"]);
  const Json listed = api().call("list_conversations", nullptr);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["message_count"], 4);

  EXPECT_EQ(api().call("reset_conversation", nullptr), Json::object({{"ok", true}}));
  const Json third = send("a new subject");
  EXPECT_NE(third["conversation_id"], first["conversation_id"]);
}

TEST_F(DesktopApiTest, TheStreamedTextOfAChatTurnReachesThePage) {
  const Json answer = send("stream this please");
  ASSERT_EQ(answer["ok"], true) << answer;
  std::string streamed;
  for (const Json& event : page_.events()) {
    EXPECT_EQ(event["type"], "answer.delta");
    EXPECT_EQ(event["conversation_id"], answer["conversation_id"]);
    streamed += event["delta"].get<std::string>();
  }
  EXPECT_EQ(text::trim(streamed), answer["answer"]);
  EXPECT_NE(streamed.find("stream this please"), std::string::npos);
}

TEST_F(DesktopApiTest, AFailedTurnAnswersOkFalseAndKeepsTheConversation) {
  const Json first = send("hello");
  ASSERT_EQ(first["ok"], true);
  const Json failed = send("this one breaks #fail");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  const Json after = send("hello again");
  EXPECT_EQ(after["conversation_id"], first["conversation_id"]);
}

// A long argument reaches the page cut to 2000 characters with a note of
// its full length; the page's script argument can never close a script
// element.
TEST_F(DesktopApiTest, ApprovalsReachThePageShortened) {
  const std::string note = "</script><img src=x onerror=alert(1)>" + std::string(5000 - 37, 'x');
  ASSERT_EQ(text::length(note), 5000u);
  model_.respond_with("/api/chat", [&](const Json& body) -> std::optional<testing::ScriptedReply> {
    if (body["messages"].back()["role"] == "tool") return ollama_reply::stream({"done"});
    return ollama_reply::stream({}, {ollama_reply::tool_call("remember", {{"text", note}, {"tags", "short"}})});
  });
  page_.approve = false;
  const Json answer = send("remember this note for me");
  ASSERT_EQ(answer["ok"], true) << answer;
  const auto approvals = page_.approvals();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["name"], "remember");
  const std::string shown = approvals[0]["arguments"]["text"];
  EXPECT_EQ(shown, text::cut(note, 2000) + "\n... [تم اختصار المعاينة؛ الطول الكامل 5000 حرفاً]");
  EXPECT_EQ(approvals[0]["arguments"]["tags"], "short");

  const std::string script = approval_script_argument(approvals[0]);
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_NE(script.find("<\\/script>"), std::string::npos);
  EXPECT_EQ(json::parse(script), approvals[0]);  // still the same JSON
}

TEST(DesktopApproval, ShortTextsAndOtherValuesPassUnchanged) {
  const Json arguments = {{"a", std::string(2000, 'y')}, {"n", 5}, {"list", {std::string(3000, 'z')}}};
  EXPECT_EQ(approval_request("t", arguments), Json::object({{"name", "t"}, {"arguments", arguments}}));
  std::string long_arabic;
  for (int i = 0; i < 2001; ++i) long_arabic += "ع";
  const Json cut = approval_request("t", {{"text", long_arabic}});
  EXPECT_TRUE(text::starts_with(cut["arguments"]["text"].get<std::string>(), text::cut(long_arabic, 2000) + "\n..."));
  EXPECT_NE(cut["arguments"]["text"].get<std::string>().find(" 2001 "), std::string::npos);
}

TEST_F(DesktopApiTest, ConversationsLoadRenameDeleteAndTheCurrentOne) {
  const Json first = send("first subject");
  const std::string first_id = first["conversation_id"];
  api().call("reset_conversation", nullptr);
  const std::string second_id = send("second subject")["conversation_id"];

  // An unknown id is refused and the current conversation stays.
  EXPECT_THROW(api().call("load_conversation", Json::array({"no-such-conversation"})), KeyNotFoundError);
  EXPECT_EQ(send("still the second")["conversation_id"], second_id);

  const Json loaded = api().call("load_conversation", Json::array({first_id}));
  EXPECT_EQ(loaded["ok"], true);
  EXPECT_EQ(loaded["conversation_id"], first_id);
  ASSERT_EQ(loaded["messages"].size(), 2u);
  EXPECT_EQ(loaded["messages"][0]["role"], "user");
  EXPECT_EQ(loaded["messages"][0]["content"], "first subject");
  for (const auto& message : loaded["messages"]) {
    EXPECT_EQ(message.size(), 3u);
    EXPECT_TRUE(message.contains("created_at"));
  }
  EXPECT_EQ(send("back to the first")["conversation_id"], first_id);

  EXPECT_EQ(api().call("rename_conversation", Json::array({first_id, "عنوان جديد"})), Json::object({{"ok", true}}));
  const Json listed = api().call("list_conversations", nullptr);
  ASSERT_EQ(listed.size(), 2u);
  bool renamed = false;
  for (const auto& summary : listed) renamed = renamed || (summary["id"] == first_id && summary["title"] == "عنوان جديد");
  EXPECT_TRUE(renamed) << listed;

  // Deleting another conversation leaves the current one.
  api().call("delete_conversation", Json::array({second_id}));
  EXPECT_EQ(send("first, once more")["conversation_id"], first_id);
  // Deleting the current one starts a new one with the next message.
  api().call("delete_conversation", Json::array({first_id}));
  const std::string fresh = send("after deleting")["conversation_id"];
  EXPECT_NE(fresh, first_id);
  EXPECT_NE(fresh, second_id);
  EXPECT_EQ(api().call("list_conversations", nullptr).size(), 1u);
}

TEST(DesktopExport, TheTextOfAnExport) {
  EXPECT_EQ(export_text({{"user", "سؤال"}, {"assistant", "جواب"}}, "Zelmor"),
            "# محادثة زورفيك\n\n## Zelmor\n\nسؤال\n\n## زورفيك\n\nجواب\n");
  EXPECT_EQ(export_text({{"tool", "x"}}, "me"), "# محادثة زورفيك\n\n## زورفيك\n\nx\n");
}

TEST_F(DesktopApiTest, ExportsNeverReplaceOneAnother) {
  const std::string id = send("export me")["conversation_id"];
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const Json exported = api().call("export_conversation", Json::array({id}));
    ASSERT_EQ(exported["ok"], true) << exported;
    paths.insert(exported["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 3u);  // the same second, three files
  for (const auto& path : paths) {
    EXPECT_EQ(std::filesystem::path(path).parent_path(), home_.path() / "exports");
    EXPECT_TRUE(text::starts_with(fs::read_file(path), "# محادثة زورفيك\n\n## Zelmor\n\nexport me\n\n## زورفيك\n\n"));
    EXPECT_TRUE(text::ends_with(std::filesystem::path(path).filename().string(), ".md"));
  }
  EXPECT_EQ(api().call("export_conversation", Json::array({"unknown-id"})),
            Json::object({{"ok", false}, {"error", "المحادثة فارغة"}}));
}

TEST_F(DesktopApiTest, OnlyPublicLinksReachTheBrowser) {
  const std::vector<std::string> refused{
      "http://localhost/",         "http://127.0.0.1:8080/x", "http://intranet.example/", "http://mixed.example/",
      "file:///etc/passwd",        "javascript:alert(1)",     "ftp://example.org/",       "http://unknown.example/",
      "http://[::1]/",             "not a url",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(api().call("open_external", Json::array({url})),
              Json::object({{"ok", false}, {"error", "الرابط غير عام أو غير آمن"}}));
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(api().call("open_external", Json::array({"https://example.org/page?q=1"})), Json::object({{"ok", true}}));
  browser_accepts_ = false;
  EXPECT_EQ(api().call("open_external", Json::array({"http://example.org/"})), Json::object({{"ok", false}}));
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.org/page?q=1", "http://example.org/"}));
  EXPECT_FALSE(database_exists());  // links need no runtime
}

TEST_F(DesktopApiTest, BootstrapReportsInTheDocumentedOrder) {
  const Json started = api().call("bootstrap", nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : started.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "setup", "version", "channel", "identity", "modes"}));
  EXPECT_EQ(started["version"], "2.0.0rc12");
  EXPECT_EQ(started["channel"], "Release Candidate");
  EXPECT_EQ(started["identity"], Json::object({{"name", "زورفيك"}, {"owner", "Zelmor"}, {"timezone", "Asia/Dubai"}}));
  EXPECT_EQ(started["modes"][2], Json::object({{"value", "deep-local"}, {"label", "محلي عميق"}}));
  EXPECT_EQ(started["modes"].size(), 4u);
  EXPECT_EQ(started["health"]["ollama"], true);
  EXPECT_TRUE(started["setup"].contains("components"));
  EXPECT_EQ(api().call("get_health", nullptr)["version"], "2.0.0rc12");
}

// With llama.cpp configured, start-up leaves Ollama alone; a chat turn and
// the health report try to start it — one `ollama serve` at a time, and the
// one the bridge started is ended at shutdown.
TEST_F(DesktopApiTest, OllamaIsStartedOnceAndEndedAtShutdown) {
  install_fake_ollama();
  options_.ollama_probe_url = dead_loopback_url() + "/api/version";
  write_settings({{"local_runtime", "llama_cpp"}});
  api().call("bootstrap", nullptr);
  EXPECT_TRUE(ollama_starts().empty());

  send("hello");
  ASSERT_EQ(ollama_starts().size(), 1u);
  const long started = ollama_starts()[0];
  EXPECT_EQ(::kill(static_cast<pid_t>(started), 0), 0);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "ollama-serve.json"));
  api().call("get_health", nullptr);
  EXPECT_EQ(ollama_starts().size(), 1u);  // ours still runs: no second one

  api().call("shutdown", nullptr);
  EXPECT_NE(::kill(static_cast<pid_t>(started), 0), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data" / "ollama-serve.json"));
  // After shutdown nothing builds a runtime or starts a server again.
  EXPECT_THROW(api().call("list_conversations", nullptr), RuntimeClosedError);
  EXPECT_EQ(send("after the end")["ok"], false);
  EXPECT_EQ(ollama_starts().size(), 1u);
}

// True once the process has ended (a zombie awaiting its reaper counts as
// ended); waits a little.
bool process_ended(long id) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (::kill(static_cast<pid_t>(id), 0) != 0) return true;
    const auto stat = fs::try_read_file("/proc/" + std::to_string(id) + "/stat");
    if (!stat || stat->substr(stat->rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A desktop that crashed leaves its `ollama serve` running: the next start
// on that home ends it, and a process that merely got its id is left alone.
TEST_F(DesktopApiTest, TheServerOfACrashedDesktopIsEndedAtTheNextStart) {
  install_fake_ollama();
  options_.ollama_probe_url = dead_loopback_url() + "/api/version";
  options_.ollama_start.attempts = 2;
  const std::filesystem::path record = home_.path() / "data" / "ollama-serve.json";

  // The crash: the launcher's memory is gone without its shutdown.
  auto crashed = std::make_unique<OllamaLauncher>(options_.ollama_probe_url, options_.ollama_start, record);
  EXPECT_FALSE(crashed->ensure());
  ASSERT_EQ(ollama_starts().size(), 1u);
  const long orphan = ollama_starts()[0];
  ASSERT_TRUE(std::filesystem::exists(record));
  (void)crashed.release();
  ASSERT_EQ(::kill(static_cast<pid_t>(orphan), 0), 0);

  (void)api();  // the next start on the home
  EXPECT_TRUE(process_ended(orphan));
  EXPECT_FALSE(std::filesystem::exists(record));

  // A record whose process has another start time names someone else.
  const auto bystander = process::BackgroundProcess::start({"sleep", "30"});
  const auto started = os::process_start_time(bystander->id());
  ASSERT_TRUE(started.has_value());
  fs::atomic_write_json(record, Json{{"pid", bystander->id()}, {"started", *started + 1}});
  OllamaLauncher(options_.ollama_probe_url, options_.ollama_start, record).stop();
  EXPECT_FALSE(bystander->poll_exit().has_value());
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(DesktopApiTest, ARunningOllamaIsNeitherStartedNorEnded) {
  install_fake_ollama();
  api().call("bootstrap", nullptr);
  send("hello");
  api().call("shutdown", nullptr);
  EXPECT_TRUE(ollama_starts().empty());
  EXPECT_GE(model_.requests_to("/api/version").size(), 2u);
}

TEST_F(DesktopApiTest, TheChangeLogIsReturnedAsPackaged) {
  const Json changelog = Json::object({{"entries", Json::array({Json::object({{"version", "9.9"}, {"changes", {"أ"}}})})}});
  home_.write("resources/content/changelog.json", json::dump(changelog));
  options_.resources = home_.path() / "resources";
  EXPECT_EQ(api().call("get_changelog", nullptr), changelog);
  home_.write("resources/content/changelog.json", "{not json");
  EXPECT_THROW(api().call("get_changelog", nullptr), JsonParseError);
}

TEST(DesktopInstanceLock, ASecondHolderIsRefusedAndToldWhoHoldsTheHome) {
  testing::TempDir home;
  std::optional<InstanceLock> first = InstanceLock::acquire(home.path());
  EXPECT_EQ(text::trim(fs::read_file(InstanceLock::lock_path(home.path()))), std::to_string(os::current_process_id()));
  try {
    InstanceLock::acquire(home.path());
    ADD_FAILURE() << "a second holder was let in";
  } catch (const AnotherInstanceError& error) {
    EXPECT_EQ(error.holder(), os::current_process_id());
    EXPECT_NE(std::string(error.what()).find(std::to_string(os::current_process_id())), std::string::npos);
  }
  first.reset();
  EXPECT_NO_THROW(InstanceLock::acquire(home.path()));
}

}  // namespace
}  // namespace zorvik
