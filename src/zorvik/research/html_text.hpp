// Web page bodies to text: character sets, HTML to visible text, and the
// bounds that keep the HTML parser's cost in hand. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zorvik::research {

// The HTML parser's time grows with the square of the element nesting
// depth (thousands of unclosed <b> or <div> take seconds to minutes), so
// elements nested deeper than this are flattened before parsing.
inline constexpr int MAX_HTML_NESTING = 256;

// What one parse may take: the memory the parser holds at once and the time
// it runs. The flattening above follows the tokenizer, not the tree
// builder, so some markup (formatting elements the builder copies into every
// paragraph, misnested tables) still grows a tree far larger than its text;
// the parse then ends at these bounds and the page is read without its tree.
inline constexpr std::size_t MAX_PARSE_BYTES = 96 * 1024 * 1024;
inline constexpr double MAX_PARSE_SECONDS = 1.5;

struct ParseLimits {
  std::size_t max_bytes = MAX_PARSE_BYTES;
  double max_seconds = MAX_PARSE_SECONDS;
};

// The markup with every start tag beyond `max_depth` open elements (and its
// end tag) replaced by a blank. Tags are read as the HTML tokenizer reads
// them (a quote opens a quoted value only right after "="; "/>" closes only
// void elements and those inside svg or math), and an end tag closes only
// what the tree builder would let it close. Text, comments, and the content
// of script, style and other raw-text elements are kept as they are.
std::string bound_nesting(std::string_view html, int max_depth = MAX_HTML_NESTING);

// The value of "charset=" in a Content-Type header, lower-cased; nothing
// when there is none.
std::optional<std::string> header_charset(std::string_view content_type);

// The character set declared by a <meta> element near the start of the
// bytes (<meta charset> or an http-equiv Content-Type), lower-cased.
std::optional<std::string> meta_charset(std::string_view html);

// The body as UTF-8: read by the header's character set, else (for HTML)
// the meta element's, else as UTF-8; an unknown name counts as absent. Bytes
// that are invalid in the character set become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type, bool is_html);

struct HtmlDocument {
  // The title element's text pieces, trimmed and joined by blanks; nothing
  // when there is no title element or it holds no text.
  std::optional<std::string> title;
  // The visible text: every text piece outside script, style, noscript and
  // svg, one per line, each line trimmed, empty lines dropped.
  std::string text;
  // The publication date of the first matching meta element
  // (article:published_time, datePublished, date, last-modified, each looked
  // up under property, name and itemprop), or nothing.
  std::optional<std::string> published;
  // The visible text of the page's main content, as `text` is written: the
  // first <main> element or element with role="main", else the first
  // <article>; nothing when the page has neither (or was read without a
  // tree).
  std::optional<std::string> main_text;
};

// Parses the (UTF-8) document after bounding its nesting. When the parse
// outgrows its limits the document is read without a tree instead
// (read_markup). Throws CancelledError when `stop` fires, within
// milliseconds even in the middle of a parse.
HtmlDocument read_html(std::string_view html, std::stop_token stop = {}, const ParseLimits& limits = {});

// The document read by a linear scan of its markup, no tree built: the text
// between tags (character references decoded, script, style, noscript and
// svg left out) one piece per line as read_html gives it, the title
// element's text and the publication date of the meta elements.
HtmlDocument read_markup(std::string_view html);

}  // namespace zorvik::research

struct GumboInternalOutput;

namespace zorvik::research {

// The parse tree of a (UTF-8) document after bounding its nesting, with the
// parser's error list left empty (a hostile page would fill it); for readers
// of this folder that walk the tree themselves. `tree` is null when the parse
// outgrew its limits. The tree lives in `memory` and points into `source`.
// Throws CancelledError when `stop` fires.
class ParseMemory;
struct ParseMemoryDeleter {
  void operator()(ParseMemory* memory) const;
};
struct ParsedHtml {
  std::unique_ptr<const std::string> source;
  std::unique_ptr<ParseMemory, ParseMemoryDeleter> memory;
  const GumboInternalOutput* tree = nullptr;
};
ParsedHtml parse_html(std::string_view html, std::stop_token stop = {}, const ParseLimits& limits = {});

}  // namespace zorvik::research
