#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zorvik/platform/regex.hpp"

namespace zorvik {
namespace {

TEST(RegexTest, WordAndSpaceClassesFollowUnicode) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
  };
  const Case cases[] = {
      {R"(\bdel\b)", "echo del", true},
      {R"(\bdel\b)", "model", false},
      // Arabic letters are word characters, so no boundary inside "حذفdel".
      {R"(\bdel\b)", "حذفdel", false},
      {R"(^\w+$)", "مرحبا_123", true},
      {R"(^\w+$)", "naïve", true},
      // A no-break space and an ideographic space are white space.
      {R"(reg\s+delete)", "reg\u00a0delete", true},
      {R"(reg\s+delete)", "reg\u3000delete", true},
      {R"(^\s*$)", "\u2003\t", true},
      {R"(^.$)", "ع", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.pattern) + " / " + row.subject);
    EXPECT_EQ(Regex(row.pattern).contains(row.subject), row.found);
  }
}

TEST(RegexTest, OptionsChangeCaseDotAndAnchors) {
  EXPECT_TRUE(Regex("STRAẞE", {.ignore_case = true}).contains("straße"));
  EXPECT_TRUE(Regex("ΣΊΣΥΦΟΣ", {.ignore_case = true}).contains("σίσυφος"));
  EXPECT_FALSE(Regex("GIT").contains("git"));
  EXPECT_FALSE(Regex("a.b").contains("a\nb"));
  EXPECT_TRUE(Regex("a.b", {.dot_all = true}).contains("a\nb"));
  EXPECT_FALSE(Regex("^b").contains("a\nb"));
  EXPECT_TRUE(Regex("^b", {.multiline = true}).contains("a\nb"));
}

TEST(RegexTest, GroupsByNumberAndName) {
  const Regex pattern(R"((?<drive>[a-z]):(?:\\|/)(?<rest>x)?)", {.ignore_case = true});
  const auto found = pattern.search("open D:\\ now");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->str(), "D:\\");
  EXPECT_EQ(found->group("drive"), "D");
  EXPECT_EQ(found->group(1), "D");
  EXPECT_FALSE(found->group("rest").has_value());
  EXPECT_FALSE(found->group("missing").has_value());
  EXPECT_FALSE(found->group(7).has_value());
  EXPECT_EQ(found->begin(), 5u);
  EXPECT_EQ(found->end(), 8u);
  EXPECT_EQ(found->size(), 3u);
}

TEST(RegexTest, SearchFromAnOffsetAndAnchoredMatch) {
  const Regex digits(R"(\d+)");
  const auto first = digits.search("a1b22c333");
  ASSERT_TRUE(first);
  const auto second = digits.search("a1b22c333", first->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->str(), "22");
  EXPECT_FALSE(digits.search("a1", 5).has_value());
  EXPECT_FALSE(digits.match("a1").has_value());
  EXPECT_EQ(digits.match("12a")->str(), "12");
}

TEST(RegexTest, InvalidPatternThrowsAndBadBytesDoNot) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  EXPECT_THROW(Regex("a{2,1}"), RegexError);
  const Regex word(R"(\bdel\b)");
  // Bytes that are not UTF-8 match nothing, but the text around them still
  // matches.
  EXPECT_TRUE(word.contains(std::string("\xff\xfe del \xc3")));
  EXPECT_FALSE(word.contains(std::string("\xff\xfe\xc3")));
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
  const Regex pattern(R"((?<word>\w+)\s*$)");
  std::vector<std::jthread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto found = pattern.search("قرص " + std::to_string(t));
        if (found && found->group("word") == std::to_string(t)) ++hits[t];
      }
    });
  }
  threads.clear();
  for (int count : hits) EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace zorvik
