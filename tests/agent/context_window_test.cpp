/*
 * Tests for ContextWindowManager::compact, which fits a message list into a character budget and
 * reports ContextStats as original characters, final characters and omitted messages. A list
 * within budget passes unchanged. The newest message keeps its tail, up to a truncated 58% of the
 * budget. A system prompt is capped at a third of the budget. Older messages that do not fit
 * collapse into one system summary whose lines carry the role, a digest and the
 * whitespace-collapsed text.
 */
#include "zorvik/agent/context_window.hpp"

#include <gtest/gtest.h>

#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// Header line that starts every summary message; lines built from older messages follow it, one
// per line.
const std::string SUMMARY_HEADER = "ملخص استخراجي متدرج للسياق الأقدم مع بصمات تحقق:";

// Builds a string of `count` copies of `letter`, so lengths are counted in characters even for
// multibyte letters.
std::string letters(std::size_t count, const std::string& letter = "ب") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += letter;
  return out;
}

TEST(ContextWindowTest, AListWithinTheBudgetIsUnchanged) {
  const std::vector<Message> messages{Message::system(letters(10)), Message::user(letters(90))};
  const auto result = ContextWindowManager().compact(messages, 100);
  EXPECT_EQ(result.messages, messages);
  // 10 + 90 = 100 characters both before and after, with nothing omitted.
  EXPECT_EQ(result.stats, (ContextStats{100, 100, 0}));
}

TEST(ContextWindowTest, TheNewestMessageIsCutToItsTail) {
  // 4 + 49993 + 4 = 50001 characters, so only the end survives the cut.
  const std::string user = "head" + letters(50001 - 8) + "tail";
  const auto result =
      ContextWindowManager().compact({Message::system(letters(10000)), Message::user(user)}, 60000);
  ASSERT_EQ(result.messages.size(), 2u);
  // 60000 * 0.58 = 34800 characters are kept from the newest message.
  EXPECT_EQ(text::length(result.messages[1].content), 34800u);
  EXPECT_TRUE(result.messages[1].content.ends_with("tail"));
  // The original 10000 + 50001 = 60001 becomes 10000 + 34800 = 44800.
  EXPECT_EQ(result.stats, (ContextStats{60001, 44800, 0}));
}

TEST(ContextWindowTest, RecentShareIsTruncatedFloatingPoint) {
  // 100000 * 0.58 is 57999.999... in double precision.
  const auto result = ContextWindowManager().compact({Message::user(letters(100001, "x"))}, 100000);
  EXPECT_EQ(text::length(result.messages[0].content), 57999u);
}

TEST(ContextWindowTest, ALongSystemPromptIsCutToAThird) {
  const auto result =
      ContextWindowManager().compact({Message::system(letters(25000, "s")), Message::user(letters(40000))}, 60000);
  // 60000 / 3 = 20000 characters of the 25000-character system prompt remain.
  EXPECT_EQ(text::length(result.messages[0].content), 20000u);
  EXPECT_EQ(result.messages[0].role, Role::System);
}

TEST(ContextWindowTest, OlderMessagesBecomeFingerprintedSummaryLines) {
  Message tool = Message::tool("read_file", "  same\n\ttext  ");
  const std::vector<Message> messages{
      Message::user("  same\n\ttext  "), tool, Message::assistant(letters(300, "a")),
      // Too large to keep together with the newest: everything older goes.
      Message::user(letters(700, "b")), Message::assistant(letters(400, "c"))};
  const auto result = ContextWindowManager().compact(messages, 1000);
  ASSERT_EQ(result.messages.size(), 2u);
  const Message& summary = result.messages[0];
  EXPECT_EQ(summary.role, Role::System);
  // The digest is taken over the raw content, so the user and tool lines share it even though
  // whitespace is collapsed in the text.
  const std::string digest = hashing::sha256_hex("  same\n\ttext  ").substr(0, 10);
  const std::string expected_start =
      SUMMARY_HEADER + "\n- user [" + digest + "]: same text\n- tool [" + digest + "]: same text\n- assistant [";
  EXPECT_TRUE(summary.content.starts_with(expected_start)) << summary.content;
  EXPECT_EQ(result.messages[1].content, letters(400, "c"));
  EXPECT_EQ(result.stats.omitted_messages, 4);
  // 14 + 14 + 300 + 700 + 400 = 1428; each `same text` message is 14 characters before collapsing.
  EXPECT_EQ(result.stats.original_chars, 1428);
  EXPECT_EQ(result.stats.final_chars,
            static_cast<long long>(text::length(summary.content)) + 400);
}

TEST(ContextWindowTest, SummaryStopsAtItsBudgetAndMayBeEmpty) {
  std::vector<Message> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(Message::user(letters(200, "m") + std::to_string(i)));
  messages.push_back(Message::user(letters(580, "n")));
  const auto result = ContextWindowManager().compact(messages, 1000);
  // Budget 1000 - 580 kept - 120 = 300 characters of summary: one line fits.
  const auto lines = result.messages[0].content;
  EXPECT_LE(text::length(lines), 300u);
  // One newline separates the header from a single summary line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(result.stats.omitted_messages, 40);

  // A system prompt that uses the whole remainder leaves an empty summary.
  std::vector<Message> crowded{Message::system(letters(2000, "s")), Message::user(letters(300, "u")),
                               Message::user(letters(580, "n"))};
  // The system prompt is first capped at 1000 / 3 = 333, and 333 + 580 + 120 already exceeds 1000,
  // so no summary line fits.
  const auto squeezed = ContextWindowManager().compact(crowded, 1000);
  ASSERT_EQ(squeezed.messages.size(), 3u);
  // The summary message is still present, between the system prompt and the newest message, but it
  // has no content.
  EXPECT_EQ(squeezed.messages[1].content, "");
}

}  // namespace
}  // namespace zorvik
