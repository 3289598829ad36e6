#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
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

TEST(DesktopApiTable, TheMethodsInOrder) {
  EXPECT_EQ(DesktopAPI::methods(),
            (std::vector<std::string>{"bootstrap", "send_message", "cancel_turn", "regenerate_answer",
                                      "edit_last_message", "reset_conversation", "get_current_conversation",
                                      "search_conversations", "get_first_run_status", "list_conversations",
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

// The page sees the turn start, the route with the server that answers, the
// streamed text, and one end naming the model; all under one turn id.
TEST_F(DesktopApiTest, TheStepsAndStreamedTextOfAChatTurnReachThePage) {
  const Json answer = send("stream this please");
  ASSERT_EQ(answer["ok"], true) << answer;
  std::string streamed;
  std::vector<std::string> kinds;
  for (const Json& event : page_.events()) {
    EXPECT_EQ(event["turn_id"], page_.events()[0]["turn_id"]);
    const std::string type = event["type"];
    if (kinds.empty() || kinds.back() != type) kinds.push_back(type);
    if (type != "answer.delta") continue;
    EXPECT_EQ(event["conversation_id"], answer["conversation_id"]);
    streamed += event["delta"].get<std::string>();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn.started", "route.selected", "answer.delta", "turn.ended"}));
  EXPECT_EQ(text::trim(streamed), answer["answer"]);
  EXPECT_NE(streamed.find("stream this please"), std::string::npos);
  const Json route = page_.events_of("route.selected")[0];
  EXPECT_EQ(route["server"], "Ollama");
  EXPECT_EQ(route["address"], model_.url());
  EXPECT_FALSE(route["why"]["text"].get<std::string>().empty());
  const Json ended = page_.events_of("turn.ended")[0];
  EXPECT_EQ(ended["ok"], true);
  EXPECT_EQ(ended["stopped"], false);
  EXPECT_EQ(ended["message_id"], answer["message_id"]);
  EXPECT_EQ(ended["model"], answer["metadata"]["model"]);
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

// A refused call's explanation reaches the page translated, and the
// terminal's step line says it in place of the raw refusal.
TEST(DesktopSteps, ARefusalsExplanationReplacesItsRawText) {
  AgentEvent event(
      EventType::ToolCompleted,
      Json::object({{"tool", "read_text_file"},
                    {"call_id", "c1"},
                    {"ok", false},
                    {"output", "raw refusal\nsecond line"},
                    {"why", {{"key", "errors.path_outside_roots"}, {"params", {{"roots", "/home/sara"}}}}}}));
  const auto translate = [](const std::string& key, const Json& params) {
    return key + " [" + params.value("roots", "") + "]";
  };
  const Json page = *page_event(event, translate);
  EXPECT_EQ(page["summary"], "raw refusal");
  EXPECT_EQ(page["why"]["text"], "errors.path_outside_roots [/home/sara]");
  EXPECT_EQ(page["why"]["params"]["roots"], "/home/sara");
  EXPECT_EQ(step_line(page), "  ✗ read_text_file: errors.path_outside_roots [/home/sara]");

  event.payload.erase("why");
  EXPECT_EQ(step_line(*page_event(event, translate)), "  ✗ read_text_file: raw refusal");
}

// The router's scored choice reaches the page as a key with its values, so
// that an English page says it in English; the other reasons keep theirs.
TEST(DesktopSteps, TheRoutersReasonsBecomeKeysWithTheirValues) {
  struct Case {
    std::string reason;
    std::string key;
    std::string measured;
    std::string tests;
  };
  const std::vector<Case> cases = {
      {"أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة (0 قياس فعلي)", "route.why.scored", "0", "0"},
      {"أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة وملاءمة العتاد (12 قياس فعلي، 3 اختبار محلي)",
       "route.why.scored", "12", "3"},
      {"أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة (4 قياس فعلي)؛ حُصر محلياً لحماية السياق",
       "route.why.scored_local_only", "4", "0"},
      {"أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة (0 قياس فعلي)؛ مُنعت السحابة لأن السياق محلي",
       "route.why.scored_cloud_blocked", "0", "0"},
      {"بديل تلقائي بعد فشل", "route.why.fallback", "", ""},
      {"something else", "route.why.router", "", ""},
  };
  for (const auto& c : cases) {
    const Json why = route_why(Json::object({{"reason", c.reason}, {"profile", "balanced"}, {"task_type", "general"},
                                             {"provider", "ollama"}, {"model", "qwen3:4b"}}));
    EXPECT_EQ(why["key"], c.key) << c.reason;
    EXPECT_EQ(why["params"]["reason"], c.reason);
    if (c.measured.empty()) continue;
    EXPECT_EQ(why["params"]["measured"], c.measured) << c.reason;
    EXPECT_EQ(why["params"]["tests"], c.tests) << c.reason;
    EXPECT_EQ(why["params"]["profile"], "balanced");
    EXPECT_EQ(why["params"]["task_type"], "general");
  }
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
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "created_at", "metadata"}));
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
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "setup", "version", "channel", "identity", "modes",
                                            "conversation", "first_run"}));
  EXPECT_EQ(started["version"], "2.0.0rc12");
  EXPECT_EQ(started["channel"], "Release Candidate");
  EXPECT_EQ(started["identity"], Json::object({{"name", "زورفيك"},
                                               {"owner", "Zelmor"},
                                               {"language", "ar"},
                                               {"timezone", "Asia/Dubai"}}));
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

// ---- the chat a person can trust ---------------------------------------------

std::string streamed_text(const testing::RecordingPage& page) {
  std::string shown;
  for (const Json& event : page.events_of("answer.delta")) shown += event["delta"].get<std::string>();
  return shown;
}

Json last_message(DesktopAPI& api, const Json& conversation_id) {
  return api.call("load_conversation", Json::array({conversation_id}))["messages"].back();
}

// Stop ends the turn at once, closing the model's stream: what the page
// showed is what is stored, marked stopped.
TEST_F(DesktopApiTest, StopEndsTheTurnAtOnceAndKeepsWhatWasShown) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) pieces.push_back("word" + std::to_string(i) + " ");
  testing::ScriptedReply slow = ollama_reply::stream(pieces);
  slow.delay_between = 250ms;  // ten seconds in all
  model_.enqueue("/api/chat", slow);
  Json result;
  std::thread turn([&] { result = send("hello there"); });
  ASSERT_TRUE(page_.wait_for_event("answer.delta"));
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(api().call("cancel_turn", nullptr), Json::object({{"ok", true}, {"stopped", true}}));
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);

  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["stopped"], true);
  const std::string shown = streamed_text(page_);
  EXPECT_EQ(result["answer"], shown);
  EXPECT_NE(shown.find("word0"), std::string::npos);
  EXPECT_EQ(shown.find("word39"), std::string::npos);
  const Json stored = last_message(api(), result["conversation_id"]);
  EXPECT_EQ(stored["content"], shown);
  EXPECT_EQ(stored["metadata"]["stopped"], true);
  EXPECT_EQ(stored["metadata"]["server"], "Ollama");
  EXPECT_FALSE(stored["metadata"]["model"].get<std::string>().empty());
  EXPECT_EQ(page_.events_of("turn.stopped").size(), 1u);
  EXPECT_EQ(page_.events_of("turn.ended").back()["stopped"], true);
  EXPECT_EQ(api().call("cancel_turn", nullptr), Json::object({{"ok", true}, {"stopped", false}}));
}

// Stop withdraws the approval the turn waits for; the call never runs. The
// request carries its preview and the id the withdrawal names.
TEST_F(DesktopApiTest, StopWithdrawsAWaitingApproval) {
  model_.respond_with("/api/chat", [&](const Json& body) -> std::optional<testing::ScriptedReply> {
    if (body["messages"].back()["role"] == "tool") return ollama_reply::stream({"done"});
    return ollama_reply::stream({}, {ollama_reply::tool_call("remember", {{"text", "a note"}})});
  });
  page_.hold = true;
  Json result;
  std::thread turn([&] { result = send("remember this note for me"); });
  for (int waited = 0; waited < 1000 && page_.approvals().empty(); ++waited) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(page_.approvals().size(), 1u);
  api().call("cancel_turn", nullptr);
  turn.join();
  EXPECT_EQ(result["stopped"], true) << result;
  const Json request = page_.approvals()[0];
  EXPECT_EQ(request["preview"]["kind"], "generic");
  EXPECT_EQ(request["preview"]["preview_hash"].get<std::string>().size(), 64u);
  const auto withdrawn = page_.events_of("approval.withdrawn");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0]["approval_id"], request["approval_id"]);
  EXPECT_TRUE(page_.events_of("tool.started").empty());
}

// A file write is approved with its diff in view, and the steps name the
// paths the tools work on.
TEST_F(DesktopApiTest, AFileWriteApprovalShowsTheDiff) {
  const std::string target = (home_.path() / "files" / "note.txt").string();
  model_.respond_with("/api/chat", [&](const Json& body) -> std::optional<testing::ScriptedReply> {
    int tool_messages = 0;
    std::string last_tool;
    for (const Json& message : body["messages"]) {
      if (message["role"] != "tool") continue;
      ++tool_messages;
      last_tool = message["content"].get<std::string>();
    }
    if (tool_messages == 0) {
      return ollama_reply::stream(
          {}, {ollama_reply::tool_call("preview_file_change",
                                       {{"path", target}, {"operation", "create"}, {"content", "hello\n"}})});
    }
    if (tool_messages == 1) {
      std::smatch found;
      const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
      if (!std::regex_search(last_tool, found, uuid)) return ollama_reply::stream({"no id"});
      return ollama_reply::stream({}, {ollama_reply::tool_call("apply_file_change", {{"change_id", found.str()}})});
    }
    return ollama_reply::stream({"written"});
  });
  page_.approve = true;
  const Json answer = send("create file note.txt with hello");
  ASSERT_EQ(answer["ok"], true) << answer;
  const auto approvals = page_.approvals();
  ASSERT_EQ(approvals.size(), 1u);
  const Json preview = approvals[0]["preview"];
  EXPECT_EQ(approvals[0]["name"], "apply_file_change");
  EXPECT_EQ(preview["kind"], "file_change");
  EXPECT_EQ(preview["files"][0]["path"], target);
  EXPECT_EQ(preview["files"][0]["operation"], "create");
  EXPECT_EQ(preview["added"], 1);
  EXPECT_NE(preview["diff"].get<std::string>().find("+hello"), std::string::npos);
  EXPECT_EQ(fs::read_file(target), "hello\n");
  const auto started = page_.events_of("tool.started");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0]["main_argument"], Json::object({{"kind", "path"}, {"value", target}}));
  EXPECT_EQ(page_.events_of("tool.completed").back()["ok"], true);
}

// Regenerate asks the last message again and edit replaces it: either way
// the earlier exchange leaves the conversation and the store.
TEST_F(DesktopApiTest, RegenerateAndEditReplaceTheLastExchange) {
  const Json nothing = api().call("regenerate_answer", nullptr);
  EXPECT_EQ(nothing["ok"], false);
  EXPECT_EQ(nothing["error_detail"]["key"], "errors.nothing_to_regenerate");

  const Json first = send("first question");
  const Json second = send("second question");
  const Json again = api().call("regenerate_answer", nullptr);
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["conversation_id"], first["conversation_id"]);
  EXPECT_NE(again["message_id"], second["message_id"]);
  const auto contents = [&] {
    std::vector<std::string> out;
    const Json loaded = api().call("load_conversation", Json::array({first["conversation_id"]}));
    for (const Json& message : loaded["messages"]) {
      out.push_back(message["role"].get<std::string>() + ":" +
                    (message["role"] == "user" ? message["content"].get<std::string>() : "answer"));
    }
    return out;
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:first question", "assistant:answer", "user:second question",
                                                  "assistant:answer"}));

  const Json edited = api().call("edit_last_message", Json::array({"third question"}));
  ASSERT_EQ(edited["ok"], true) << edited;
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:first question", "assistant:answer", "user:third question",
                                                  "assistant:answer"}));
  EXPECT_EQ(api().call("search_conversations", Json::array({"second question"})), Json::array());
  const Json found = api().call("search_conversations", Json::array({"third"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["conversation_id"], first["conversation_id"]);
  EXPECT_EQ(found[0]["match"]["text"], "third");
}

// The app opens on the last conversation; only the page's "new chat" starts
// another.
TEST_F(DesktopApiTest, TheLastConversationOpensAgainAfterARestart) {
  const Json first = send("hello");
  api_.reset();
  const Json opened = api().call("bootstrap", nullptr)["conversation"];
  EXPECT_EQ(opened["conversation_id"], first["conversation_id"]);
  ASSERT_EQ(opened["messages"].size(), 2u);
  EXPECT_EQ(opened["messages"][1]["metadata"]["stopped"], false);
  EXPECT_FALSE(opened["messages"][1]["metadata"]["model"].get<std::string>().empty());
  EXPECT_EQ(send("again")["conversation_id"], first["conversation_id"]);

  api().call("reset_conversation", nullptr);
  EXPECT_EQ(api().call("get_current_conversation", nullptr),
            Json::object({{"conversation_id", nullptr}, {"title", nullptr}, {"messages", Json::array()}}));
  const Json fresh = send("a new subject");
  EXPECT_NE(fresh["conversation_id"], first["conversation_id"]);
  api_.reset();
  EXPECT_EQ(api().call("get_current_conversation", nullptr)["conversation_id"], fresh["conversation_id"]);
}

// A turn without a model server says which server, where, and how to start
// it; the first-run status names each missing piece with its fix.
TEST_F(DesktopApiTest, FailuresAndFirstRunSayWhatToDo) {
  const std::string dead = dead_loopback_url();
  write_settings(Json::object({{"ollama_url", dead}}));
  const Json failed = send("hello");
  ASSERT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error_detail"]["key"], "errors.model_server_down");
  EXPECT_EQ(failed["error_detail"]["params"]["address"], dead);
  EXPECT_EQ(failed["error_detail"]["params"]["command"], "ollama serve");
  EXPECT_NE(failed["error"].get<std::string>().find(dead), std::string::npos);
  EXPECT_NE(failed["error"].get<std::string>().find("ollama serve"), std::string::npos);
  const Json down = api().call("get_first_run_status", nullptr);
  EXPECT_EQ(down["ready"], false);
  ASSERT_EQ(down["needs"].size(), 1u);
  EXPECT_EQ(down["needs"][0]["item"], "model_server");
  EXPECT_NE(down["needs"][0]["fix"]["text"].get<std::string>().find("ollama serve"), std::string::npos);

  api_.reset();
  write_settings(Json::object());
  model_.set_models({"some-other-model:1b"});
  const Json no_model = api().call("bootstrap", nullptr)["first_run"];
  ASSERT_EQ(no_model["needs"].size(), 1u);
  EXPECT_EQ(no_model["needs"][0]["item"], "model");
  EXPECT_EQ(no_model["needs"][0]["fix"]["params"]["command"].get<std::string>().rfind("ollama pull ", 0), 0u);
}

}  // namespace
}  // namespace zorvik
