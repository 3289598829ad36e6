#include "zorvik/tools/unified_diff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zorvik::diff {
namespace {

std::string numbered_lines(int count, std::initializer_list<int> changed = {}) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const bool is_changed = std::find(changed.begin(), changed.end(), i) != changed.end();
    text += (is_changed ? "L" : "l") + std::to_string(i) + "\n";
  }
  return text;
}

// Rebuilds the new text from the old one and the diff, reading the hunk
// headers for where each hunk starts. A removed last line without a line end
// runs into the next diff line; the old text says where it stops.
std::string apply_diff(std::string_view old_text, std::string_view diff_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  std::vector<std::string_view> diff_lines = split_lines(diff_text);
  std::string out;
  std::size_t next_old = 0;
  for (std::size_t i = 2; i < diff_lines.size(); ++i) {
    std::string_view line = diff_lines[i];
    if (line[0] == '-' && next_old < old_lines.size() && line.size() > old_lines[next_old].size() + 1) {
      diff_lines.insert(diff_lines.begin() + static_cast<long>(i) + 1, line.substr(old_lines[next_old].size() + 1));
      line = line.substr(0, old_lines[next_old].size() + 1);
    }
    if (line.starts_with("@@ -")) {
      std::size_t start = std::stoul(std::string(line.substr(4)));
      const std::size_t comma = line.find(',');
      const std::size_t space = line.find(' ', 4);
      const bool empty_side = comma < space && line.substr(comma + 1, space - comma - 1) == "0";
      if (start > 0 && !empty_side) --start;
      while (next_old < start) out += old_lines[next_old++];
      continue;
    }
    if (line[0] == ' ') out += old_lines[next_old++];
    if (line[0] == '-') ++next_old;
    if (line[0] == '+') out += line.substr(1);
  }
  while (next_old < old_lines.size()) out += old_lines[next_old++];
  return out;
}

std::size_t edit_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    }
  }
  return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

TEST(SplitLinesTest, KeepsEveryKindOfLineEnd) {
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("a\r\nb\rc\nd"), (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "d"}));
  EXPECT_EQ(split_lines("a\u2028b\u2029c\x0b" "d\x0c" "e\u0085f\x1cg"),
            (std::vector<std::string_view>{"a\u2028", "b\u2029", "c\x0b", "d\x0c", "e\u0085", "f\x1c", "g"}));
  EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
}

TEST(UnifiedDiffTest, WritesHunksWithThreeLinesOfContext) {
  struct Case {
    std::string name;
    std::string old_text;
    std::string new_text;
    std::string expected;
    std::size_t added;
    std::size_t removed;
  };
  const std::vector<Case> cases = {
      {"same text", "a\nb\n", "a\nb\n", "", 0, 0},
      {"both empty", "", "", "", 0, 0},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", 1, 1},
      {"new file without final line end", "", "x\ny", "--- f\n+++ f\n@@ -0,0 +1,2 @@\n+x\n+y", 2, 0},
      {"everything removed", "x\ny\n", "", "--- f\n+++ f\n@@ -1,2 +0,0 @@\n-x\n-y\n", 0, 2},
      {"distant changes in two hunks", numbered_lines(20), numbered_lines(20, {2, 18}),
       "--- f\n+++ f\n@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n"
       "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+L18\n l19\n l20\n",
       2, 2},
      {"six equal lines between changes keep one hunk", numbered_lines(20), numbered_lines(20, {2, 9}),
       "--- f\n+++ f\n@@ -1,12 +1,12 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n l6\n l7\n l8\n-l9\n+L9\n l10\n l11\n l12\n",
       2, 2},
      {"other line ends", "a\rb\u2028c", "a\rB\u2028c", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\r-b\u2028+B\u2028 c", 1, 1},
      {"a final line end added", "a\nb", "a\nb\n", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b+b\n", 1, 1},
      {"first removed, last added", "a\nb\nc\nd\n", "b\nc\nd\ne\n", "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-a\n b\n c\n d\n+e\n",
       1, 1},
      // Lines that look like headers are counted as the lines they are.
      {"lines starting with signs", "x\n--y\n", "x\n++y\n", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n x\n---y\n+++y\n", 1, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const UnifiedDiff result = unified_diff(row.old_text, row.new_text, "f", "f");
    EXPECT_EQ(result.text, row.expected);
    EXPECT_EQ(result.added_lines, row.added);
    EXPECT_EQ(result.removed_lines, row.removed);
  }
}

TEST(UnifiedDiffTest, NamesBothSides) {
  EXPECT_TRUE(unified_diff("", "a\n", "/dev/null", "/x/new.txt").text.starts_with("--- /dev/null\n+++ /x/new.txt\n"));
}

// Random edits of small texts: the diff must rebuild the new text and be a
// shortest one.
TEST(UnifiedDiffTest, RandomEditsRebuildTheNewTextWithFewestChanges) {
  std::mt19937 random(7);
  const std::vector<std::string> pool = {"a\n", "b\n", "c\n", "d\n", "e", "\n"};
  auto random_text = [&](std::size_t max_lines) {
    std::string text;
    const std::size_t count = random() % (max_lines + 1);
    for (std::size_t i = 0; i < count; ++i) text += pool[random() % (pool.size() - 1)];
    if (random() % 3 == 0) text += "e";
    return text;
  };
  for (int round = 0; round < 600; ++round) {
    // Longer texts as well, so the search splits them several times.
    const std::size_t max_lines = round < 300 ? 12 : 80;
    const std::string old_text = random_text(max_lines);
    const std::string new_text = random_text(max_lines);
    SCOPED_TRACE(::testing::Message() << "old " << ::testing::PrintToString(old_text) << " new "
                                      << ::testing::PrintToString(new_text));
    const UnifiedDiff result = unified_diff(old_text, new_text, "f", "f");
    EXPECT_EQ(apply_diff(old_text, result.text), new_text);
    EXPECT_EQ(result.added_lines + result.removed_lines,
              edit_distance(split_lines(old_text), split_lines(new_text)));
  }
}

// A small scattered edit of a large file shows as itself, however many
// changes it holds.
TEST(UnifiedDiffTest, ScatteredEditsOfALargeFileShowAsThemselves) {
  std::string old_text, new_text;
  for (int i = 1; i <= 100000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i % 50 == 0 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  const UnifiedDiff result = unified_diff(old_text, new_text, "f", "f");
  EXPECT_EQ(result.added_lines, 2000u);
  EXPECT_EQ(result.removed_lines, 2000u);
  EXPECT_EQ(apply_diff(old_text, result.text), new_text);
}

// Two large, wholly different texts: the search stops at its budget and the
// rest is one replaced block; the diff is still exact.
TEST(UnifiedDiffTest, HugeRewritesStayBoundedAndCorrect) {
  std::string old_text, new_text;
  for (int i = 0; i < 60000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  const std::string shared = "kept\n";
  const UnifiedDiff result = unified_diff(shared + old_text + shared, shared + new_text + shared, "f", "f");
  EXPECT_EQ(result.added_lines, 60000u);
  EXPECT_EQ(result.removed_lines, 60000u);
  EXPECT_EQ(apply_diff(shared + old_text + shared, result.text), shared + new_text + shared);
}

TEST(UnifiedDiffTest, LargeRewritesStayCorrect) {
  std::string old_text, new_text;
  for (int i = 0; i < 3000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  const std::string shared = "kept\n";
  const UnifiedDiff result = unified_diff(shared + old_text + shared, shared + new_text + shared, "f", "f");
  EXPECT_EQ(result.added_lines, 3000u);
  EXPECT_EQ(result.removed_lines, 3000u);
  EXPECT_EQ(apply_diff(shared + old_text + shared, result.text), shared + new_text + shared);
}

}  // namespace
}  // namespace zorvik::diff
