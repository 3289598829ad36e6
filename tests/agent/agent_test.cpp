/*
 * Tests run whole turns of ZorvikAgent against a fake model server that replays queued or computed
 * replies, using the real store, tool registry and policy in a temporary home. Each test first
 * changes `settings_` and then calls `ask()`, which rebuilds the agent from those settings.
 * Assertions read three places: the requests the server recorded, the audit log file parsed line
 * by line, and the conversations in the memory store. Tool runs are counted through `reads_`, and
 * approval is a callback member a test may reassign between asks.
 */
#include "zorvik/agent/agent.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_model_server.hpp"
#include "fakes/home_settings.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/tools/builtin_tools.hpp"
#include "zorvik/tools/file_workspace.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ScriptedReply;
namespace ollama_reply = testing::ollama;


// Full turns against the fake model server with the real store, registry
// and policy in a fresh home.
class AgentTest : public ::testing::Test {
 protected:
  // The store is opened once, from the starting settings, so conversations and memories persist
  // across several `ask` calls within one test, which the conversation-continuing test relies on.
  AgentTest() {
    store_ = MemoryStore::open(MemoryStoreOptions::from_settings(settings_));
  }

  // Policy, registry, optional file workspace and agent are all rebuilt on every call. This is
  // what lets settings edits made after construction, and an `approval_` reassigned between two
  // asks, reach the next turn.
  ZorvikAgent& agent() {
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    registry_ = std::make_unique<ToolRegistry>(settings_, *policy_, *store_);
    // The stub tool bumps `reads_` and echoes its "path" argument, or "?" when that argument is
    // missing. The first test compares this text as it reappears inside the tool message.
    registry_->register_tool(ToolSpec("read_text_file", "Read a text file", Json::object()),
                             [this](const Json& arguments, std::stop_token) {
                               ++reads_;
                               return ToolResult(true, "contents of " + arguments.value("path", "?"));
                             });
    // Built-in file tools are registered only for tests that set `with_files_`, and after
    // `read_text_file`.
    if (with_files_) {
      files_ = std::make_unique<FileWorkspace>(settings_, *policy_);
      register_builtin_tools(*registry_, files_->tool_handlers());
    }
    agent_ = std::make_unique<ZorvikAgent>(settings_, *store_, *registry_, approval_);
    // No machine inspection in these tests: the configured targets route.
    agent_->set_hardware_candidate_source([](const std::string&) { return std::nullopt; });
    return *agent_;
  }

  // Arguments left as nullopt leave the matching request fields empty, so the agent picks its own
  // conversation, mode and tool-call budget.
  TurnAnswer ask(const std::string& prompt, std::optional<std::string> conversation = std::nullopt,
                 std::optional<std::string> mode = std::nullopt, std::optional<long long> budget = std::nullopt) {
    TurnRequest request;
    request.prompt = prompt;
    request.conversation_id = std::move(conversation);
    request.mode = std::move(mode);
    request.max_tool_calls = budget;
    return agent().ask(request);
  }

  // The audited event types in file order, agent events only.
  std::vector<std::string> audited_types() {
    // Each audit log line is parsed as one JSON entry. Types without a dot are skipped, and a
    // malformed line makes `json::parse` throw, which fails the test.
    std::vector<std::string> types;
    std::istringstream lines(fs::read_file(settings_.memory.audit_log));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = json::parse(line);
      const std::string type = entry["type"];
      if (type.find('.') != std::string::npos) types.push_back(type);
    }
    return types;
  }

  // Returns the doubly nested "payload" of each entry whose type matches exactly, in file order,
  // so index 0 is the earliest such event.
  std::vector<Json> audited(const std::string& wanted) {
    std::vector<Json> payloads;
    std::istringstream lines(fs::read_file(settings_.memory.audit_log));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = json::parse(line);
      if (entry["type"] == wanted) payloads.push_back(entry["payload"]["payload"]);
    }
    return payloads;
  }

  // Declaration order matters here: `settings_` is initialised from `home_` and `server_`, and
  // members are constructed in the order they are declared.
  testing::TempHome home_;
  FakeModelServer server_;
  Settings settings_ = testing::home_settings(home_, server_.url());
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<ToolRegistry> registry_;
  std::unique_ptr<FileWorkspace> files_;
  std::unique_ptr<ZorvikAgent> agent_;
  bool with_files_ = false;
  ApprovalCallback approval_;
  // Atomic so the count stays well-defined even if the registry runs the handler on a thread other
  // than the test's.
  std::atomic<int> reads_{0};
};

// The first reply only calls the tool; the second streams text with usage counts 20 and 6, so the
// audited `total_tokens` is 20 + 6 = 26.
TEST_F(AgentTest, ToolCallsThenAFinalTextWithEveryEventAudited) {
  const Json read = ollama_reply::tool_call("read_text_file", Json::object({{"path", "notes.txt"}}));
  server_.enqueue("/api/chat", ollama_reply::stream({}, {read}));
  server_.enqueue("/api/chat", ollama_reply::stream({"The file ", "says hello."}, {}, 20, 6));
  const TurnAnswer answer = ask("read the file notes.txt");
  EXPECT_EQ(answer.answer, "The file says hello.");
  EXPECT_EQ(answer.conversation_id.size(), 36u);
  EXPECT_EQ(reads_.load(), 1);

  const auto chats = server_.requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const Json& messages = chats[1].json["messages"];
  const Json& tool_message = messages[messages.size() - 1];
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_EQ(tool_message["tool_name"], "read_text_file");
  // The tool result reaches the model as JSON text with "ok", "content" and an empty "metadata".
  EXPECT_EQ(tool_message["content"], R"({"ok": true, "content": "contents of notes.txt", "metadata": {}})");
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(chats[0].json["tools"][0]["function"]["name"], "read_text_file");
  // The tool succeeded: it is not offered again in the same turn.
  EXPECT_FALSE(chats[1].json.contains("tools"));

  // The exact order of these events is asserted, not just their presence.
  EXPECT_EQ(audited_types(), (std::vector<std::string>{"task.started", "route.selected", "tool.batch.started",
                                                       "tool.started", "tool.completed", "tool.batch.completed",
                                                       "answer.created", "task.completed"}));
  const auto stored = store_->get_messages(answer.conversation_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "read the file notes.txt");
  EXPECT_EQ(stored[1].content, "The file says hello.");
  EXPECT_EQ(audited("answer.created").at(0)["usage"]["total_tokens"], 26);
}

TEST_F(AgentTest, AFailedFirstTargetFallsBackToTheNextOne) {
  settings_.models.ollama_url = testing::dead_loopback_url();
  settings_.models.llama_cpp_url = server_.url() + "/v1";
  settings_.models.llama_cpp_model = "gguf-model";
  const TurnAnswer answer = ask("hello there");
  EXPECT_EQ(answer.answer.rfind("I heard: hello there", 0), 0u) << answer.answer;
  const auto routes = audited("route.selected");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["provider"], "ollama");
  EXPECT_EQ(routes[1]["provider"], "llama_cpp");
  // Both route reasons in this file are fixed texts, compared character for character.
  EXPECT_EQ(routes[1]["reason"], "بديل تلقائي بعد تعذر المسار الأول: llama_cpp/gguf-model");
  EXPECT_TRUE(routes[1]["fallbacks"].empty());
}

// A single HTTP 400 saying the model lacks thinking support moves the turn on to "qwen3:32b";
// exactly two chat requests show there is no retry without thinking.
TEST_F(AgentTest, AModelRefusingACapabilityMovesTheTurnToTheNextTarget) {
  settings_.models.local_model = "custom:2b";
  server_.enqueue("/api/chat",
                  ScriptedReply::body(400, R"({"error": "\"custom:2b\" does not support thinking"})"));
  const TurnAnswer answer = ask("hello there");
  EXPECT_EQ(answer.answer.rfind("I heard: hello there", 0), 0u) << answer.answer;
  const auto chats = server_.requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  // One refusal is enough: no second, complete request to the same model.
  EXPECT_EQ(chats[0].json["model"], "custom:2b");
  EXPECT_EQ(chats[1].json["model"], "qwen3:32b");
  const auto routes = audited("route.selected");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1]["model"], "qwen3:32b");
}

// The last stream chunk is replaced with an error line, so the reply fails after partial text. The
// stored assistant message must equal the final answer from the next target, not that fragment.
TEST_F(AgentTest, AStreamThatFailsMidwayIsNotStoredAsTheAnswer) {
  ScriptedReply failing = ollama_reply::stream({"Half an "});
  failing.chunks.back() = R"({"error": "model runner has unexpectedly stopped"})" "\n";
  server_.enqueue("/api/chat", failing);
  const TurnAnswer answer = ask("hello there");
  EXPECT_EQ(answer.answer.rfind("I heard: hello there", 0), 0u) << answer.answer;
  EXPECT_EQ(server_.requests_to("/api/chat").at(1).json["model"], "qwen3:32b");
  EXPECT_EQ(store_->get_messages(answer.conversation_id).at(1).content, answer.answer);
}

// For a model that does not support thinking, the request carries no "think" field and the route
// reason ends with a fixed note.
TEST_F(AgentTest, TheRouteSaysWhatAModelIsAskedWithout) {
  settings_.models.local_model = "llama3.2:3b";
  settings_.models.mode = "local";
  ask("hello there");
  EXPECT_FALSE(server_.requests_to("/api/chat").at(0).json.contains("think"));
  const auto routes = audited("route.selected");
  ASSERT_EQ(routes.size(), 1u);
  const std::string reason = routes[0]["reason"];
  EXPECT_TRUE(reason.ends_with("؛ طُلب الرد دون تفكير لأن النموذج لا يدعمه")) << reason;
}

// With fallbacks off and the only target unreachable, `ask` throws `ProviderError` and no request
// reaches the fake server. The audit records the failure, and the conversation keeps just the
// prompt.
TEST_F(AgentTest, WithFallbacksOffOnlyTheFirstTargetIsTried) {
  settings_.models.ollama_url = testing::dead_loopback_url();
  settings_.models.llama_cpp_url = server_.url() + "/v1";
  settings_.models.llama_cpp_model = "gguf-model";
  settings_.routing.fallback_enabled = false;
  TurnRequest request;
  request.prompt = "hello there";
  EXPECT_THROW(agent().ask(request), ProviderError);
  EXPECT_TRUE(server_.requests().empty());
  const auto failed = audited("task.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "provider_error");
  EXPECT_EQ(failed[0]["error_type"], "ProviderError");
  // The prompt stays stored, no answer is.
  EXPECT_EQ(store_->list_conversations().at(0).message_count, 1);
}

// The slow reply waits 1.5 s while the hedge starts after 0.1 s, so the second target answers
// first. It then appears as a second `route.selected` entry.
TEST_F(AgentTest, AHedgeWonByTheSecondTargetBecomesTheRoute) {
  settings_.routing.hedged_requests_enabled = true;
  settings_.routing.hedge_delay_seconds = 0.1;
  // The quick model answers slowly; its deep fallback starts after the
  // delay and answers at once.
  ScriptedReply slow = ollama_reply::chat("slow answer");
  slow.delay_before = 1500ms;
  server_.enqueue("/api/chat", slow);
  const TurnAnswer answer = ask("hello there");
  EXPECT_EQ(answer.answer.rfind("I heard: hello there", 0), 0u) << answer.answer;
  const auto routes = audited("route.selected");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1]["reason"], "طلب تحوطي أسرع: ollama/qwen3:32b");
  EXPECT_EQ(routes[1]["model"], "qwen3:32b");
  const auto chats = server_.requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].json["stream"], false);  // hedged requests are complete ones
}

// Without the API key variable the cloud route is skipped. Routing falls back to local
// "qwen3.5:9b", with an estimated cost of 0.03 recorded, and no cloud request is made.
TEST_F(AgentTest, AnUnhealthyCloudRouteFallsBackToTheLocalTarget) {
  settings_.models.cloud_provider = "custom";
  settings_.models.cloud_base_url = server_.url() + "/v1";
  settings_.models.cloud_model = "big";
  // No ZORVIK_CLOUD_API_KEY: the cloud counts as unavailable.
  const TurnAnswer answer = ask("hello there");
  const auto routes = audited("route.selected");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["provider"], "ollama");
  EXPECT_EQ(routes[0]["model"], "qwen3.5:9b");
  EXPECT_EQ(routes[0]["reason"], "المزود السحابي غير متوفر؛ رجوع آمن إلى المحلي");
  EXPECT_DOUBLE_EQ(routes[0]["estimated_cost_usd"].get<double>(), 0.03);
  EXPECT_TRUE(server_.requests_to("/v1/chat/completions").empty());
}

// The first, fresh question goes to the cloud endpoint. The follow-up in the same conversation,
// even with mode "cloud", is sent to local "qwen3:32b" instead, and its route records
// `local_content_allowed` as false.
TEST_F(AgentTest, AContinuingConversationIsNeverSentToTheCloud) {
  settings_.models.cloud_provider = "custom";
  settings_.models.cloud_base_url = server_.url() + "/v1";
  settings_.models.cloud_model = "big";
  home_.set_env("ZORVIK_CLOUD_API_KEY", "test-key");
  const TurnAnswer first = ask("hello there");
  ASSERT_EQ(server_.requests_to("/v1/chat/completions").size(), 1u);  // the open question went to the cloud
  const TurnAnswer second = ask("and then?", first.conversation_id, "cloud");
  EXPECT_EQ(second.conversation_id, first.conversation_id);
  EXPECT_EQ(server_.requests_to("/v1/chat/completions").size(), 1u);
  const auto local = server_.requests_to("/api/chat");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].json["model"], "qwen3:32b");
  const auto routes = audited("route.selected");
  EXPECT_EQ(routes.back()["local_content_allowed"], false);
}

// One reply asks for three calls against a budget of 2. The turn ends before any call runs
// (`reads_` stays 0), and the fixed budget answer is both returned and stored.
TEST_F(AgentTest, ToolBudgetStopsBeforeRunningAnyCall) {
  const Json read = ollama_reply::tool_call("read_text_file", Json::object({{"path", "a"}}));
  server_.enqueue("/api/chat", ollama_reply::stream({}, {read, read, read}));
  const TurnAnswer answer = ask("read the file a", std::nullopt, std::nullopt, 2);
  EXPECT_EQ(answer.answer, BUDGET_ANSWER);
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_EQ(audited("task.failed").at(0)["reason"], "tool_budget_exceeded");
  EXPECT_EQ(store_->get_messages(answer.conversation_id).back().content, BUDGET_ANSWER);
}

// With one tool round allowed, the second reply's call still goes through a batch but is refused,
// so the tool runs once. Two batches are audited and the fixed round-limit answer ends the turn.
TEST_F(AgentTest, RoundLimitEndsATurnThatOnlyCallsTools) {
  settings_.models.max_tool_rounds = 1;
  const Json read = ollama_reply::tool_call("read_text_file", Json::object({{"path", "a"}}));
  server_.enqueue("/api/chat", ollama_reply::stream({}, {read}));
  server_.enqueue("/api/chat", ollama_reply::stream({}, {read}));
  const TurnAnswer answer = ask("read the file a");
  EXPECT_EQ(answer.answer, ROUND_LIMIT_ANSWER);
  EXPECT_EQ(server_.requests_to("/api/chat").size(), 2u);
  // The last reply's call still ran through the batch (and was refused: the
  // tool already succeeded once in this turn).
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(audited("tool.batch.completed").size(), 2u);
  EXPECT_EQ(audited("task.failed").at(0)["reason"], "tool_round_limit");
}

// A whitespace-only reply triggers one retry carrying a fixed instruction as the last message. The
// retry's empty reply then yields `NO_TEXT_ANSWER`, with no third request.
TEST_F(AgentTest, ABlankReplyGetsOneRetryThenTheFixedAnswer) {
  server_.enqueue("/api/chat", ollama_reply::stream({"  "}));
  server_.enqueue("/api/chat", ollama_reply::stream({""}));
  const TurnAnswer answer = ask("hello there");
  EXPECT_EQ(answer.answer, NO_TEXT_ANSWER);
  const auto chats = server_.requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const Json& messages = chats[1].json["messages"];
  EXPECT_EQ(messages[messages.size() - 1]["content"],
            "لم يصل نص في الرد السابق. أعد الآن إجابة نهائية نصية واضحة للمستخدم باللغة المطلوبة، دون ترك content فارغاً.");
}

// The memory is stored before the turn and the interface language is set to English. The system
// message must begin with `SYSTEM_PROMPT` and also contain the language line and the memory
// section.
TEST_F(AgentTest, TheSystemPromptCarriesLanguageMemoriesAndWorkingContext) {
  store_->remember("the user's favourite colour is green");
  settings_.identity.language = "en";
  ask("what colour do I like? green?");
  const Json system = server_.requests_to("/api/chat").at(0).json["messages"][0];
  const std::string text = system["content"];
  EXPECT_EQ(text.rfind(SYSTEM_PROMPT, 0), 0u);
  EXPECT_NE(text.find("The interface language is English."), std::string::npos);
  EXPECT_NE(text.find("ذكريات محلية مرتبطة (قد تكون قديمة، تحقق قبل الاعتماد):\n- the user's favourite colour is green"),
            std::string::npos);
}

// The model previews a file, then applies the change id it was given; the
// apply needs the user's approval.
std::optional<ScriptedReply> file_creating_model(const Json& body, const std::string& target) {
  // The reply depends only on the last message in the request. Any non-tool message gets a preview
  // call. A preview result gets an apply call for its change id, taken from a tool message whose
  // content is JSON text whose own "content" field is again JSON text, hence the two parses. After
  // the apply it replies empty on success, otherwise with a fixed refusal text.
  const Json& last = body["messages"].back();
  if (last["role"] != "tool") {
    return ollama_reply::stream(
        {}, {ollama_reply::tool_call("preview_file_change",
                                     {{"path", target}, {"operation", "create"}, {"content", "مرحبا\n"}})});
  }
  if (last["tool_name"] == "preview_file_change") {
    const Json preview = json::parse(json::parse(last["content"].get<std::string>())["content"].get<std::string>());
    return ollama_reply::stream({}, {ollama_reply::tool_call("apply_file_change", {{"change_id", preview["change_id"]}})});
  }
  return ollama_reply::stream({last["content"].get<std::string>().find("\"ok\": true") != std::string::npos
                                   ? ""
                                   : "لم تتم الموافقة على الكتابة."});
}

// The same prompt is asked twice with a fresh agent each time. First the approval callback refuses
// and no file appears; then it grants, the file is written, and the agent supplies its own
// completion answer because the model's text was empty.
TEST_F(AgentTest, CreatingAFileGoesThroughPreviewApprovalAndApply) {
  const auto work = home_.path() / "work";
  std::filesystem::create_directories(work);
  settings_.policy.read_roots = {work};
  settings_.policy.write_roots = {work};
  settings_.models.max_tool_rounds = 3;
  with_files_ = true;
  const std::string target = (work / "notes.txt").string();
  server_.respond_with("/api/chat", [target](const Json& body) { return file_creating_model(body, target); });

  int asked = 0;
  approval_ = [&asked](const std::string& tool, const Json&) {
    ++asked;
    EXPECT_EQ(tool, "apply_file_change");
    return false;
  };
  const TurnAnswer refused = ask("أنشئ ملف notes.txt فيه كلمة مرحبا");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(refused.answer, "");

  approval_ = [&asked](const std::string&, const Json&) {
    ++asked;
    return true;
  };
  const TurnAnswer created = ask("أنشئ ملف notes.txt فيه كلمة مرحبا");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fs::read_file(target), "مرحبا\n");
  // The model's last reply was empty: the completion answer names the file.
  EXPECT_EQ(created.answer, "تم إنشاء أو تحديث الملف بنجاح:\n`" + target + "`");
}

}  // namespace
}  // namespace zorvik
