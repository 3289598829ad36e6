#include "zorvik/research/metasearch.hpp"

#include <gumbo.h>

#include <memory>

#include "zorvik/platform/http.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/url.hpp"
#include "zorvik/research/html_text.hpp"
#include "zorvik/research/public_fetch.hpp"

namespace zorvik::research {
namespace {

// The engine links its results through a redirect ("//host/l/?uddg=TARGET&
// rut=..."); the hit's address is the target.
std::string unwrap(std::string_view href) {
  const auto query = href.find('?');
  if (query == std::string_view::npos) return std::string(href);
  std::string_view rest = href.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("uddg=")) return url::form_decode(pair.substr(5));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::string(href);
}

bool has_class(const GumboNode* node, std::string_view wanted) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboAttribute* classes = gumbo_get_attribute(&node->v.element.attributes, "class");
  if (classes == nullptr) return false;
  std::string_view rest = classes->value;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\n\r\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t\n\r\f");
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

// The first element under `root` (itself included) with the class, in
// document order.
const GumboNode* find_by_class(const GumboNode* root, std::string_view wanted) {
  std::vector<const GumboNode*> pending = {root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (has_class(node, wanted)) return node;
    if (const GumboVector* children = children_of(node)) {
      for (unsigned i = children->length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return nullptr;
}

std::vector<const GumboNode*> all_by_class(const GumboNode* root, std::string_view wanted) {
  std::vector<const GumboNode*> found;
  std::vector<const GumboNode*> pending = {root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (has_class(node, wanted)) {
      found.push_back(node);
      continue;
    }
    if (const GumboVector* children = children_of(node)) {
      for (unsigned i = children->length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return found;
}

std::string text_of(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> pending = {root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) out += node->v.text.text;
    if (const GumboVector* children = children_of(node)) {
      for (unsigned i = children->length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return text::collapse_whitespace(out);
}

}  // namespace

std::string metasearch_url(std::string_view base, const MetasearchQuery& query) {
  std::string url(base);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "q=" + zorvik::url::percent_encode(query.text) + "&kl=wt-wt&kp=-1";
  if (query.time_limit) url += "&df=" + zorvik::url::percent_encode(*query.time_limit);
  return url;
}

std::vector<Json> parse_metasearch_page(std::string_view html, std::stop_token stop) {
  const ParsedHtml parsed = parse_html(html, stop);
  const GumboOutput* output = parsed.tree;
  std::vector<Json> hits;
  if (!output) return hits;
  for (const GumboNode* result : all_by_class(output->document, "result")) {
    if (has_class(result, "result--ad")) continue;
    const GumboNode* link = find_by_class(result, "result__a");
    if (link == nullptr || link->v.element.tag != GUMBO_TAG_A) continue;
    const GumboAttribute* href = gumbo_get_attribute(&link->v.element.attributes, "href");
    if (href == nullptr) continue;
    const GumboNode* snippet = find_by_class(result, "result__snippet");
    Json hit = Json::object();
    hit["href"] = unwrap(href->value);
    hit["title"] = text_of(link);
    hit["body"] = snippet != nullptr ? text_of(snippet) : "";
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<Json> metasearch(std::string_view base, const MetasearchQuery& query, const net::Resolver& resolver,
                             const std::string& user_agent, std::stop_token stop) {
  http::Request request;
  request.url = metasearch_url(base, query);
  request.headers = {{"User-Agent", user_agent}, {"Accept", "text/html"}};
  request.connect_timeout = METASEARCH_TIMEOUT_SECONDS;
  request.read_timeout = METASEARCH_TIMEOUT_SECONDS;
  request.total_timeout = METASEARCH_TIMEOUT_SECONDS;
  request.max_body_bytes = MAX_PAGE_BYTES;
  request.on_body_limit = http::Request::BodyLimit::Truncate;
  request.accept_compressed = true;
  pin_through(request, resolver);
  const http::Response response = http::send(request, stop);
  http::raise_for_status(response);
  const std::string page = decode_body(response.body, response.header("Content-Type").value_or(""), true);
  std::vector<Json> hits = parse_metasearch_page(page, stop);
  if (hits.size() > static_cast<std::size_t>(std::max(0, query.max_results))) hits.resize(std::max(0, query.max_results));
  return hits;
}

}  // namespace zorvik::research
