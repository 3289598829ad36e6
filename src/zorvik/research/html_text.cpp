#include "zorvik/research/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zorvik/platform/charset.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::research {
namespace {

// ----- reading tags as the tokenizer does -----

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
// Elements whose end tag the tree builder handles with the adoption agency:
// it may close them without closing what was opened inside.
constexpr std::array<std::string_view, 14> FORMATTING_ELEMENTS = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
// Elements an end tag of an ordinary element cannot close past.
constexpr std::array<std::string_view, 54> SPECIAL_ELEMENTS = {
    "address", "applet", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
    "div", "dl", "fieldset", "figcaption", "figure", "footer", "form", "frameset", "h1", "h2",
    "h3", "h4", "h5", "h6", "head", "header", "hgroup", "listing", "main", "marquee",
    "menu", "nav", "noscript", "object", "ol", "pre", "search", "section", "select", "summary",
    "table", "template", "ul", "caption", "td", "th", "tr", "tbody", "thead", "tfoot",
    "colgroup", "frame", "html", "body"};
// Elements an end tag of a special element cannot close past.
constexpr std::array<std::string_view, 9> SCOPE_BOUNDARIES = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The lower-cased tag name starting at `pos`; empty when no letter starts
// one there (the '<' before it is then text).
std::string tag_name_at(std::string_view html, std::size_t pos) {
  std::string name;
  if (pos >= html.size() || !is_ascii_letter(html[pos])) return name;
  while (pos < html.size() && (is_ascii_letter(html[pos]) || (html[pos] >= '0' && html[pos] <= '9'))) {
    name += lower(html[pos++]);
  }
  return name;
}

// One attribute as the tokenizer reads it: the name lower-cased, the value
// as written (character references not decoded).
struct Attribute {
  std::string name;
  std::string_view value;
};

// Reads the tag starting at `pos` (its '<') up to the '>' that ends it, as
// the tokenizer does: a quote starts a quoted value only right after "=",
// anywhere else it is part of a name or an unquoted value. Returns the
// position after the '>' (the end of the text when there is none); hands
// each attribute to `on_attribute`.
template <typename OnAttribute>
std::size_t read_tag(std::string_view html, std::size_t pos, OnAttribute on_attribute) {
  ++pos;
  if (pos < html.size() && html[pos] == '/') ++pos;
  while (pos < html.size() && !is_tag_space(html[pos]) && html[pos] != '/' && html[pos] != '>') ++pos;
  while (pos < html.size()) {
    while (pos < html.size() && (is_tag_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    Attribute attribute;
    // The first character of a name may be '=' (a parse error, kept).
    attribute.name += lower(html[pos++]);
    while (pos < html.size() && !is_tag_space(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
           html[pos] != '=') {
      attribute.name += lower(html[pos++]);
    }
    std::size_t after = pos;
    while (after < html.size() && is_tag_space(html[after])) ++after;
    if (after < html.size() && html[after] == '=') {
      pos = after + 1;
      while (pos < html.size() && is_tag_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const auto close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return html.size();
        attribute.value = html.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      } else {
        const std::size_t begin = pos;
        while (pos < html.size() && !is_tag_space(html[pos]) && html[pos] != '>') ++pos;
        attribute.value = html.substr(begin, pos - begin);
      }
    }
    on_attribute(attribute);
  }
  return html.size();
}

std::size_t tag_end(std::string_view html, std::size_t pos) {
  return read_tag(html, pos, [](const Attribute&) {});
}

// A tag closes itself ("/>") for the tree builder only where the flag is
// honoured: void elements, and elements of svg or math.
bool ends_self_closed(std::string_view tag) { return tag.size() >= 3 && tag[tag.size() - 2] == '/'; }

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

// The elements the bound counts as open, kept as the tree builder would keep
// them as far as end tags go.
class OpenElements {
 public:
  std::size_t depth() const { return stack_.size(); }
  bool in_foreign_content() const { return foreign_ > 0; }

  void push(const std::string& name) {
    stack_.push_back(name);
    ++open_[name];
    if (name == "svg" || name == "math") ++foreign_;
  }

  // Closes `name` and what lies above it when the tree builder would;
  // false when it would ignore the end tag.
  bool close(const std::string& name) {
    const auto found = open_.find(name);
    if (found == open_.end() || found->second == 0) return false;
    const bool special = is_one_of(name, SPECIAL_ELEMENTS);
    const bool formatting = is_one_of(name, FORMATTING_ELEMENTS);
    for (std::size_t i = stack_.size(); i > 0; --i) {
      const std::string& open = stack_[i - 1];
      if (open == name) {
        // A formatting end tag with elements above it is rebuilt, not popped.
        if (formatting && i != stack_.size()) return false;
        while (stack_.size() >= i) pop();
        return true;
      }
      if (special ? is_one_of(open, SCOPE_BOUNDARIES) : is_one_of(open, SPECIAL_ELEMENTS)) return false;
    }
    return false;
  }

 private:
  void pop() {
    const std::string& name = stack_.back();
    --open_[name];
    if (name == "svg" || name == "math") --foreign_;
    stack_.pop_back();
  }

  std::vector<std::string> stack_;
  std::unordered_map<std::string, int> open_;
  int foreign_ = 0;
};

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

bool has_main_role(const GumboNode* node) {
  const char* role = attribute(node, "role");
  return role != nullptr && text::to_lower(text::trim(role)) == "main";
}

std::optional<std::string> main_text_of(const GumboNode* root) {
  const GumboNode* main = nullptr;
  const GumboNode* article = nullptr;
  walk_visible(root, [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    if (main == nullptr && (node->v.element.tag == GUMBO_TAG_MAIN || has_main_role(node))) main = node;
    if (article == nullptr && node->v.element.tag == GUMBO_TAG_ARTICLE) article = node;
  });
  const GumboNode* chosen = main != nullptr ? main : article;
  if (chosen == nullptr) return std::nullopt;
  return lines_of(text_pieces(chosen));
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
  OpenElements open;
  std::unordered_map<std::string, int> flattened;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto lt = html.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    pos = lt;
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
    const bool self_closed =
        ends_self_closed(tag) && (open.in_foreign_content() || name == "svg" || name == "math");
    const bool counts = !is_one_of(name, VOID_ELEMENTS) && !is_one_of(name, SELF_CLOSING_ELEMENTS) &&
                        !is_one_of(name, RAW_TEXT_ELEMENTS) && !self_closed;
    pos = end;
    if (closing) {
      if (counts && flattened[name] > 0) {
        --flattened[name];
        out += ' ';
        continue;
      }
      if (counts) open.close(name);
      out.append(tag);
      continue;
    }
    if (counts && open.depth() >= static_cast<std::size_t>(std::max(0, max_depth))) {
      ++flattened[name];
      out += ' ';
      continue;
    }
    if (counts) open.push(name);
    out.append(tag);
    if (is_one_of(name, RAW_TEXT_ELEMENTS) && !open.in_foreign_content()) {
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

// ----- the parser's memory -----

// The parser's memory for one parse, handed out from large chunks and freed
// all at once (the parser's own frees are ignored: a tree is built, then
// dropped whole), with the bounds of the parse. The parser does not check
// its allocations and cannot be stopped, so when a bound is reached the
// allocation leaves the parse with longjmp: only C frames of the parser and
// the allocation function lie in between, none owning anything that would
// need a destructor, and all they allocated is in the chunks.
class ParseMemory {
 public:
  enum class Outcome { Parsing, OverBudget, Cancelled };

  ParseMemory(std::stop_token stop, const ParseLimits& limits)
      : stop_(std::move(stop)),
        max_bytes_(limits.max_bytes),
        deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(limits.max_seconds))) {}
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;
  ~ParseMemory() {
    while (chunk_ != nullptr) {
      Chunk* next = chunk_->next;
      std::free(chunk_);
      chunk_ = next;
    }
  }

  GumboOptions options() {
    GumboOptions options = parser_options();
    options.allocator = &ParseMemory::allocate;
    options.deallocator = &ParseMemory::deallocate;
    options.userdata = this;
    return options;
  }

  // Runs the parse; null when it was abandoned (see outcome()).
  GumboOutput* parse(const GumboOptions& options, const std::string& source) {
    if (setjmp(escape_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, source.data(), source.size());
  }

  Outcome outcome() const { return outcome_; }

 private:
  static constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
  static constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
    std::size_t size;
    std::size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  static void* allocate(void* userdata, std::size_t size) {
    auto& memory = *static_cast<ParseMemory*>(userdata);
    memory.check();
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    if (memory.chunk_ == nullptr || memory.chunk_->used + rounded > memory.chunk_->size) memory.add_chunk(rounded);
    void* block = memory.chunk_->data() + memory.chunk_->used;
    memory.chunk_->used += rounded;
    return block;
  }

  static void deallocate(void*, void*) {}

  void check() {
    if (stop_.stop_requested()) leave(Outcome::Cancelled);
    // The clock is read every few allocations: the parser allocates for
    // every tag, so the gaps stay short.
    if (++allocations_ % 64 == 0 && std::chrono::steady_clock::now() > deadline_) leave(Outcome::OverBudget);
  }

  void add_chunk(std::size_t at_least) {
    const std::size_t size = std::max(CHUNK_BYTES, at_least);
    if (bytes_ + sizeof(Chunk) + size > max_bytes_) leave(Outcome::OverBudget);
    auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size));
    if (chunk == nullptr) leave(Outcome::OverBudget);
    chunk->next = chunk_;
    chunk->size = size;
    chunk->used = 0;
    chunk_ = chunk;
    bytes_ += sizeof(Chunk) + size;
  }

  [[noreturn]] void leave(Outcome outcome) {
    outcome_ = outcome;
    std::longjmp(escape_, 1);
  }

  std::stop_token stop_;
  const std::size_t max_bytes_;
  const std::chrono::steady_clock::time_point deadline_;
  std::jmp_buf escape_;
  Chunk* chunk_ = nullptr;
  std::size_t bytes_ = 0;
  unsigned allocations_ = 0;
  Outcome outcome_ = Outcome::Parsing;
};

void ParseMemoryDeleter::operator()(ParseMemory* memory) const { delete memory; }

ParsedHtml parse_html(std::string_view html, std::stop_token stop, const ParseLimits& limits) {
  ParsedHtml parsed;
  parsed.source = std::make_unique<const std::string>(bound_nesting(html));
  if (stop.stop_requested()) throw CancelledError();
  parsed.memory.reset(new ParseMemory(stop, limits));
  const GumboOptions options = parsed.memory->options();
  parsed.tree = parsed.memory->parse(options, *parsed.source);
  if (parsed.memory->outcome() == ParseMemory::Outcome::Cancelled) throw CancelledError();
  return parsed;
}

HtmlDocument read_html(std::string_view html, std::stop_token stop, const ParseLimits& limits) {
  {
    const ParsedHtml parsed = parse_html(html, stop, limits);
    if (parsed.tree != nullptr) {
      HtmlDocument document;
      document.title = title_of(parsed.tree->document);
      document.text = lines_of(text_pieces(parsed.tree->document));
      document.published = published_of(parsed.tree->document);
      document.main_text = main_text_of(parsed.tree->document);
      return document;
    }
  }
  if (stop.stop_requested()) throw CancelledError();
  return read_markup(html);
}

// ----- reading without a tree -----

namespace {

constexpr std::array<std::string_view, 4> HIDDEN_ELEMENTS = {"script", "style", "noscript", "svg"};

struct NamedReference {
  std::string_view name;
  char32_t code_point;
};
constexpr std::array<NamedReference, 12> NAMED_REFERENCES = {{{"amp", U'&'},
                                                               {"lt", U'<'},
                                                               {"gt", U'>'},
                                                               {"quot", U'"'},
                                                               {"apos", U'\''},
                                                               {"nbsp", U'\u00A0'},
                                                               {"copy", U'\u00A9'},
                                                               {"reg", U'\u00AE'},
                                                               {"hellip", U'\u2026'},
                                                               {"mdash", U'\u2014'},
                                                               {"ndash", U'\u2013'},
                                                               {"laquo", U'\u00AB'}}};

std::optional<char32_t> numeric_reference(std::string_view digits) {
  const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\uFFFD';
  return value;
}

// The text with the common character references decoded; others stay as
// written.
std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto amp = text.find('&', pos);
    // A reference is short: its ';' is looked for in the next few bytes only.
    const auto near = amp == std::string_view::npos ? amp : text.substr(amp + 1, 10).find(';');
    const auto semicolon = near == std::string_view::npos ? near : amp + 1 + near;
    if (semicolon == std::string_view::npos) {
      out.append(text.substr(pos, amp == std::string_view::npos ? amp : amp + 1 - pos));
      if (amp == std::string_view::npos) break;
      pos = amp + 1;
      continue;
    }
    out.append(text.substr(pos, amp - pos));
    const std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
    std::optional<char32_t> decoded;
    if (!name.empty() && name[0] == '#') {
      decoded = numeric_reference(name.substr(1));
    } else {
      for (const auto& reference : NAMED_REFERENCES) {
        if (reference.name == name) decoded = reference.code_point;
      }
    }
    if (decoded) {
      text::append_code_point(out, *decoded);
      pos = semicolon + 1;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

struct MarkupReader {
  std::vector<std::string> pieces;
  std::optional<std::string> title;
  // (attribute, key) -> content of the first meta element naming that key.
  std::vector<std::pair<std::string, std::string>> metas;

  void meta(std::string_view html, std::size_t pos) {
    std::string content;
    std::vector<std::pair<std::string, std::string>> keys;
    read_tag(html, pos, [&](const Attribute& attribute) {
      if (attribute.name == "content") content = decode_references(attribute.value);
      if (attribute.name == "property" || attribute.name == "name" || attribute.name == "itemprop") {
        keys.emplace_back(attribute.name, std::string(attribute.value));
      }
    });
    for (auto& [attribute, key] : keys) metas.emplace_back(attribute + "=" + key, content);
  }

  std::optional<std::string> published() const {
    static constexpr std::array<std::string_view, 4> KEYS = {"article:published_time", "datePublished", "date",
                                                             "last-modified"};
    static constexpr std::array<std::string_view, 3> ATTRIBUTES = {"property", "name", "itemprop"};
    for (const auto key : KEYS) {
      for (const auto attribute : ATTRIBUTES) {
        const std::string wanted = std::string(attribute) + "=" + std::string(key);
        const auto match = std::find_if(metas.begin(), metas.end(), [&](const auto& meta) { return meta.first == wanted; });
        if (match != metas.end() && !match->second.empty()) return match->second;
      }
    }
    return std::nullopt;
  }
};

// The content of a raw-text or escapable element starting at `pos`, and the
// position after its end tag.
std::pair<std::string_view, std::size_t> element_content(std::string_view html, std::size_t pos,
                                                         std::string_view name) {
  const std::size_t content_end = raw_text_end(html, pos, name);
  const std::size_t after = content_end < html.size() ? tag_end(html, content_end) : html.size();
  return {html.substr(pos, content_end - pos), after};
}

}  // namespace

HtmlDocument read_markup(std::string_view html) {
  MarkupReader reader;
  std::string text;  // the text since the last tag, as written
  const auto end_piece = [&] {
    if (!text.empty()) reader.pieces.push_back(decode_references(text));
    text.clear();
  };
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto lt = html.find('<', pos);
    text.append(html.substr(pos, (lt == std::string_view::npos ? html.size() : lt) - pos));
    if (lt == std::string_view::npos) break;
    pos = lt;
    if (html.compare(pos, 4, "<!--") == 0) {
      end_piece();
      const auto close = html.find("-->", pos + 4);
      pos = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    const bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
    const std::string name = tag_name_at(html, pos + (closing ? 2 : 1));
    if (name.empty()) {
      if (pos + 1 < html.size() && (html[pos + 1] == '!' || html[pos + 1] == '?')) {
        end_piece();
        const auto close = html.find('>', pos);
        pos = close == std::string_view::npos ? html.size() : close + 1;
        continue;
      }
      text += '<';
      ++pos;
      continue;
    }
    end_piece();
    const std::size_t end = tag_end(html, pos);
    if (!closing && name == "meta") reader.meta(html, pos);
    const bool self_closed_svg = name == "svg" && ends_self_closed(html.substr(pos, end - pos));
    pos = end;
    if (closing || self_closed_svg) continue;
    if (is_one_of(name, HIDDEN_ELEMENTS)) {
      pos = element_content(html, pos, name).second;
    } else if (is_one_of(name, RAW_TEXT_ELEMENTS)) {
      const auto [content, after] = element_content(html, pos, name);
      std::string piece = name == "title" || name == "textarea" ? decode_references(content) : std::string(content);
      if (name == "title" && !reader.title) {
        std::string trimmed = text::trim(piece);
        if (!trimmed.empty()) reader.title = std::move(trimmed);
      }
      reader.pieces.push_back(std::move(piece));
      pos = after;
    }
  }
  end_piece();
  HtmlDocument document;
  document.title = reader.title;
  document.text = lines_of(std::vector<std::string_view>(reader.pieces.begin(), reader.pieces.end()));
  document.published = reader.published();
  return document;
}

}  // namespace zorvik::research
