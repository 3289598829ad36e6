/*
 * Tests MemoryStore, a SQLite-backed store of conversations, messages, working context, memories,
 * audit records and model metrics. The fixture opens a store on a database and an audit log inside
 * a TempHome directory. Each test drives the store through its public calls. It then checks the
 * results through the store itself, or through inspect(), a second connection that reads the
 * tables directly. The expected values fix the store's rules: limits that cut by characters,
 * result order, tokens and case folding for recall, LIKE matching for search, and writing the
 * audit row before the audit file line.
 */
#include "zorvik/persistence/memory_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/core/task_context.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// Builds a string of unit repeated the given number of times. With a two-byte letter as the unit,
// the byte length is twice the character count, so the cutting tests can tell character limits
// from byte limits.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Splits text on line feeds and drops the empty piece after a final feed. A last piece with no
// feed gets a marker: "a\n" gives {"a"}, while "a" gives {"a<no line feed>"}. This lets the audit
// tests prove that each line was written whole.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  // The store is opened through the factory, which is expected to create the folders, set up the
  // database and migrate it, as the first test checks. The paths are fixed here so inspect() and
  // the audit tests can reach the same files.
  MemoryStoreTest() {
    options_.database = home_.path() / "data" / "zorvik.db";
    options_.audit_log = home_.path() / "logs" / "audit.jsonl";
    store_ = MemoryStore::open(options_);
  }

  // A separate connection for looking at what the store wrote.
  Database inspect() const { return Database::open(options_.database); }

  // Creates a conversation with an optional title and adds the pairs in order. Later pairs get
  // later rows, which the newest-first expectations depend on.
  std::string conversation_with(const std::vector<std::pair<std::string, std::string>>& messages,
                                const std::optional<std::string>& title = std::nullopt) {
    const std::string id = store_->new_conversation(title);
    for (const auto& [role, content] : messages) store_->add_message(id, role, content);
    return id;
  }

  // Keeps only message contents, so expectations can compare plain string lists.
  static std::vector<std::string> contents(const std::vector<StoredMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.content);
    return out;
  }

  testing::TempHome home_;
  MemoryStoreOptions options_;
  std::unique_ptr<MemoryStore> store_;
};

TEST_F(MemoryStoreTest, InitializeMakesFoldersTurnsOnWriteAheadLogAndMigrates) {
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "logs"));
  auto database = inspect();
  auto mode = database.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  // The schema version is kept in SQLite's user_version, and opening already brought it to the
  // latest.
  EXPECT_EQ(database.user_version(), LATEST_SCHEMA_VERSION);
  // A second initialize on an already migrated database must not throw.
  EXPECT_NO_THROW(store_->initialize());
}

TEST_F(MemoryStoreTest, OptionsComeFromTheMemorySettings) {
  Settings settings;
  settings.memory.database = "/somewhere/db.sqlite";
  settings.memory.audit_log = "/somewhere/audit.jsonl";
  const auto options = MemoryStoreOptions::from_settings(settings);
  EXPECT_EQ(options.database, "/somewhere/db.sqlite");
  EXPECT_EQ(options.audit_log, "/somewhere/audit.jsonl");
}

TEST_F(MemoryStoreTest, MessagesAreStoredCutAndReturnedOldestFirst) {
  const std::string id = conversation_with({{"user", "one"}, {"assistant", "two"}, {"user", "three"}});
  // A limit of 2 returns the newest two messages, still in oldest-first order.
  EXPECT_EQ(contents(store_->get_messages(id, 2)), (std::vector<std::string>{"two", "three"}));
  const auto all = store_->get_messages(id);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].role, "assistant");
  EXPECT_TRUE(time::parse_iso(all[1].created_at).has_value());
  // An exact dump comparison, so any extra key or change of key order in to_json would fail here.
  EXPECT_EQ(all[1].to_json().dump(), R"({"role":"assistant","content":"two","created_at":")" + all[1].created_at + "\"}");

  // Each Arabic letter takes two bytes in UTF-8. The check shows the content is cut to
  // MESSAGE_CONTENT_LIMIT characters, not bytes.
  store_->add_message(id, "user", repeat("ع", MESSAGE_CONTENT_LIMIT + 10));
  EXPECT_EQ(text::length(store_->get_messages(id, 1)[0].content), MESSAGE_CONTENT_LIMIT);
  // An unknown conversation id gives an empty list rather than an error.
  EXPECT_TRUE(store_->get_messages("no-such-conversation").empty());
}

TEST_F(MemoryStoreTest, UserTextIsStoredAndSearchedAsText) {
  // The text mixes quotes, semicolons and SQL keywords. It must come back unchanged and every
  // table must keep working, which holds when user text is bound as a value.
  const std::string hostile = "Robert'); DROP TABLE messages; -- \"quoted\" ; SELECT * FROM audit";
  const std::string id = conversation_with({{"user", hostile}}, hostile);
  EXPECT_EQ(store_->get_messages(id)[0].content, hostile);
  const auto found = store_->search_conversations("'); DROP TABLE");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, hostile);
  store_->remember(hostile);
  // Recall finds the memory through a word that contains a quote and a parenthesis.
  EXPECT_EQ(store_->recall("Robert');"), std::vector<std::string>{hostile});
  store_->rename_conversation(id, "x'; DELETE FROM conversations; --");
  // The quoted title only renames the conversation; the conversation list still has one entry.
  EXPECT_EQ(store_->list_conversations().size(), 1u);
}

TEST_F(MemoryStoreTest, ContextMessagesFitTheBudgetNewestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::int64_t limit;
    std::int64_t budget;
    std::vector<std::string> expected;
  };
  // The walk goes from the newest message back. In the third case the budget is 6: "dd" and "cc"
  // use 4, and the ten b's would make 14, so the walk stops there and leaves out "aa" even though
  // it would fit. The newest message is kept even when it alone is over budget, a limit of 1 still
  // looks at two messages, and a budget of 0 acts as 1. The Arabic pair is 3 + 2 = 5 characters,
  // exactly the budget, though it is 10 bytes.
  const std::vector<Case> cases{
      {"newest alone exceeds the budget", {"old", repeat("x", 500)}, 80, 10, {repeat("x", 500)}},
      {"limit 1 still looks at two", {"a", "b", "c"}, 1, 100, {"b", "c"}},
      {"walk stops at the first that does not fit", {"aa", repeat("b", 10), "cc", "dd"}, 80, 6, {"cc", "dd"}},
      {"budget below one counts as one", {"a", "b"}, 80, 0, {"b"}},
      {"everything fits", {"a", "b", "c"}, 80, 60000, {"a", "b", "c"}},
      {"limit keeps the newest", {"a", "b", "c", "d"}, 3, 60000, {"b", "c", "d"}},
      {"lengths count characters", {"نعم", "لا"}, 80, 5, {"نعم", "لا"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string id = store_->new_conversation();
    for (const auto& content : entry.messages) store_->add_message(id, "user", content);
    EXPECT_EQ(contents(store_->context_messages(id, entry.limit, entry.budget)), entry.expected);
  }
}

TEST_F(MemoryStoreTest, AcknowledgementsAreRecognised) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Cleaning trims, folds case, collapses runs of blanks and drops punctuation, so sixty
  // exclamation marks vanish. A length cap then applies, which is why the long Arabic sentence
  // fails despite its accepted opening word. Phrases outside the accepted set, such as "okay
  // then", fail, and so does the empty string.
  const std::vector<Case> cases{
      {"ok", true},
      {"  OK  ", true},
      {"Go ahead!", true},
      {"go   ahead", true},
      {"نعم، ابدأ الآن", true},  // 13 characters after cleaning, begins with نعم
      {"موافق ابدأ", true},
      {"نعم من فضلك", true},
      {"تمام.", true},
      {"نعم" + std::string(60, '!'), true},  // long, but only three letters
      {"نَعم", false},  // the vowel mark becomes a blank: "ن عم"
      {"yes please do it", false},
      {"نعم ولكن أريد تقريرا مفصلا عن الملفات", false},  // begins with نعم but too long
      {"okay then", false},
      {"", false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.text);
    EXPECT_EQ(MemoryStore::is_acknowledgement(entry.text), entry.expected);
  }
}

TEST_F(MemoryStoreTest, WorkingContextKeepsTheLastSubstantiveRequest) {
  // Every user message here is an acknowledgement, so the goal falls back to the last user
  // message, "ok". The assistant reply is stored trimmed, and no notes are written.
  const std::string only_acks = conversation_with({{"user", "نعم"}, {"assistant", "  done  "}, {"user", "ok"}});
  store_->update_working_context(only_acks);
  auto context = store_->get_working_context(only_acks);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->active_goal, "ok");
  EXPECT_EQ(context->last_assistant, "done");
  EXPECT_EQ(context->continuity_notes, "");

  // Seven request/answer pairs are followed by a blank message and an acknowledgement. Both
  // trailing user messages are skipped, so the goal is "request 7". The notes list the last five
  // real requests, oldest first, one "- " line each.
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 1; i <= 7; ++i) {
    turns.push_back({"user", "request " + std::to_string(i)});
    turns.push_back({"assistant", "answer " + std::to_string(i)});
  }
  turns.push_back({"user", "   "});
  turns.push_back({"user", "go ahead"});
  const std::string busy = conversation_with(turns);
  store_->update_working_context(busy);
  context = store_->get_working_context(busy);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->active_goal, "request 7");
  EXPECT_EQ(context->last_assistant, "answer 7");
  EXPECT_EQ(context->continuity_notes, "- request 3\n- request 4\n- request 5\n- request 6\n- request 7");

  // A second update replaces the row.
  store_->add_message(busy, "user", repeat("g", ACTIVE_GOAL_LIMIT + 5));
  // Both new messages are longer than their limits, to show how update_working_context cuts them.
  store_->add_message(busy, "assistant", repeat("a", LAST_ASSISTANT_LIMIT + 5));
  store_->update_working_context(busy);
  context = store_->get_working_context(busy);
  // The goal and the last assistant text are cut to their own limits. The newest note is cut to
  // 2000 characters, and request 3 drops out so that five notes remain.
  EXPECT_EQ(context->active_goal, repeat("g", ACTIVE_GOAL_LIMIT));
  EXPECT_EQ(context->last_assistant, repeat("a", LAST_ASSISTANT_LIMIT));
  EXPECT_EQ(context->continuity_notes, "- request 4\n- request 5\n- request 6\n- request 7\n- " + repeat("g", 2000));
  auto database = inspect();
  auto rows = database.prepare("SELECT COUNT(*) FROM conversation_context");
  rows.step();
  // One row per conversation, so the second update replaced the busy row instead of adding one.
  EXPECT_EQ(rows.integer(0), 2);

  // A conversation with no context row gives no value.
  EXPECT_FALSE(store_->get_working_context("unknown").has_value());
}

TEST_F(MemoryStoreTest, RecallAcrossConversationsScoresAndDeduplicates) {
  const std::string current = conversation_with({{"user", "python deploy script"}}, "current");
  conversation_with({{"user", "python deploy script steps"}}, "best");
  conversation_with({{"user", "How do I deploy the python service?"}, {"assistant", "Use the deploy script."}},
                    "deploy notes");
  conversation_with({{"user", "  How do I deploy the python service?  "}}, std::nullopt);
  conversation_with({{"user", "unrelated talk about cooking"}}, "kitchen");
  {
    // A message whose conversation row is gone is no candidate.
    auto database = inspect();
    // The orphan row matches every word and carries a far-future date, so it would lead the list
    // if a conversation row were not required.
    database.execute(
        "INSERT INTO messages(conversation_id, role, content, created_at) "
        "VALUES ('orphan', 'user', 'python deploy script orphan', '2999-01-01T00:00:00+00:00')");
  }

  // Best score first; equal scores latest first; the same excerpt only once.
  EXPECT_EQ(store_->recall_conversation_messages("Python DEPLOY script", current, 10),
            (std::vector<std::string>{
                "[best] python deploy script steps",
                "[محادثة سابقة] How do I deploy the python service?",
                "[deploy notes] Use the deploy script.",
            }));
  // The limit caps the result count.
  EXPECT_EQ(store_->recall_conversation_messages("Python DEPLOY script", current, 1).size(), 1u);
  // A limit of 0 gives nothing.
  EXPECT_TRUE(store_->recall_conversation_messages("python", current, 0).empty());
  // Without an exclusion the current conversation counts too.
  EXPECT_EQ(store_->recall_conversation_messages("python deploy script", std::nullopt, 2),
            (std::vector<std::string>{"[best] python deploy script steps", "[current] python deploy script"}));
}

TEST_F(MemoryStoreTest, RecallAcrossConversationsNeedsRealWords) {
  conversation_with({{"user", "في هذا من عن ok go"}}, "t");
  // None of these queries yields a usable word. They hold stop words, acknowledgement words,
  // blanks, or single letters split by punctuation, so recall returns nothing.
  for (const std::string query : {"في هذا التي", "ok go", "نعم", "  ", "a; b"}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(store_->recall_conversation_messages(query, std::nullopt, 4).empty());
  }
  // Arabic marks stay inside a token.
  conversation_with({{"user", "مَلَفّات المشروع"}}, "arabic");
  // The marks on the Arabic letters stay part of the token, so the marked query matches the marked
  // text.
  EXPECT_EQ(store_->recall_conversation_messages("مَلَفّات", std::nullopt, 4),
            std::vector<std::string>{"[arabic] مَلَفّات المشروع"});
}

TEST_F(MemoryStoreTest, RecallAcrossConversationsFoldsCaseInEveryScript) {
  conversation_with({{"user", "DEPLOY النشر"}}, "a");
  conversation_with({{"user", "Große STRASSE"}}, "b");
  conversation_with({{"user", "ΣΟΦΊΑ"}}, "c");
  // Folding turns ß into ss and handles accented Greek capitals. Each conversation matches one
  // word, so the tie is ordered newest first: c, b, a.
  EXPECT_EQ(store_->recall_conversation_messages("straße deploy σοφία", std::nullopt, 4),
            (std::vector<std::string>{"[c] ΣΟΦΊΑ", "[b] Große STRASSE", "[a] DEPLOY النشر"}));
}

TEST_F(MemoryStoreTest, ListingShowsDefaultsCountsAndPreviews) {
  // A conversation with no title and no messages lists with the default title, a count of zero and
  // an empty preview.
  const std::string empty = store_->new_conversation();
  auto listed = store_->list_conversations();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, std::string(DEFAULT_CONVERSATION_TITLE));
  EXPECT_EQ(listed[0].message_count, 0);
  EXPECT_EQ(listed[0].preview, "");

  const std::string busy = conversation_with({{"user", "first"}, {"assistant", repeat("p", 200)}}, "busy");
  listed = store_->list_conversations();
  ASSERT_EQ(listed.size(), 2u);
  // Conversations are listed by most recent update first.
  EXPECT_EQ(listed[0].id, busy);  // most recently updated first
  EXPECT_EQ(listed[0].message_count, 2);
  // The preview is the newest message, cut to 120 characters.
  EXPECT_EQ(listed[0].preview, repeat("p", 120));
  EXPECT_EQ(listed[1].id, empty);
  EXPECT_EQ(store_->list_conversations(1).size(), 1u);

  const Json item = listed[0].to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  // The JSON keys come out in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at", "message_count", "preview"}));
}

TEST_F(MemoryStoreTest, SearchMatchesTitlesAndMessagesWithLikeRules) {
  const std::string untitled = conversation_with({{"user", "Where is the Budget file?"}});
  const std::string titled = conversation_with({{"user", "hello"}}, "Budget 2025");
  conversation_with({{"user", "nothing here"}}, "other");

  // The query is trimmed and matched without regard to case against titles and message text. The
  // titled conversation is newer, so it comes first.
  const auto found = store_->search_conversations("  budget ");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, titled);
  EXPECT_EQ(found[1].id, untitled);
  EXPECT_FALSE(found[1].title.has_value());
  // Search results carry no message count. The key is left out of the JSON rather than written as
  // null.
  EXPECT_FALSE(found[0].message_count.has_value());
  EXPECT_EQ(found[1].to_json().dump().find("message_count"), std::string::npos);

  EXPECT_EQ(store_->search_conversations("B_dget").size(), 2u);  // "_" is a wildcard
  EXPECT_EQ(store_->search_conversations("Budget", 0).size(), 1u);  // limit clamped to 1

  std::vector<Json> blank;
  std::vector<Json> listed;
  for (const auto& item : store_->search_conversations("   ")) blank.push_back(item.to_json());
  for (const auto& item : store_->list_conversations(30)) listed.push_back(item.to_json());
  // A blank query falls back to the default listing of up to 30 conversations, so both lists must
  // be equal.
  EXPECT_EQ(blank, listed);
}

TEST_F(MemoryStoreTest, RenameTrimsCutsAndDefaults) {
  const std::string id = store_->new_conversation("old");
  struct Case {
    std::string title;
    std::string expected;
  };
  // The cases trim the title, cut 130 Arabic letters to 120 characters, and replace a blank title
  // with the default.
  const std::vector<Case> cases{
      {"  new name  ", "new name"},
      {repeat("ت", 130), repeat("ت", 120)},
      {"   ", std::string(DEFAULT_CONVERSATION_TITLE)},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.title);
    store_->rename_conversation(id, entry.title);
    auto database = inspect();
    auto row = database.prepare("SELECT title FROM conversations WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), entry.expected);
  }
  // Renaming an unknown id does nothing: no error and no new row.
  EXPECT_NO_THROW(store_->rename_conversation("unknown", "x"));
  EXPECT_EQ(store_->list_conversations().size(), 1u);
}

TEST_F(MemoryStoreTest, DeleteRemovesMessagesRowAndWorkingContextButKeepsTasks) {
  const std::string doomed = conversation_with({{"user", "bye"}, {"assistant", "ok"}});
  const std::string kept = conversation_with({{"user", "stay"}});
  store_->update_working_context(doomed);
  store_->update_working_context(kept);
  {
    auto database = inspect();
    // This task row points at the conversation about to be deleted. The last check shows deletion
    // leaves the task in place.
    database
        .prepare(
            "INSERT INTO tasks(id, prompt, mode, state, created_at, updated_at, timeout_seconds, max_tool_calls, "
            "conversation_id) VALUES ('t', 'p', 'auto', 'paused', 'a', 'b', 1, 1, ?1)")
        .bind(1, doomed)
        .run();
  }
  // Deletion removes only this conversation's messages, row and working context; the kept
  // conversation loses nothing.
  store_->delete_conversation(doomed);
  EXPECT_TRUE(store_->get_messages(doomed).empty());
  EXPECT_EQ(store_->get_messages(kept).size(), 1u);
  EXPECT_EQ(store_->list_conversations().size(), 1u);
  EXPECT_FALSE(store_->get_working_context(doomed).has_value());
  EXPECT_TRUE(store_->get_working_context(kept).has_value());
  auto database = inspect();
  auto task = database.prepare("SELECT COUNT(*) FROM tasks WHERE conversation_id = ?1");
  task.bind(1, doomed);
  task.step();
  EXPECT_EQ(task.integer(0), 1);
}

TEST_F(MemoryStoreTest, RememberAndRecallByWords) {
  // These memories are stored in this order. The expected results put the later-stored Monday
  // memory before the wifi one.
  store_->remember("The wifi password hint is in the drawer", "home");
  store_->remember("Meeting with Sara on Monday");
  store_->remember("سافر إلى دبي يوم الخميس");
  // Text and tags are both over their limits; the end of the test checks that they were cut.
  store_->remember(repeat("m", MEMORY_TEXT_LIMIT + 3), repeat("t", MEMORY_TAGS_LIMIT + 3));

  struct Case {
    std::string query;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Only words longer than two characters count, and only the first six of them. In the "drawer"
  // case every word has at least three letters, so "drawer" is the seventh and is ignored.
  const std::vector<Case> cases{
      {"wifi monday", 5, {"Meeting with Sara on Monday", "The wifi password hint is in the drawer"}},
      {"wifi monday", 1, {"Meeting with Sara on Monday"}},
      {"دبي", 5, {"سافر إلى دبي يوم الخميس"}},
      {"on in is", 5, {}},  // no word longer than two characters
      {"one two three four five six drawer", 5, {}},  // "drawer" is the seventh word
      {"   ", 5, {}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.query);
    EXPECT_EQ(store_->recall(entry.query, entry.limit), entry.expected);
  }
  // Short words are dropped before the first six are counted.
  EXPECT_EQ(store_->recall("aa bb cc dd ee ff drawer"),
            std::vector<std::string>{"The wifi password hint is in the drawer"});

  auto database = inspect();
  // The highest id is the over-long memory stored last.
  auto row = database.prepare("SELECT length(text), length(tags) FROM memories ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.integer(0), static_cast<std::int64_t>(MEMORY_TEXT_LIMIT));
  EXPECT_EQ(row.integer(1), static_cast<std::int64_t>(MEMORY_TAGS_LIMIT));
}

TEST_F(MemoryStoreTest, AuditWritesTheRowAndOneWholeLine) {
  // The stored payload keeps keys in insertion order, uses ", " and ": " separators, and leaves
  // Arabic text unescaped. The row copy is then cut to AUDIT_PAYLOAD_LIMIT characters.
  Json payload = Json::object();
  payload["tool"] = "read_file";
  payload["نص"] = "قيمة";
  payload["big"] = repeat("x", AUDIT_PAYLOAD_LIMIT + 100);
  store_->audit("tool_call", payload);

  auto database = inspect();
  auto row = database.prepare("SELECT event_type, payload, created_at FROM audit");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), "tool_call");
  const std::string stored = row.text(1);
  EXPECT_EQ(text::length(stored), AUDIT_PAYLOAD_LIMIT);
  EXPECT_EQ(stored.rfind(R"({"tool": "read_file", "نص": "قيمة", "big": "xxx)", 0), 0u);
  const std::string at = row.text(2);

  // The file holds exactly one line, ended by a line feed. The line carries at, type and the full
  // payload, which is not cut like the row copy.
  const auto lines = lines_of(fs::read_file(options_.audit_log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"at": ")" + at + R"(", "type": "tool_call", "payload": )" + json::dump_spaced(payload) + "}");
}

TEST_F(MemoryStoreTest, AuditOfAnEventUsesItsJsonForm) {
  // TaskIdScope sets the current task id, which the event's JSON carries as task_id.
  TaskIdScope scope("task-1");
  const AgentEvent event(EventType::ToolCompleted, Json{{"tool", "list_drives"}}, "conv-1");
  store_->audit(event);
  const auto lines = lines_of(fs::read_file(options_.audit_log));
  ASSERT_EQ(lines.size(), 1u);
  const Json line = json::parse(lines[0]);
  // The line's type is the event's dotted name.
  EXPECT_EQ(line["type"], "tool.completed");
  EXPECT_EQ(line["payload"], event.to_json());
  EXPECT_EQ(line["payload"]["task_id"], "task-1");
}

TEST_F(MemoryStoreTest, AuditFileFailureKeepsTheRowAndRaises) {
  // A folder now sits at the log file's path, so the append fails. The store raises OsError, but
  // the audit row was already committed, which shows the database write comes before the file
  // write.
  std::filesystem::remove_all(options_.audit_log.parent_path());
  std::filesystem::create_directories(options_.audit_log);  // a folder where the file should be
  EXPECT_THROW(store_->audit("model.pull", Json::object()), OsError);
  auto database = inspect();
  auto row = database.prepare("SELECT COUNT(*) FROM audit");
  row.step();
  EXPECT_EQ(row.integer(0), 1);
}

TEST_F(MemoryStoreTest, ModelMetricsAccumulatePerModel) {
  // Totals for qwen: latency 1.5 + 2.5 + 0 = 4.0, so the negative latency counts as zero. The
  // omitted costs add nothing, leaving 0.25. Only the first call gives a quality, so there is one
  // quality sample of 0.8. The coding query also returns the general row, after the model's own
  // row, but not the research row.
  store_->record_model_metric("coding", "ollama", "qwen", 1.5, true, 0.0, 0.8);
  store_->record_model_metric("coding", "ollama", "qwen", 2.5, true);
  store_->record_model_metric("coding", "ollama", "qwen", -4.0, false, 0.25);
  store_->record_model_metric("general", "cloud", "deep", 1.0, true);
  store_->record_model_metric("research", "cloud", "deep", 1.0, true);

  const auto metrics = store_->model_metrics("coding");
  ASSERT_EQ(metrics.size(), 2u);
  const ModelMetric& qwen = metrics[0];
  EXPECT_EQ(qwen.samples, 3);
  EXPECT_EQ(qwen.successes, 2);
  EXPECT_DOUBLE_EQ(qwen.total_latency_seconds, 4.0);
  EXPECT_DOUBLE_EQ(qwen.total_cost_usd, 0.25);
  EXPECT_EQ(qwen.quality_samples, 1);
  EXPECT_DOUBLE_EQ(qwen.total_quality, 0.8);
  EXPECT_EQ(metrics[1].task_type, "general");
  std::vector<std::string> keys;
  const Json row = qwen.to_json();
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_type", "provider", "model", "samples", "successes",
                                            "total_latency_seconds", "total_cost_usd", "quality_samples",
                                            "total_quality", "updated_at"}));
}

TEST_F(MemoryStoreTest, FreshConnectionPerOperationBehavesTheSame) {
  // With no idle connections the store opens a connection for each operation. Built directly
  // rather than through open, it needs an explicit initialize. Its writes show through the fixture
  // store because both use the same database file.
  MemoryStoreOptions literal = options_;
  literal.idle_connections = 0;
  MemoryStore store(literal);
  store.initialize();
  const std::string id = store.new_conversation("t");
  store.add_message(id, "user", "hello there");
  EXPECT_EQ(store_->get_messages(id).size(), 1u);
  EXPECT_EQ(store.list_conversations().size(), 1u);
}

// What the program stored with a message comes back with it; a regenerate
// or an edit takes the last exchange away from a given message on.
TEST_F(MemoryStoreTest, MessagesKeepTheirMetadataAndLeaveFromAGivenOne) {
  const std::string id = store_->new_conversation("t");
  store_->add_message(id, "user", "first");
  // add_message returns the new row id. The metadata JSON string is returned parsed by
  // to_page_json.
  const std::int64_t answer = store_->add_message(id, "assistant", "partial", R"({"model":"m","stopped":true})");
  const std::int64_t second = store_->add_message(id, "user", "second");
  store_->add_message(id, "assistant", "reply");
  const auto messages = store_->get_messages(id, 10);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].id, answer);
  EXPECT_EQ(messages[1].to_page_json()["metadata"], Json::object({{"model", "m"}, {"stopped", true}}));
  // A message stored without metadata shows an empty object, and to_json still leaves out id and
  // metadata.
  EXPECT_EQ(messages[0].to_page_json()["metadata"], Json::object());
  EXPECT_EQ(messages[1].to_json(), Json::object({{"role", "assistant"}, {"content", "partial"},
                                                 {"created_at", messages[1].created_at}}));
  EXPECT_EQ(store_->last_message(id, "user")->id, second);

  const std::string other = store_->new_conversation("other");
  store_->add_message(other, "user", "elsewhere");
  EXPECT_EQ(store_->latest_conversation(), other);
  // Removes the given message and every later one in this conversation, two here. The other
  // conversation keeps its message, and latest_conversation still names it.
  EXPECT_EQ(store_->remove_messages_from(id, second), 2);
  EXPECT_EQ(store_->get_messages(id, 10).size(), 2u);
  EXPECT_EQ(store_->get_messages(other, 10).size(), 1u);
  EXPECT_EQ(store_->latest_conversation(), other);
  // A conversation with no message of that role gives an empty result.
  EXPECT_FALSE(store_->last_message(store_->new_conversation("empty"), "user"));
}

// Search finds a title first, else the newest matching message, cut around
// the match; "%" and "_" match only themselves.
TEST_F(MemoryStoreTest, FindConversationsShowsWhereTheQueryMatched) {
  // by_content has two matches, and the newer assistant message is used. The expected excerpt
  // keeps 40 characters on each side: 35 x's plus " the " (5) before, and ", then " (7) plus 33
  // y's after, with an ellipsis where text was cut. The matched text keeps its stored case. The
  // titled conversation reports a title match with a null role, although its message also matches.
  const std::string titled = store_->new_conversation("Budget for 2026");
  store_->add_message(titled, "user", "budget talk");
  const std::string by_content = store_->new_conversation("Holidays");
  store_->add_message(by_content, "user", "an old BUDGET line");
  store_->add_message(by_content, "assistant", repeat("x", 60) + " the budget, then " + repeat("y", 60));
  const std::string arabic = store_->new_conversation("ملاحظات");
  store_->add_message(arabic, "user", "ميزانية الشهر 100% مؤكدة");

  const auto found = store_->find_conversations("budget");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].conversation_id, by_content);  // the newest first
  EXPECT_EQ(found[0].field, "content");
  EXPECT_EQ(found[0].role, "assistant");
  EXPECT_EQ(found[0].before, "…" + repeat("x", 35) + " the ");
  EXPECT_EQ(found[0].text, "budget");
  EXPECT_EQ(found[0].after, ", then " + repeat("y", 33) + "…");
  EXPECT_EQ(found[1].conversation_id, titled);
  EXPECT_EQ(found[1].field, "title");
  EXPECT_EQ(found[1].text, "Budget");
  EXPECT_EQ(found[1].to_json()["match"]["role"], nullptr);

  // "%" is matched literally. The text before it is 14 characters, shorter than the window, so no
  // ellipsis is added.
  const auto percent = store_->find_conversations("100%");
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0].conversation_id, arabic);
  EXPECT_EQ(percent[0].before, "ميزانية الشهر ");
  // "_" is not a wildcard here, and no stored text contains one. A blank query finds nothing,
  // unlike search_conversations.
  EXPECT_TRUE(store_->find_conversations("_").empty());
  EXPECT_TRUE(store_->find_conversations("   ").empty());
}

}  // namespace
}  // namespace zorvik
