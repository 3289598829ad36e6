// Which tools a natural prompt offers: the file verbs and nouns people write
// in both languages, a path inside the roots, and MCP tools that share a
// word with the prompt. Each row names tools that must and must not be
// offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/tools/builtin_tools.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/prompt_words.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// Every built-in tool and two discovered MCP tools, on a real store.
class ToolOfferingTest : public ::testing::Test {
 protected:
  // The constructor makes the temp home both the project root and the only read root, in canonical
  // form, so a path built the same way in a test falls inside the roots; the store keeps its
  // database and audit log under that home, and the registry is built on it.
  ToolOfferingTest() {
    settings_.project_root = home_.path();
    settings_.policy.read_roots = {stdfs::canonical(home_.path())};
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_);
    ToolHandlers handlers;
    // Every built-in spec gets this one stub handler, so the rows below test only which specs a
    // prompt offers and never what a tool does.
    const auto done = [](const Json&, std::stop_token) { return ToolResult(true, "done"); };
    for (const ToolSpec& spec : builtin_tool_specs()) handlers[spec.name] = done;
    register_builtin_tools(*registry_, handlers);
    // The two MCP tools share no word in their remote names or descriptions, so one prompt word
    // can offer one tool without the other.
    add_mcp("mcp_notes_search_notes", "search_notes", "MCP notes: Find notes by keyword");
    add_mcp("mcp_tools_echo", "echo", "MCP tools: Echo the given text back");
  }

  // Registers the tool at "confirm" risk, tags it with the word "mcp" so a prompt naming MCP
  // reaches it, and feeds the remote name plus the description as match terms; for search_notes
  // those terms come out as "search", "notes" and "find", as the matching_terms check at the end
  // of this file shows.
  void add_mcp(const std::string& name, const std::string& remote, const std::string& description) {
    registry_->register_tool(ToolSpec(name, description, Json::object(), "confirm"),
                             [](const Json&, std::stop_token) { return ToolResult(true, "ok"); });
    registry_->add_prompt_words(name, {"mcp"});
    registry_->add_prompt_terms(name, remote + " " + description);
  }

  // Collects the offered names into a set, so each row checks membership only and ignores the
  // order relevant_specs returns.
  std::set<std::string> offered(const std::string& prompt) const {
    std::set<std::string> names;
    for (const auto& spec : registry_->relevant_specs(prompt)) names.insert(spec.name);
    return names;
  }

  testing::TempHome home_;
  Settings settings_;
  // Declared after settings_, so members are built in that order and the engine is built from an
  // already initialised settings_.policy.
  PolicyEngine policy_{settings_.policy};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<ToolRegistry> registry_;
};

// One case for the table: tools that must be offered and tools that must not be; an empty must
// list together with must_not set to WRITE checks that a prompt offers no writing at all.
struct Row {
  std::string prompt;
  std::vector<std::string> must;
  std::vector<std::string> must_not;
};

// A file write needs both steps: a preview of the change and the step that applies it.
const std::vector<std::string> WRITE = {"preview_file_change", "apply_file_change"};

TEST_F(ToolOfferingTest, NaturalPromptsOfferTheToolsTheyNeed) {
  // A real file inside the read root, so the "What is in ..." row carries an absolute path that
  // exists inside the roots; the /etc/passwd row at the end has the same shape but lies outside
  // them.
  const stdfs::path inside_path = stdfs::canonical(home_.path()) / "notes" / "today.md";
  stdfs::create_directories(inside_path.parent_path());
  std::ofstream(inside_path) << "hello\n";
  const std::string inside = inside_path.string();
  const std::vector<Row> rows = {
      // English: the forms that offered nothing before.
      {"Create the file notes.txt with a shopping list", WRITE, {}},
      {"Make a file called plan.md", WRITE, {}},
      {"Write hello into greeting.txt", WRITE, {}},
      {"Please save this summary as summary.md", WRITE, {}},
      {"Append a line to todo.txt", WRITE, {}},
      {"Add milk to my shopping note", WRITE, {}},
      {"Edit config.toml and set the port to 8080", WRITE, {}},
      {"Change the title in README.md", WRITE, {}},
      {"Make a new folder for the photos", {"preview_file_change", "create_directory"}, {}},
      {"Create a directory named reports", {"create_directory"}, {}},
      {"Rename draft.txt to final.txt", {"rename_path"}, {"apply_file_change"}},
      {"Move report.pdf into the archive folder", {"rename_path"}, {}},
      {"List the files in my projects folder", {"list_directory"}, {"apply_file_change"}},
      {"Read notes.txt for me", {"read_text_file"}, {"apply_file_change"}},
      {"Open the file budget.csv", {"read_text_file"}, {"apply_file_change"}},
      {"create file x.txt", WRITE, {}},
      {"What is in " + inside + "?", {"read_text_file", "list_directory"}, {}},
      // Arabic, with the article and attached pronouns.
      {"أنشئ ملف ملاحظات.txt", WRITE, {}},
      {"انشئ الملف الجديد باسم خطة", WRITE, {}},
      {"اكتب مرحبا في الملف تحية.txt", WRITE, {}},
      {"اكتبه في ملف", WRITE, {}},
      {"احفظ هذه الملاحظة", WRITE, {}},
      {"احفظها في ملفي", WRITE, {}},
      {"أضف سطراً إلى الملاحظات", WRITE, {}},
      {"عدّل الملف config.toml", WRITE, {}},
      {"غيّر عنوان الملف", WRITE, {}},
      {"أنشئ مجلداً للصور", {"create_directory"}, {}},
      {"انقل الملف إلى المجلد الآخر", {"rename_path"}, {}},
      {"اقرأ الملف notes.txt", {"read_text_file"}, {"apply_file_change"}},
      {"اقرأه من مجلد المستندات", {"read_text_file", "list_directory"}, {}},
      {"والملف؟ اكتب فيه كلمة", WRITE, {}},
      // MCP tools that share a word with the prompt.
      {"echo hello", {"mcp_tools_echo"}, {"mcp_notes_search_notes"}},
      {"search my notes for the recipe", {"mcp_notes_search_notes"}, {"mcp_tools_echo"}},
      {"find the note about taxes", {"mcp_notes_search_notes"}, {}},
      {"use the mcp tools", {"mcp_tools_echo", "mcp_notes_search_notes"}, {}},
      // Conversation that must not reach the file or MCP tools.
      {"Write me a poem about the sea", {}, WRITE},
      {"Make a plan for my trip to Rome", {}, WRITE},
      {"Change my mind about cats", {}, WRITE},
      {"What is 3.14 times 2?", {}, WRITE},
      {"How do I create a good habit?", {}, WRITE},
      {"Tell me about the history of the printing press", {}, {"mcp_tools_echo", "mcp_notes_search_notes"}},
      {"اكتب لي قصيدة عن البحر", {}, WRITE},
      {"هذا الرأي غير صحيح", {}, WRITE},
      {"ما هو أفضل وقت للنوم؟", {}, WRITE},
      {"The hello in " + std::string("/etc/passwd") + " line", {}, WRITE},
  };
  // Stops the test if the table shrinks below 40 rows, so deleted rows cannot pass unnoticed.
  ASSERT_GE(rows.size(), 40u);
  for (const Row& row : rows) {
    // All rows share one loop, so each failure is tagged with the prompt that caused it.
    SCOPED_TRACE(row.prompt);
    const std::set<std::string> names = offered(row.prompt);
    for (const auto& tool : row.must) EXPECT_TRUE(names.contains(tool)) << "missing " << tool;
    for (const auto& tool : row.must_not) EXPECT_FALSE(names.contains(tool)) << "offered " << tool;
  }
}

TEST(PromptWordsTest, ArabicWordsLoseConjunctionArticleAndMarks) {
  // Each Arabic word loses its leading conjunction, article or attached preposition, the
  // punctuation and the vowel mark, and a final taa marbuta comes back as haa; English words are
  // lower-cased and lose a trailing period but keep an inner dot.
  EXPECT_EQ(prompt_words("والملفُ بالمجلد، للملاحظة"), (std::vector<std::string>{"ملف", "مجلد", "ملاحظه"}));
  EXPECT_EQ(prompt_words("Write notes.txt."), (std::vector<std::string>{"write", "notes.txt"}));
  EXPECT_TRUE(looks_like_path("notes.txt"));
  EXPECT_TRUE(looks_like_path("docs/plan"));
  // A bare number with a dot and a URL are not paths, which is why "3.14" in the conversation rows
  // does not count as a file name.
  EXPECT_FALSE(looks_like_path("3.14"));
  EXPECT_FALSE(looks_like_path("https://example.org/a"));
  // "MCP" and "the" are dropped, "search_notes" is split at the underscore, and the repeated
  // "notes" collapses into one set entry.
  EXPECT_EQ(matching_terms("search_notes MCP notes: Find the notes"),
            (std::set<std::string>{"search", "notes", "find"}));
}

}  // namespace
}  // namespace zorvik
