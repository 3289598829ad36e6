// Web page bodies to text: character sets, HTML to visible text, and the
// guard that keeps the HTML parser's cost bounded. Pure functions,
// thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::research {

// The HTML parser's time grows with the square of the element nesting
// depth (thousands of unclosed <b> or <div> take seconds to minutes), so
// elements nested deeper than this are flattened before parsing.
inline constexpr int MAX_HTML_NESTING = 256;

// The markup with every start tag beyond `max_depth` open elements (and its
// end tag) replaced by a blank. Text, comments, and the content of script,
// style and other raw-text elements are kept as they are.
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
};

// Parses the (UTF-8) document after bounding its nesting.
HtmlDocument read_html(std::string_view html);

}  // namespace zorvik::research

struct GumboInternalOutput;

namespace zorvik::research {

// The parse tree of a (UTF-8) document after bounding its nesting, with the
// parser's error list left empty (a hostile page would fill it); for readers
// of this folder that walk the tree themselves. The tree points into
// `source`, which it keeps alive.
struct GumboOutputDeleter {
  void operator()(GumboInternalOutput* output) const;
};
struct ParsedHtml {
  std::unique_ptr<const std::string> source;
  std::unique_ptr<GumboInternalOutput, GumboOutputDeleter> tree;
};
ParsedHtml parse_html(std::string_view html);

}  // namespace zorvik::research
