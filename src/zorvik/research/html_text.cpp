#include "zorvik/research/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "zorvik/platform/charset.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::research {
namespace {

// ----- nesting bound -----

constexpr std::array<std::string_view, 16> VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
    "keygen", "command"};
// Elements whose end tag may be left out: they close themselves, so they
// never make a page deeper.
constexpr std::array<std::string_view, 20> SELF_CLOSING_ELEMENTS = {
    "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "rb", "rt", "rp", "rtc",
    "thead", "tbody", "tfoot", "colgroup", "caption", "html", "body"};
constexpr std::array<std::string_view, 9> RAW_TEXT_ELEMENTS = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The lower-cased tag name starting at `pos`.
std::string tag_name_at(std::string_view html, std::size_t pos) {
  std::string name;
  while (pos < html.size() && (is_ascii_letter(html[pos]) || (html[pos] >= '0' && html[pos] <= '9'))) {
    name += lower(html[pos++]);
  }
  return name;
}

// The position after the '>' that ends the tag starting at `pos`, quotes
// respected.
std::size_t tag_end(std::string_view html, std::size_t pos) {
  char quote = 0;
  for (; pos < html.size(); ++pos) {
    const char c = html[pos];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos + 1;
    }
  }
  return html.size();
}

// The position of the end tag "</name" at or after `pos` (case-insensitive),
// or the end of the text.
std::size_t raw_text_end(std::string_view html, std::size_t pos, std::string_view name) {
  while (pos < html.size()) {
    const auto open = html.find("</", pos);
    if (open == std::string_view::npos) return html.size();
    if (tag_name_at(html, open + 2) == name) return open;
    pos = open + 2;
  }
  return html.size();
}

// ----- gumbo -----

GumboOptions parser_options() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

bool is_hidden(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboTag tag = node->v.element.tag;
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_SVG;
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Visits the nodes outside hidden elements in document order (iteratively:
// the depth of a hostile page must not become the depth of our stack).
template <typename Visit>
void walk_visible(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> pending = {root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (is_hidden(node)) continue;
    visit(node);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
}

std::vector<std::string_view> text_pieces(const GumboNode* root) {
  std::vector<std::string_view> pieces;
  walk_visible(root, [&](const GumboNode* node) {
    if (is_text(node)) pieces.emplace_back(node->v.text.text);
  });
  return pieces;
}

std::string lines_of(const std::vector<std::string_view>& pieces) {
  std::string text;
  for (const std::string_view piece : pieces) {
    std::size_t start = 0;
    while (start <= piece.size()) {
      const auto end = std::min(piece.find('\n', start), piece.size());
      const std::string line = text::trim(piece.substr(start, end - start));
      if (!line.empty()) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      start = end + 1;
    }
  }
  return text;
}

std::optional<std::string> title_of(const GumboNode* root) {
  const GumboNode* title = nullptr;
  walk_visible(root, [&](const GumboNode* node) {
    if (title == nullptr && node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_TITLE) title = node;
  });
  if (title == nullptr) return std::nullopt;
  std::string joined;
  for (const std::string_view piece : text_pieces(title)) {
    const std::string trimmed = text::trim(piece);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += trimmed;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

const char* attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
  return found != nullptr ? found->value : nullptr;
}

std::optional<std::string> published_of(const GumboNode* root) {
  std::vector<const GumboNode*> metas;
  walk_visible(root, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_META) metas.push_back(node);
  });
  static constexpr std::array<const char*, 4> KEYS = {"article:published_time", "datePublished", "date",
                                                      "last-modified"};
  static constexpr std::array<const char*, 3> ATTRIBUTES = {"property", "name", "itemprop"};
  for (const char* key : KEYS) {
    for (const char* name : ATTRIBUTES) {
      const auto match = std::find_if(metas.begin(), metas.end(), [&](const GumboNode* meta) {
        const char* value = attribute(meta, name);
        return value != nullptr && std::string_view(value) == key;
      });
      if (match == metas.end()) continue;
      const char* content = attribute(*match, "content");
      if (content != nullptr && *content != '\0') return std::string(content);
    }
  }
  return std::nullopt;
}

std::optional<std::string> charset_value_after(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '"' || text[pos] == '\'')) ++pos;
  std::string value;
  while (pos < text.size() && value.size() < 40) {
    const char c = text[pos++];
    if (c == '"' || c == '\'' || c == ';' || c == ' ' || c == '>' || c == '/' || c == ',') break;
    value += lower(c);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string bound_nesting(std::string_view html, int max_depth) {
  std::string out;
  out.reserve(html.size());
  int depth = 0;
  int flattened = 0;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto open = html.find('<', pos);
    if (open == std::string_view::npos || open + 1 >= html.size()) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, open - pos));
    pos = open;
    if (html.compare(pos, 4, "<!--") == 0) {
      const auto close = html.find("-->", pos + 4);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out.append(html.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const bool closing = html[pos + 1] == '/';
    const std::string name = tag_name_at(html, pos + (closing ? 2 : 1));
    if (name.empty()) {
      out += '<';
      ++pos;
      continue;
    }
    const std::size_t end = tag_end(html, pos);
    const std::string_view tag = html.substr(pos, end - pos);
    const bool counts = !is_one_of(name, VOID_ELEMENTS) && !is_one_of(name, SELF_CLOSING_ELEMENTS) &&
                        !is_one_of(name, RAW_TEXT_ELEMENTS) &&
                        !(tag.size() >= 2 && tag[tag.size() - 2] == '/');
    pos = end;
    if (closing) {
      if (counts && flattened > 0) {
        --flattened;
        out += ' ';
        continue;
      }
      if (counts && depth > 0) --depth;
      out.append(tag);
      continue;
    }
    if (counts && depth >= max_depth) {
      ++flattened;
      out += ' ';
      continue;
    }
    if (counts) ++depth;
    out.append(tag);
    if (is_one_of(name, RAW_TEXT_ELEMENTS)) {
      const std::size_t content_end = raw_text_end(html, pos, name);
      out.append(html.substr(pos, content_end - pos));
      pos = content_end;
    }
  }
  return out;
}

std::optional<std::string> header_charset(std::string_view content_type) {
  const std::string lowered = lower_ascii(content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  return charset_value_after(lowered, at + 8);
}

std::optional<std::string> meta_charset(std::string_view html) {
  const std::string head = lower_ascii(html.substr(0, 4096));
  std::size_t pos = 0;
  while ((pos = head.find("<meta", pos)) != std::string::npos) {
    const std::size_t end = std::min(tag_end(head, pos), head.size());
    const std::string_view tag = std::string_view(head).substr(pos, end - pos);
    if (const auto at = tag.find("charset="); at != std::string_view::npos) {
      if (auto value = charset_value_after(tag, at + 8)) return value;
    }
    pos = end;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::string_view content_type, bool is_html) {
  for (const auto& name : {header_charset(content_type), is_html ? meta_charset(body) : std::nullopt}) {
    if (!name) continue;
    if (auto decoded = charset::to_utf8(body, *name)) return *decoded;
  }
  return text::sanitize_utf8(body);
}

void GumboOutputDeleter::operator()(GumboInternalOutput* output) const {
  const GumboOptions options = parser_options();
  gumbo_destroy_output(&options, output);
}

ParsedHtml parse_html(std::string_view html) {
  ParsedHtml parsed;
  parsed.source = std::make_unique<const std::string>(bound_nesting(html));
  const GumboOptions options = parser_options();
  parsed.tree.reset(gumbo_parse_with_options(&options, parsed.source->data(), parsed.source->size()));
  return parsed;
}

HtmlDocument read_html(std::string_view html) {
  const ParsedHtml parsed = parse_html(html);
  const GumboOutput* output = parsed.tree.get();
  HtmlDocument document;
  if (!output) return document;
  document.title = title_of(output->document);
  document.text = lines_of(text_pieces(output->document));
  document.published = published_of(output->document);
  return document;
}

}  // namespace zorvik::research
