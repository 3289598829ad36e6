/*
 * Tests the JSON helpers: the three writing forms, replacement of invalid text on write and on
 * read, parse errors, and member readers that fall back to a default. Values are built either
 * directly or through json::parse.
 */
#include "zorvik/platform/json.hpp"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(JsonTest, WritesNonAsciiAsIsAndKeepsKeyOrder) {
  Json value = Json::object();
  value["z"] = "زورفيك";
  value["a"] = 1;
  // dump keeps members in insertion order rather than sorting them, and writes non-ASCII
  // characters unescaped.
  EXPECT_EQ(json::dump(value), "{\"z\":\"زورفيك\",\"a\":1}");
  EXPECT_EQ(json::dump_spaced(value), "{\"z\": \"زورفيك\", \"a\": 1}");
  // file_text indents by two spaces and ends with a line feed.
  EXPECT_EQ(json::file_text(value), "{\n  \"z\": \"زورفيك\",\n  \"a\": 1\n}\n");
}

TEST(JsonTest, SpacedFormMatchesTheUsualSeparatorsWhenNested) {
  const Json value = json::parse(R"({"ok":true,"content":"x","metadata":{"list":[1,2],"empty":{}}})");
  // dump_spaced puts a space after each comma and colon at every depth, and an empty object stays
  // "{}".
  EXPECT_EQ(json::dump_spaced(value),
            R"({"ok": true, "content": "x", "metadata": {"list": [1, 2], "empty": {}}})");
}

TEST(JsonTest, WritingInvalidUtf8ReplacesTheBadBytes) {
  Json value = Json::object();
  value["text"] = std::string("ab\xE2\x82");
  EXPECT_NO_THROW(json::dump(value));
  // The bytes after "ab" are not valid UTF-8; they become one replacement character instead of an
  // error.
  EXPECT_EQ(json::dump(value), "{\"text\":\"ab\uFFFD\"}");
  EXPECT_NO_THROW(json::dump_spaced(value));
}

TEST(JsonTest, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"t":"a\ud83d"})", "a\uFFFD"},
      {R"({"t":"\ude00b"})", "\uFFFDb"},
      {R"({"t":"\ud83d\ude00"})", "😀"},
      {R"({"t":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, not an escape
      {R"({"t":"\ud83dx\ud83d"})", "\uFFFDx\uFFFD"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    // A high surrogate with no low one after it reads as a replacement character, and so does a
    // low one alone. A proper pair becomes one character.
    EXPECT_EQ(json::parse(row.input)["t"].get<std::string>(), row.expected);
  }
}

TEST(JsonTest, ParseErrorsAreReported) {
  EXPECT_THROW(json::parse("{not json"), JsonParseError);
  // try_parse returns an empty optional for empty input, while parse throws JsonParseError on bad
  // text.
  EXPECT_FALSE(json::try_parse("").has_value());
  EXPECT_TRUE(json::try_parse("[]").has_value());
}

TEST(JsonTest, LenientMemberReaders) {
  const Json value = json::parse(R"({"s":"x","i":3,"f":2.5,"b":true,"n":null})");
  EXPECT_EQ(json::string_or(value, "s"), "x");
  // A null member falls back to the default. So do a non-integer value for integer_or and any
  // lookup on a non-object.
  EXPECT_EQ(json::string_or(value, "n", "d"), "d");
  EXPECT_EQ(json::integer_or(value, "i"), 3);
  EXPECT_EQ(json::integer_or(value, "f", 7), 7);
  EXPECT_DOUBLE_EQ(json::number_or(value, "f"), 2.5);
  EXPECT_TRUE(json::boolean_or(value, "b"));
  EXPECT_EQ(json::integer_or(Json::array(), "i", 4), 4);
}

}  // namespace
}  // namespace zorvik
