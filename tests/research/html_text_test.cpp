#include "zorvik/research/html_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zorvik/platform/charset.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::research {
namespace {

TEST(ReadHtml, VisibleTextTitleAndDate) {
  const HtmlDocument document = read_html(
      "<html><head><title>\n  Part one \n</title>"
      "<meta name=\"date\" content=\"2025-12-01\">"
      "<meta property=\"article:published_time\" content=\"2026-01-02T03:04:05Z\">"
      "<style>body{color:red}</style></head>"
      "<body><h1> Heading </h1><script>var secret = 1;</script><noscript>enable js</noscript>"
      "<svg><title>icon</title><text>drawn</text></svg>"
      "<p>First   line</p>\n\n<p>Second<br>Third</p></body></html>");
  EXPECT_EQ(document.title, "Part one");
  EXPECT_EQ(document.published, "2026-01-02T03:04:05Z");
  EXPECT_EQ(document.text, "Part one\nHeading\nFirst   line\nSecond\nThird");
}

TEST(ReadHtml, NoTitleAndDateKeysInOrder) {
  const HtmlDocument document = read_html(
      "<meta itemprop=\"datePublished\" content=\"B\"><meta name=\"last-modified\" content=\"C\">"
      "<meta property=\"datePublished\" content=\"\"><p>x</p>");
  EXPECT_FALSE(document.title.has_value());
  EXPECT_EQ(document.published, "B");
  EXPECT_FALSE(read_html("<p>no date</p>").published.has_value());
  EXPECT_EQ(read_html("").text, "");
}

// The parser's time grows with the square of the nesting depth; a page of
// nothing but open elements must come out flattened, text intact.
TEST(BoundNesting, FlattensDeepNestingAndKeepsText) {
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "<div>";
  html += "deep text";
  for (int i = 0; i < 20000; ++i) html += "</div>";
  const std::string bounded = bound_nesting(html);
  std::size_t opened = 0;
  for (std::size_t at = bounded.find("<div>"); at != std::string::npos; at = bounded.find("<div>", at + 1)) ++opened;
  EXPECT_EQ(opened, static_cast<std::size_t>(MAX_HTML_NESTING));
  EXPECT_EQ(read_html(html).text, "deep text");

  std::string bold;
  for (int i = 0; i < 5000; ++i) bold += "<b>x";
  const std::string text = read_html(bold).text;
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 5000);
}

TEST(BoundNesting, LeavesOrdinaryMarkupAlone) {
  const char* pages[] = {
      "<ul><li>a<li>b</ul><p>c<p>d<br><img src=x><input>",
      "<script>if (a < b) { document.write('<div><div>') }</script><div>x</div>",
      "<!-- <div><div> --><div a='>'>y</div>",
      "a < b and <3",
  };
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(bound_nesting(page, 1), page);
  }
}

TEST(DecodeBody, CharsetFromHeaderThenMetaThenUtf8) {
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    bool is_html;
    std::string expected;
  };
  const Row rows[] = {
      {"windows-1256 header", "\xe3\xd1\xcd\xc8\xc7", "text/plain; charset=windows-1256", false, "مرحبا"},
      {"ISO-8859-6 header", "\xe5\xd1\xcd\xc8\xc7", "text/html; charset=\"ISO-8859-6\"", true, "مرحبا"},
      {"meta charset", "<meta charset=windows-1256>\xe3\xd1\xcd\xc8\xc7", "text/html", true,
       "<meta charset=windows-1256>مرحبا"},
      {"http-equiv", "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-6\">\xc7",
       "text/html", true, "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-6\">ا"},
      {"header wins over meta", "<meta charset=iso-8859-6>\xe3", "text/html; charset=windows-1256", true,
       "<meta charset=iso-8859-6>م"},
      {"meta ignored for text", "<meta charset=windows-1256>\xe3", "text/plain", false,
       "<meta charset=windows-1256>\xEF\xBF\xBD"},
      {"unknown name reads UTF-8", "café", "text/plain; charset=x-no-such-set", false, "café"},
      {"bad UTF-8 bytes", "a\xff" "b", "text/plain", false, "a\xEF\xBF\xBD" "b"},
      {"bad byte in windows-1256 is none", "\x81", "text/plain; charset=windows-1256", false, "پ"},
      {"empty body", "", "text/html; charset=windows-1256", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_body(row.body, row.content_type, row.is_html), row.expected);
  }
  // iconv options are not part of a character set's name.
  EXPECT_FALSE(charset::to_utf8("x", "ascii//TRANSLIT").has_value());
  // A byte that ISO-8859-6 does not define becomes one replacement character.
  EXPECT_EQ(decode_body("\xa1x", "text/plain; charset=iso-8859-6", false), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace zorvik::research
