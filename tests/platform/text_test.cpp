#include "zorvik/platform/text.hpp"

#include <gtest/gtest.h>

namespace zorvik::text {
namespace {

TEST(TextTest, CountsAndCutsCodePointsNotBytes) {
  const std::string arabic = "مرحبا";  // five letters, ten bytes
  EXPECT_EQ(length(arabic), 5u);
  EXPECT_EQ(cut(arabic, 2), "مر");
  EXPECT_EQ(tail(arabic, 2), "با");
  EXPECT_EQ(substring(arabic, 1, 3), "رحب");
  EXPECT_EQ(cut(arabic, 99), arabic);
  const std::string emoji = "a😀b";
  EXPECT_EQ(length(emoji), 3u);
  EXPECT_EQ(cut(emoji, 2), "a😀");
}

TEST(TextTest, InvalidBytesCountAsOneReplacementEach) {
  const std::string broken = std::string("ab") + "\xE2\x82" + "c";  // truncated euro sign
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_EQ(length(broken), 5u);
  EXPECT_EQ(sanitize_utf8(broken), "ab\uFFFD\uFFFDc");
  EXPECT_TRUE(is_valid_utf8("ab\uFFFDc"));
  // A cut never produces a partial sequence.
  EXPECT_TRUE(is_valid_utf8(cut("€€€", 2)));
}

TEST(TextTest, WhiteSpaceRules) {
  struct Case {
    std::string input;
    std::string collapsed;
  };
  const Case cases[] = {
      {"  two\twords  ", "two words"},
      {"a\u00A0\u2003b", "a b"},
      {"a\x1C\x1D\x1E\x1F" "b", "a b"},
      {"line\r\nbreak\u2028end", "line break end"},
      {"\u3000", ""},
      {"no-change", "no-change"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(collapse_whitespace(row.input), row.collapsed);
  }
  EXPECT_EQ(trim(" \t مرحبا \n"), "مرحبا");
  EXPECT_FALSE(is_space(U'\u200B'));  // zero width space is a format character, not a space
}

TEST(TextTest, NormalisationFoldingAndCategories) {
  EXPECT_EQ(normalize_nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(fold_case("Straße"), "strasse");
  EXPECT_EQ(to_lower("ÀB"), "àb");
  EXPECT_EQ(general_category(U'\x07'), "Cc");
  EXPECT_EQ(general_category(U'\u202E'), "Cf");
  EXPECT_EQ(general_category(U'A'), "Lu");
}

}  // namespace
}  // namespace zorvik::text
