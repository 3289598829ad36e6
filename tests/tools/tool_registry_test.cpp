/*
 * Tests ToolRegistry on a real MemoryStore in a temporary home: registration order and
 * replacement, which specs and direct calls a prompt leads to, how explicit shell commands are
 * found, and how execute refuses, runs, cuts and audits tool calls. The fixture builds a registry
 * with a single spreadsheet skill, and each test registers its own tools through add before it
 * calls the registry. Audit checks read the JSON-lines audit file back and keep only the tool_call
 * payloads, so a test can count records and compare their fields. The redaction, activity-argument
 * and explicit-command tests call static members directly, with no fixture.
 */
#include "zorvik/tools/tool_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// The preferred tools mix one tool the tests register as safe, one never registered, and one
// registered as "deny"; relevant_specs keeps only write_text_file from this list, while
// skill_guidance still names all three.
SkillDescriptor spreadsheet_skill() {
  SkillDescriptor skill;
  skill.id = "spreadsheets";
  skill.name_ar = "جداول البيانات";
  skill.name_en = "Spreadsheets";
  skill.description_ar = "تحليل الجداول";
  skill.description_en = "Analyse spreadsheets";
  skill.task_type = "general";
  skill.keywords = {"spreadsheet", "جدول بيانات"};
  skill.preferred_tools = {"write_text_file", "not_registered", "banned_tool"};
  skill.model_capabilities = {"tools"};
  skill.guidance_ar = "اقرأ الجدول أولاً.";
  skill.guidance_en = "Read the sheet first.";
  return skill;
}

// The reply is captured by value, so the handler keeps its own copy after the caller's string is
// gone; arguments and stop token are ignored.
ToolHandler answer(std::string content) {
  return [content](const Json&, std::stop_token) { return ToolResult(true, content); };
}

// A registry on a real store in a fresh home, with the skills given here.
class ToolRegistryTest : public ::testing::Test {
 protected:
  // Same setup as the offering test, except that the registry gets its own SkillCatalog holding
  // only spreadsheet_skill, so no packaged skill affects which specs match.
  ToolRegistryTest() {
    settings_.project_root = home_.path();
    settings_.policy.read_roots = {stdfs::canonical(home_.path())};
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_,
                                               SkillCatalog(std::vector<SkillDescriptor>{spreadsheet_skill()}));
  }

  // Every tool gets the same description and an empty schema; risk defaults to "safe" and the
  // handler to one answering "done". Adding a name that is already registered replaces that tool.
  void add(std::string name, std::string risk = "safe", ToolHandler handler = answer("done")) {
    registry_->register_tool(ToolSpec(std::move(name), "test tool", Json::object(), std::move(risk)),
                             std::move(handler));
  }

  // The payloads of the "tool_call" lines of the audit file, in order.
  std::vector<Json> audited() const {
    std::vector<Json> records;
    // A missing audit file yields no records rather than an error, so a test that expects nothing
    // audited passes when nothing was ever written.
    const auto text = fs::try_read_file(home_.path() / "logs" / "audit.jsonl");
    if (!text) return records;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // Each line holds one JSON object; entries of any other type are skipped.
      const Json entry = json::parse(line);
      if (entry["type"] == "tool_call") records.push_back(entry["payload"]);
    }
    return records;
  }

  static std::vector<std::string> names(const std::vector<ToolSpec>& specs) {
    std::vector<std::string> out;
    for (const ToolSpec& spec : specs) out.push_back(spec.name);
    return out;
  }

  testing::TempHome home_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<ToolRegistry> registry_;
};

TEST_F(ToolRegistryTest, RegistrationKeepsFirstOrderAndReplacesInPlace) {
  add("first");
  add("second");
  add("banned", "deny");
  add("third");
  add("first", "confirm", answer("replaced"));
  // The "deny" tool is left out of specs() though get still finds it below, and re-adding "first"
  // keeps its first position while taking the new risk and handler.
  EXPECT_EQ(names(registry_->specs()), (std::vector<std::string>{"first", "second", "third"}));
  const auto entry = registry_->get("first");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->spec.risk, "confirm");
  EXPECT_EQ(entry->handler(Json::object(), {}).content, "replaced");
  EXPECT_TRUE(registry_->get("banned").has_value());
  EXPECT_FALSE(registry_->get("fourth").has_value());
}

TEST_F(ToolRegistryTest, RelevantSpecsFollowKeywordsAndSkillsInRegistryOrder) {
  for (const char* name : {"write_text_file", "search_files", "list_directory", "read_text_file", "known_folders",
                           "hardware_profile", "run_windows_command", "web_fetch"}) {
    // Only the command tool needs confirmation; banned_tool and find_files are registered as
    // "deny", so no case may ever list them.
    add(name, std::string(name) == "run_windows_command" ? "confirm" : "safe");
  }
  add("banned_tool", "deny");
  add("find_files", "deny");
  struct Case {
    std::string prompt;
    std::vector<std::string> expected;
  };
  // Expected lists follow registration order, not the order of words in the prompt. The two fetch
  // rows differ only because "example.org" contains "rg", the same plain substring that "organize"
  // hits; likewise "spreadsheet" contains "read", which is why the English skill row also offers
  // the reading tools and the Arabic one does not.
  const std::vector<Case> cases = {
      {"hello there", {}},
      {"", {}},
      {"READ my notes", {"list_directory", "read_text_file"}},
      // Plain substrings: "rg" inside "organize", "ram" inside "program".
      {"organize this", {"search_files"}},
      {"a program", {"hardware_profile"}},
      // "open" with a folder also offers reading.
      {"open my Desktop folder", {"list_directory", "read_text_file", "known_folders"}},
      {"اقرأ الملف", {"list_directory", "read_text_file"}},
      {"cmd: dir", {"run_windows_command"}},
      {"fetch https://example.com", {"web_fetch"}},
      {"fetch https://example.org", {"search_files", "web_fetch"}},
      // The skill adds its preferred tools that are registered and allowed.
      {"لخص جدول بيانات", {"write_text_file"}},
      {"sum this spreadsheet", {"write_text_file", "list_directory", "read_text_file"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.prompt);
    // The whole vector is compared, so an extra tool or a changed order fails the case.
    EXPECT_EQ(names(registry_->relevant_specs(row.prompt)), row.expected);
  }
}

TEST_F(ToolRegistryTest, SkillGuidancePassesTheLocale) {
  // The English text starts with a newline, then the skill name, its guidance, and every preferred
  // tool, registered or not.
  EXPECT_EQ(registry_->skill_guidance("a spreadsheet", "en"),
            "\nReviewed local skill: Spreadsheets. Read the sheet first. Preferred tools: write_text_file, "
            "not_registered, banned_tool.");
  // With no locale given, the guidance comes back in Arabic.
  EXPECT_TRUE(registry_->skill_guidance("a spreadsheet").starts_with("\nمهارة محلية مراجعة: جداول البيانات."));
  // A prompt with no skill keyword gives an empty string, not a lone newline.
  EXPECT_EQ(registry_->skill_guidance("nothing here"), "");
}

TEST_F(ToolRegistryTest, DirectCallsPlanWhatTheWordingAsksFor) {
  // Planned commands carry the project root as their working directory.
  const std::string home = settings_.project_root.string();
  // Builds the {function: {name, arguments}} shape that direct_calls returns, so expected values
  // compare as whole JSON.
  const auto call = [](std::string name, Json arguments) {
    return Json{{"function", Json{{"name", name}, {"arguments", arguments}}}};
  };
  const auto command = [&](std::string line, std::string shell) {
    return call("run_windows_command", Json{{"command", line}, {"cwd", home}, {"shell", shell}});
  };
  struct Case {
    std::string prompt;
    std::vector<Json> expected;
  };
  // Planning ignores case and surrounding spaces, needs an analysis word before it acts on a drive
  // letter, switches to "deep" mode on depth wording in either language, and keeps several
  // requests in prompt order.
  const std::vector<Case> cases = {
      {"what is the weather", {}},
      {"  List Drives  ", {call("list_drives", Json::object())}},
      {"analyze drive D:", {call("analyze_drive", Json{{"path", "D:\\"}, {"mode", "quick"}})}},
      {"حلل القرص دي بعمق", {call("analyze_drive", Json{{"path", "D:\\"}, {"mode", "deep"}})}},
      {"ماذا يوجد في e:\\", {call("analyze_drive", Json{{"path", "E:\\"}, {"mode", "quick"}})}},
      {"scan drive c deep please", {call("analyze_drive", Json{{"path", "C:\\"}, {"mode", "deep"}})}},
      // A letter without an analysis word plans nothing.
      {"drive c is slow", {}},
      {"cmd: dir /s", {command("dir /s", "cmd")}},
      {"باورشل: Get-Date", {command("Get-Date", "powershell")}},
      // A planned command keeps its place even when the policy denies it.
      {"cmd: del /q x", {command("del /q x", "cmd")}},
      {"open my documents", {call("known_folders", Json::object())}},
      {"list drives then show desktop",
       {call("list_drives", Json::object()), call("known_folders", Json::object())}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.prompt);
    // Policy plays no part here: the "del" command is planned even though execute refuses the same
    // command further down.
    EXPECT_EQ(registry_->direct_calls(row.prompt), row.expected);
  }
}

TEST(ExplicitCommandTest, FindsFencedAndLabelledCommands) {
  struct Case {
    std::string prompt;
    std::optional<std::string> command;
    std::string shell;
  };
  // Labels match in any case, with an ASCII or a full-width colon, in English or Arabic. A fenced
  // block takes its shell from the fence tag (ps1 and powershell give PowerShell, BAT gives cmd)
  // and its body is trimmed; a fence earlier in the prompt wins over a later label, and with no
  // command the shell stays "cmd".
  const std::vector<Case> cases = {
      {"nothing to run", std::nullopt, "cmd"},
      {"cmd: dir /s", "dir /s", "cmd"},
      {"CMD ： ipconfig /all", "ipconfig /all", "cmd"},
      {"سي ام دي: whoami", "whoami", "cmd"},
      {"PowerShell: Get-Date", "Get-Date", "powershell"},
      {"باورشل：Get-Process", "Get-Process", "powershell"},
      {"نفذ لي الأمر: git status", "git status", "cmd"},
      {"شغّل: dir", "dir", "cmd"},
      // "." spans lines: the command runs to the end of the prompt.
      {"cmd: echo a\necho b\n", "echo a\necho b", "cmd"},
      {"```ps1\nGet-ChildItem\n```", "Get-ChildItem", "powershell"},
      {"run this:\n```BAT\n  dir /b  \n```\nthanks", "dir /b", "cmd"},
      {"```powershell\nGet-Date\n```\ncmd: dir", "Get-Date", "powershell"},
      // A blank capture does not count; the next expression gets its turn.
      {"cmd:   \n", std::nullopt, "cmd"},
      {"```python\nprint(1)\n```", std::nullopt, "cmd"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.prompt);
    const ExplicitCommand found = ToolRegistry::explicit_command(row.prompt);
    // Both fields are checked, so the fallback shell is verified even when no command is found.
    EXPECT_EQ(found.command, row.command);
    EXPECT_EQ(found.shell, row.shell);
  }
}

TEST_F(ToolRegistryTest, RequiredToolsComeFromTheWording) {
  struct Case {
    std::string prompt;
    std::set<std::string> expected;
  };
  // A set is compared, so only which tools are required matters; wording is matched regardless of
  // case, and one prompt can require several tools.
  const std::vector<Case> cases = {
      {"hello", {}},
      {"اعمل لي ملف اسمه a.txt", {"apply_file_change"}},
      {"Create File then CREATE DIRECTORY", {"apply_file_change", "create_directory"}},
      {"read file x and search inside it", {"read_text_file", "search_files"}},
      {"نفذ أمر dir", {"run_windows_command"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.prompt);
    EXPECT_EQ(registry_->required_tool_names(row.prompt), row.expected);
  }
  // Direct-call wording and required-tool wording both count as needing tool execution; plain chat
  // does not.
  EXPECT_TRUE(registry_->requires_tool_execution("list drives"));
  EXPECT_TRUE(registry_->requires_tool_execution("انشئ مجلد"));
  EXPECT_FALSE(registry_->requires_tool_execution("hello"));
}

TEST_F(ToolRegistryTest, RefusalsReturnBeforeTheHandlerAndLeaveNoAudit) {
  int runs = 0;
  // One counter is shared by all three tools and must stay at zero, because every call below is
  // refused before its handler runs.
  const ToolHandler counting = [&](const Json&, std::stop_token) {
    ++runs;
    return ToolResult(true, "ran");
  };
  add("banned", "deny", counting);
  add("careful", "confirm", counting);
  add("run_windows_command", "confirm", counting);

  struct Case {
    std::string name;
    Json arguments;
    std::string content;
    bool approval_required;
  };
  // Unknown names and "deny" specs are refused first; for the command tool, "mkdir x" or no
  // command at all needs approval, while "del x" or a command given as an array is denied
  // outright. Only refusals that wait for approval set approval_required in the metadata.
  const std::vector<Case> cases = {
      {"missing_tool", Json::object(), "أداة غير معروفة: missing_tool", false},
      {"banned", Json::object(), "الأداة محظورة بالسياسة", false},
      {"careful", Json::object(), "تحتاج هذه الأداة إلى موافقة المستخدم", true},
      {"run_windows_command", Json{{"command", "mkdir x"}}, "تحتاج هذه الأداة إلى موافقة المستخدم", true},
      {"run_windows_command", Json::object(), "تحتاج هذه الأداة إلى موافقة المستخدم", true},
      {"run_windows_command", Json{{"command", "del x"}}, "الأداة أو الأمر محظور بالسياسة", false},
      {"run_windows_command", Json{{"command", Json::array({"rm", "-rf", "/"})}}, "الأداة أو الأمر محظور بالسياسة",
       false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name + " " + row.arguments.dump());
    const ToolResult result = registry_->execute(row.name, row.arguments);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.content, row.content);
    EXPECT_EQ(result.metadata.value("approval_required", false), row.approval_required);
  }
  // Approval does not lift a denial.
  EXPECT_EQ(registry_->execute("run_windows_command", Json{{"command", "del x"}}, true).content,
            "الأداة أو الأمر محظور بالسياسة");
  EXPECT_EQ(runs, 0);
  // Refused calls write no audit lines.
  EXPECT_TRUE(audited().empty());
}

TEST_F(ToolRegistryTest, CommandRiskDecidesForTheCommandTools) {
  add("run_windows_command", "confirm", answer("output"));
  add("run_command", "deny", answer("output"));
  add("careful", "confirm", answer("done"));
  // "git status" runs without the approval flag although the spec says "confirm", so the command's
  // own rating decides; "mkdir x" needs the flag, passed as the third argument.
  EXPECT_TRUE(registry_->execute("run_windows_command", Json{{"command", "git status"}}).ok);
  EXPECT_TRUE(registry_->execute("run_windows_command", Json{{"command", "mkdir x"}}, true).ok);
  EXPECT_TRUE(registry_->execute("careful", Json::object(), true).ok);
  // A spec that says "deny" is refused before the command is rated.
  EXPECT_EQ(registry_->execute("run_command", Json{{"command", "git status"}}).content, "الأداة محظورة بالسياسة");
  // Only the three calls that ran are audited; the refused run_command leaves no record.
  EXPECT_EQ(audited().size(), 3u);
}

TEST_F(ToolRegistryTest, AuditRecordHoldsRedactedArgumentsAndTheCutResult) {
  std::string long_output;
  // 10000 pairs of an Arabic letter and "b" make 20000 characters, more than the 12000 the result
  // is cut to; the limit counts characters the way text::length does, not bytes.
  for (int i = 0; i < 10000; ++i) long_output += "عb";
  add("big", "safe", answer(long_output));
  const ToolResult result =
      registry_->execute("big", Json{{"path", "x"}, {"content", "abc"}, {"api_key", 5}});
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(text::length(result.content), 12000u);
  EXPECT_EQ(result.content, text::cut(long_output, 12000));

  const auto records = audited();
  ASSERT_EQ(records.size(), 1u);
  const Json& record = records[0];
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // The record holds the size and SHA-256 of the cut result instead of its text, with keys in
  // exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "arguments", "ok", "result_chars", "result_sha256",
                                            "duration_seconds"}));
  EXPECT_EQ(record["tool"], "big");
  // Arguments are stored as redact returns them, so "content" becomes a digest and "api_key" is
  // hidden.
  EXPECT_EQ(record["arguments"], ToolRegistry::redact(Json{{"path", "x"}, {"content", "abc"}, {"api_key", 5}}));
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["result_chars"], 12000);
  EXPECT_EQ(record["result_sha256"], hashing::sha256_hex(result.content));
  const double seconds = record["duration_seconds"].get<double>();
  EXPECT_GE(seconds, 0.0);
  // The duration is kept to six decimals, i.e. whole microseconds.
  EXPECT_DOUBLE_EQ(seconds, std::round(seconds * 1e6) / 1e6);
}

TEST_F(ToolRegistryTest, OutputLimitComesFromTheSettings) {
  // The limit is read from the settings each time execute runs, so changing it after the registry
  // is built takes effect; a negative limit cuts the result to nothing.
  settings_.policy.max_tool_output_chars = 5;
  add("short", "safe", answer("123456789"));
  EXPECT_EQ(registry_->execute("short", Json::object()).content, "12345");
  settings_.policy.max_tool_output_chars = -3;
  EXPECT_EQ(registry_->execute("short", Json::object()).content, "");
}

TEST_F(ToolRegistryTest, ExpectedHandlerErrorsBecomeFailedAuditedResults) {
  // A temp directory outside the home, so it lies outside the only read root.
  testing::TempDir outside;
  add("read", "safe", [&](const Json& arguments, std::stop_token) {
    // text_argument rejects a missing, null or non-string argument; its message becomes the failed
    // result's content.
    const std::string path = text_argument(arguments, "path");
    return ToolResult(true, policy_.assert_readable(path).string());
  });
  add("typed", "safe", [](const Json& arguments, std::stop_token) {
    return ToolResult(true, std::to_string(arguments.at("count").get<int>()));
  });
  add("missing_file", "safe", [](const Json&, std::stop_token) -> ToolResult {
    return ToolResult(true, fs::read_file("/nonexistent/zorvik-test-file"));
  });
  add("listing", "safe", [](const Json&, std::stop_token) -> ToolResult {
    stdfs::directory_iterator("/nonexistent/zorvik-test-dir");
    return ToolResult(true, "unreachable");
  });
  add("timeout", "safe",
      [](const Json&, std::stop_token) -> ToolResult { throw OsError("", ErrorKind::TimedOut); });
  add("unreachable", "safe", [](const Json&, std::stop_token) -> ToolResult {
    throw http::TransportError(http::TransportKind::ConnectError, "connection refused");
  });
  add("status", "safe", [](const Json&, std::stop_token) -> ToolResult {
    throw http::HttpStatusError(503, "http://127.0.0.1:9/x");
  });
  add("slow", "safe",
      [](const Json&, std::stop_token) -> ToolResult { throw Error("", ErrorKind::TimedOut); });
  add("decode", "safe", [](const Json&, std::stop_token) -> ToolResult { return ToolResult(true, json::dump(json::parse("{"))); });

  struct Case {
    std::string name;
    Json arguments;
    std::string content_start;
  };
  // Each of these errors turns into ok=false with empty metadata and still writes an audit record;
  // a row with an empty prefix only checks that the call failed.
  const std::vector<Case> cases = {
      {"read", Json::object(), "الوسيط المطلوب غير موجود: 'path'"},
      {"read", Json{{"path", nullptr}}, "الوسيط المطلوب غير موجود: 'path'"},
      {"read", nullptr, "الوسيط المطلوب غير موجود: 'path'"},
      {"read", Json{{"path", 7}}, "نوع الوسيط 'path' غير صحيح"},
      {"read", Json{{"path", outside.path().string()}}, "المسار خارج جذور القراءة المسموحة: "},
      {"typed", Json{{"count", "x"}}, "type must be number"},
      {"typed", Json::object(), "key 'count' not found"},
      {"missing_file", Json::object(), ""},
      {"listing", Json::object(), ""},
      {"timeout", Json::object(), ""},
      {"decode", Json::object(), ""},
      {"unreachable", Json::object(), "ConnectError: connection refused"},
      {"status", Json::object(), ""},
      {"slow", Json::object(), ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name + " " + row.arguments.dump());
    const ToolResult result = registry_->execute(row.name, row.arguments);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.content.starts_with(row.content_start)) << result.content;
    // A bare time-out has nothing to say beyond the failure itself.
    const bool timed_out = row.name == "timeout" || row.name == "slow";
    // Rows other than the two time-outs must still carry some non-blank text.
    EXPECT_EQ(text::trim(result.content).empty(), timed_out) << result.content;
    EXPECT_EQ(result.metadata, Json::object());
  }
  const auto records = audited();
  ASSERT_EQ(records.size(), cases.size());
  for (const Json& record : records) EXPECT_EQ(record["ok"], false);
  // The third record is the call with null arguments, stored as an empty object since redact turns
  // null into {}.
  EXPECT_EQ(records[2]["arguments"], Json::object());
}

TEST_F(ToolRegistryTest, OtherHandlerErrorsPropagateWithoutAudit) {
  add("buggy", "safe", [](const Json&, std::stop_token) -> ToolResult { throw std::logic_error("bug"); });
  add("database", "safe", [](const Json&, std::stop_token) -> ToolResult { throw Error("database is locked"); });
  add("aborted", "safe", [](const Json&, std::stop_token) -> ToolResult {
    throw http::TransportError(http::TransportKind::Cancelled, "stopped");
  });
  add("cancelled", "safe", [](const Json&, std::stop_token stop) -> ToolResult {
    if (stop.stop_requested()) throw CancelledError();
    return ToolResult(true, "finished");
  });
  // These errors are not turned into results: execute rethrows them and writes no audit record.
  EXPECT_THROW(registry_->execute("buggy", Json::object()), std::logic_error);
  EXPECT_THROW(registry_->execute("database", Json::object()), Error);
  EXPECT_THROW(registry_->execute("aborted", Json::object()), http::TransportError);
  std::stop_source stop;
  stop.request_stop();
  // The stop token is passed as the fourth argument, and the handler sees it already stopped.
  EXPECT_THROW(registry_->execute("cancelled", Json::object(), false, stop.get_token()), CancelledError);
  EXPECT_TRUE(audited().empty());
  // The same handler without a stop request finishes and is audited once, so the earlier throw
  // left no record behind.
  EXPECT_TRUE(registry_->execute("cancelled", Json::object()).ok);
  EXPECT_EQ(audited().size(), 1u);
}

TEST_F(ToolRegistryTest, OverlappingCallsEachLeaveOneRecord) {
  add("echo", "safe", [](const Json& arguments, std::stop_token) {
    return ToolResult(true, text_argument(arguments, "text"));
  });
  // Four threads make ten calls each; jthread joins on destruction, so workers.clear() waits for
  // all of them.
  std::vector<std::jthread> workers;
  std::atomic<int> ok_results = 0;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&, worker] {
      for (int call = 0; call < 10; ++call) {
        const std::string text = std::to_string(worker) + "-" + std::to_string(call);
        if (registry_->execute("echo", Json{{"text", text}}).content == text) ++ok_results;
      }
    });
  }
  workers.clear();
  EXPECT_EQ(ok_results, 40);
  // All 40 replies match their own text and there is one audit line per call, each parsing as a
  // JSON object of its own.
  EXPECT_EQ(audited().size(), 40u);
}

TEST(RedactionTest, SecretsAreHiddenAndLargeTextsDigested) {
  // Secrets are found by substring in the lower-cased key ("KEYWORDS" holds "key", "max_tokens"
  // holds "token"), while digested keys match exactly, so "contents" is kept. Only string values
  // are digested (new_text 42 stays as it is), and a nested object is not searched, so the inner
  // password passes unchanged.
  const Json arguments = Json{{"content", "abc"},     {"api_key", 5},        {"path", "x"},
                              {"KEYWORDS", {"a"}},    {"max_tokens", 10},    {"new_text", 42},
                              {"old_text", "ص"},      {"patch", ""},         {"arguments", {{"password", "p"}}},
                              {"Secret_Name", "s"},   {"contents", "kept"}};
  const Json redacted = ToolRegistry::redact(arguments);
  const Json expected = Json{{"content", {{"chars", 3}, {"sha256", hashing::sha256_hex("abc")}}},
                             {"api_key", "[REDACTED]"},
                             {"path", "x"},
                             {"KEYWORDS", "[REDACTED]"},
                             {"max_tokens", "[REDACTED]"},
                             {"new_text", 42},
                             {"old_text", {{"chars", 1}, {"sha256", hashing::sha256_hex("ص")}}},
                             {"patch", {{"chars", 0}, {"sha256", hashing::sha256_hex("")}}},
                             {"arguments", {{"password", "p"}}},
                             {"Secret_Name", "[REDACTED]"},
                             {"contents", "kept"}};
  EXPECT_EQ(redacted, expected);
  EXPECT_EQ(json::dump(redacted), json::dump(expected));  // same key order
  EXPECT_EQ(ToolRegistry::redact(nullptr), Json::object());
  // A bare string is not passed through: this one comes back wholly redacted.
  EXPECT_EQ(ToolRegistry::redact(Json("token=abc")), Json("[REDACTED]"));
  // Keys are compared lower-cased, so a capitalised key is digested too.
  const Json capitalised = ToolRegistry::redact(Json{{"Content", "secret text"}, {"PATCH", "diff"}});
  EXPECT_EQ(capitalised, (Json{{"Content", {{"chars", 11}, {"sha256", hashing::sha256_hex("secret text")}}},
                               {"PATCH", {{"chars", 4}, {"sha256", hashing::sha256_hex("diff")}}}}));
}

TEST(RedactionTest, ActivityArgumentsCutLongTexts) {
  // 1500 characters are cut to 1000 plus an ellipsis; 1001 Arabic letters become 1000 letters plus
  // the ellipsis, 1001 characters in all, while a text of exactly 1000 is kept unchanged.
  const std::string long_path(1500, 'p');
  std::string arabic;
  for (int i = 0; i < 1001; ++i) arabic += "ع";
  const Json shown = ToolRegistry::activity_arguments(
      Json{{"path", long_path}, {"query", arabic}, {"short", "ok"}, {"token", long_path}, {"count", 3}});
  EXPECT_EQ(shown["path"], std::string(1000, 'p') + "…");
  EXPECT_EQ(text::length(shown["query"].get<std::string>()), 1001u);
  EXPECT_TRUE(shown["query"].get<std::string>().ends_with("…"));
  EXPECT_EQ(shown["short"], "ok");
  // Secret keys are redacted here too, whatever their length; numbers pass unchanged.
  EXPECT_EQ(shown["token"], "[REDACTED]");
  EXPECT_EQ(shown["count"], 3);
  EXPECT_EQ(ToolRegistry::activity_arguments(Json{{"path", std::string(1000, 'p')}})["path"], std::string(1000, 'p'));
}

TEST(ToolRegistryPackagedSkillsTest, BuildsWithThePackagedCatalog) {
  testing::TempHome home;
  Settings settings;
  const PolicyEngine policy(settings.policy);
  const auto store = MemoryStore::open({.database = home.path() / "z.db", .audit_log = home.path() / "audit.jsonl"});
  // The constructor without a catalog loads the packaged skills but registers no tools, so even
  // file wording offers nothing: skills can add only tools that are registered.
  const ToolRegistry registry(settings, policy, *store);
  EXPECT_FALSE(registry.skills().skills().empty());
  EXPECT_TRUE(registry.specs().empty());
  EXPECT_TRUE(registry.relevant_specs("read the file").empty());
}

}  // namespace
}  // namespace zorvik
