#include "zorvik/research/html_text.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/platform/charset.hpp"
#include "zorvik/platform/error.hpp"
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
TEST(ReadHtml, MainContent) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<nav>Home</nav><main><h1>Guide</h1><p>Body</p></main><footer>Contact</footer>", "Guide\nBody"},
      {"<nav>Home</nav><div role=\" Main \"><p>Body</p></div>", "Body"},
      {"<article><p>Story</p></article><main><p>Main</p></main>", "Main"},
      {"<nav>Home</nav><article><p>One</p></article><article><p>Two</p></article>", "One"},
      {"<main><script>x</script></main>", ""},
      {"<nav>Home</nav><p>No main</p>", std::nullopt},
  };
  for (const auto& [html, main] : cases) EXPECT_EQ(read_html(html).main_text, main) << html;
}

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

// The deepest element of a parse tree.
std::size_t tree_depth(const GumboNode* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> pending = {{root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      pending.emplace_back(static_cast<const GumboNode*>(children.data[i]), depth + 1);
    }
  }
  return deepest;
}

// The bound reads tags as the tokenizer does and end tags as the tree
// builder does, so the parser's tree stays within it.
TEST(BoundNesting, TheParsersTreeStaysWithinTheBound) {
  const char* units[] = {
      "<i a=x'>y",          // a quote inside an unquoted value opens nothing
      "<div/>y",            // the slash means nothing on an html element
      "<div></span>y",      // an end tag of nothing open closes nothing
      "<span><div></span>y",  // nor one with a block opened inside
      "<b><div></b>y",      // a formatting end tag rebuilds what it closes
  };
  for (const char* unit : units) {
    SCOPED_TRACE(unit);
    std::string page;
    for (int i = 0; i < 2000; ++i) page += unit;
    const ParsedHtml parsed = parse_html(page);
    ASSERT_NE(parsed.tree, nullptr);
    EXPECT_LE(tree_depth(parsed.tree->document), static_cast<std::size_t>(MAX_HTML_NESTING) + 8);
  }
  // Inside svg the slash does close: nothing there is flattened.
  std::string icons = "<svg>";
  for (int i = 0; i < 300; ++i) icons += "<path d=x/>";
  EXPECT_EQ(bound_nesting(icons + "</svg><div>after</div>"), icons + "</svg><div>after</div>");
}

std::string repeated_to(std::size_t bytes, const std::string& unit) {
  std::string page;
  page.reserve(bytes);
  while (page.size() + unit.size() <= bytes) page += unit;
  return page;
}

// The hostile pages of 2 MiB (the body limit): the markers survive as text
// and the parse ends (where the tree outgrows its limits, without a tree).
TEST(ReadHtml, HostilePagesEndWithTheirText) {
  constexpr std::size_t LIMIT = 2 * 1024 * 1024;
  std::string formatting = "<p>";
  for (int i = 0; i < 250; ++i) formatting += "<b id=" + std::to_string(i) + ">";
  struct Row {
    const char* name;
    std::string page;
    std::string unit;
  };
  const Row rows[] = {
      {"quote inside unquoted values", repeated_to(LIMIT, "<i a=x'>y"), "<i a=x'>y"},
      {"self-closed divs", repeated_to(LIMIT, "<div/>y"), "<div/>y"},
      {"formatting rebuilt in every paragraph", formatting + repeated_to(LIMIT - formatting.size(), "<p>y"), "<p>y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ptrdiff_t units = 0;
    for (auto at = row.page.find(row.unit); at != std::string::npos; at = row.page.find(row.unit, at + 1)) ++units;
    const std::string text = read_html(row.page).text;
    EXPECT_EQ(std::count(text.begin(), text.end(), 'y'), units);
  }
}

TEST(ReadHtml, AStopEndsTheParse) {
  std::string page = "<p>";
  for (int i = 0; i < 250; ++i) page += "<b id=" + std::to_string(i) + ">";
  page += repeated_to(2 * 1024 * 1024, "<p>x");
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  EXPECT_THROW((void)read_html(page, source.get_token()), CancelledError);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW((void)read_html("<p>x", stopped.get_token()), CancelledError);
}

constexpr const char* SAMPLE_PAGE =
    "<html><head><title>\n  Part one &amp; two \n</title>"
    "<meta name=\"date\" content=\"2025-12-01\">"
    "<meta property=\"article:published_time\" content=\"2026-01-02T03:04:05Z\">"
    "<style>body{color:red}</style></head>"
    "<body><h1> Heading </h1><script>var secret = '<p>1</p>';</script><noscript>enable js</noscript>"
    "<svg><title>icon</title><text>drawn</text></svg><!-- a <b>comment</b> -->"
    "<p>First &lt; line&#33; &#x41;&nbsp;&unknown; a & b</p>\n\n<p>Second<br>Third <i a=x'>4</i> < 5</p>"
    "</body></html>";

// Without a tree the page reads as the parser reads it; a parse past its
// memory limit comes back the same way.
TEST(ReadMarkup, ReadsAsTheParserDoes) {
  const HtmlDocument parsed = read_html(SAMPLE_PAGE);
  EXPECT_EQ(parsed.title, "Part one & two");
  EXPECT_EQ(parsed.text, "Part one & two\nHeading\nFirst < line! A\u00a0&unknown; a & b\nSecond\nThird\n4\n< 5");
  for (const HtmlDocument& document : {read_markup(SAMPLE_PAGE), read_html(SAMPLE_PAGE, {}, ParseLimits{4096, 10})}) {
    EXPECT_EQ(document.title, parsed.title);
    EXPECT_EQ(document.text, parsed.text);
    EXPECT_EQ(document.published, "2026-01-02T03:04:05Z");
  }
  EXPECT_FALSE(read_markup("<p>no title</p><title> </title>").title.has_value());
  EXPECT_EQ(read_markup("<meta itemprop=datePublished content=B><meta name=last-modified content=C>").published,
            "B");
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
