/*
 * Checks the helpers that describe a tool call before it runs. visible_controls marks control and
 * invisible formatting characters in text. default_call_preview builds a kind-specific summary
 * from the tool name, its arguments and the settings. with_preview_hash stamps the summary with a
 * digest of its fields.
 */
#include "zorvik/tools/call_preview.hpp"

#include <gtest/gtest.h>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

TEST(CallPreviewTest, HiddenCharactersOfACommandAreShown) {
  EXPECT_EQ(visible_controls("ls -la"), "ls -la");
  // A right-to-left override shows as its code point and a newline as ⟨\n⟩, so hidden text in a
  // command line becomes visible in the preview.
  EXPECT_EQ(visible_controls("echo safe\u202E;rm -rf ~\n"), "echo safe⟨U+202E⟩;rm -rf ~⟨\\n⟩");
  // Only the escape character itself is marked; the "[31m" that follows it stays as ordinary text.
  // Tabs and zero-width or isolate marks are shown too.
  EXPECT_EQ(visible_controls("a\tb\x1b[31m\u200Bc\u2066d"), "a⟨\\t⟩b⟨U+001B⟩[31m⟨U+200B⟩c⟨U+2066⟩d");
  EXPECT_EQ(visible_controls("اعرض الملفات"), "اعرض الملفات");
}

TEST(CallPreviewTest, EachKindNamesWhatTheCallWillDo) {
  Settings settings;
  settings.project_root = "/work/project";
  struct Row {
    std::string tool;
    Json arguments;
    Json expected;
  };
  // The rows show four behaviours. The shell name is lowercased. run_command falls back to the
  // project root and powershell. Non-string entries in urls (the 7) are dropped. write_text_file
  // has no dedicated kind and gets a generic preview that keeps only its path.
  const std::vector<Row> rows = {
      {"run_windows_command",
       {{"command", "dir\u202E"}, {"cwd", "/tmp"}, {"shell", "CMD"}},
       {{"kind", "command"}, {"command", "dir\u202E"}, {"command_visible", "dir⟨U+202E⟩"}, {"cwd", "/tmp"},
        {"shell", "cmd"}}},
      {"run_command",
       {{"command", "Get-ChildItem"}},
       {{"kind", "command"}, {"command", "Get-ChildItem"}, {"command_visible", "Get-ChildItem"},
        {"cwd", "/work/project"}, {"shell", "powershell"}}},
      {"fetch_web_pages",
       {{"urls", {"https://a.example/1", 7, "https://b.example/2"}}},
       {{"kind", "fetch"}, {"urls", {"https://a.example/1", "https://b.example/2"}}}},
      {"web_search", {{"query", "weather"}}, {{"kind", "fetch"}, {"urls", Json::array()}, {"query", "weather"}}},
      {"mcp_call_tool",
       {{"server", "notes"}, {"tool", "search"}, {"arguments", {{"q", "tax"}}}},
       {{"kind", "mcp"}, {"server", "notes"}, {"tool", "search"}, {"arguments", {{"q", "tax"}}}}},
      {"write_text_file", {{"path", "/work/a.txt"}, {"content", "x"}}, {{"kind", "generic"}, {"path", "/work/a.txt"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(default_call_preview(row.tool, row.arguments, settings), row.expected);
  }
}

TEST(CallPreviewTest, TheHashFollowsEveryFieldAndIgnoresAnOldHash) {
  const Json first = with_preview_hash({{"kind", "command"}, {"command", "ls"}});
  // The digest is always a 64-character string.
  EXPECT_EQ(first["preview_hash"].get<std::string>().size(), 64u);
  // Hashing an already hashed preview returns it unchanged, so an existing preview_hash field is
  // left out of the digest's input.
  EXPECT_EQ(with_preview_hash(first), first);
  // A single trailing space in the command changes the digest.
  EXPECT_NE(with_preview_hash({{"kind", "command"}, {"command", "ls "}})["preview_hash"], first["preview_hash"]);
}

}  // namespace
}  // namespace zorvik
