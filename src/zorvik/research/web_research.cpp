#include "zorvik/research/web_research.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "zorvik/core/version.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/platform/url.hpp"
#include "zorvik/research/html_text.hpp"
#include "zorvik/research/metasearch.hpp"
#include "zorvik/research/public_fetch.hpp"

namespace zorvik::research {
namespace {

struct Recency {
  std::string_view brave;       // Brave's freshness
  std::string_view metasearch;  // the fallback's time limit
};

std::optional<Recency> recency_of(const std::optional<std::string>& recency) {
  if (!recency) return std::nullopt;
  if (*recency == "day" || *recency == "d") return Recency{"pd", "d"};
  if (*recency == "week" || *recency == "w") return Recency{"pw", "w"};
  if (*recency == "month" || *recency == "m") return Recency{"pm", "m"};
  if (*recency == "year" || *recency == "y") return Recency{"py", "y"};
  return std::nullopt;
}


std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string first_text(const Json& hit, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = hit.find(key);
    if (found != hit.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  return "";
}

bool on_domains(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  });
}

// The query sent: the query and, with domains, "site:" terms joined by " OR ".
std::string query_with_sites(const std::string& query, const std::vector<std::string>& domains) {
  if (domains.empty()) return query;
  std::string sent = query + " ";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) sent += " OR ";
    sent += "site:" + domains[i];
  }
  return sent;
}

std::string endpoint(const std::string& configured, std::string_view variable, std::string_view fallback) {
  if (!configured.empty()) return configured;
  return os::get_env_nonempty(std::string(variable)).value_or(std::string(fallback));
}

bool is_text_content(const std::string& content_type) {
  return content_type.find("text/") != std::string::npos || content_type.find("json") != std::string::npos ||
         content_type.find("xml") != std::string::npos;
}

Json failed_row(const std::string& url, std::string_view error) {
  Json row = Json::object();
  row["url"] = url;
  row["ok"] = false;
  row["error"] = std::string(error);
  return row;
}

}  // namespace

// ----- ConcurrencyLimit -----

ConcurrencyLimit::ConcurrencyLimit(int slots) : slots_(std::max(1, slots)) {}

ConcurrencyLimit::Slot ConcurrencyLimit::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return in_use_ < slots_; })) throw CancelledError();
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
  return Slot(*this);
}

void ConcurrencyLimit::release() {
  {
    const std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

int ConcurrencyLimit::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

int ConcurrencyLimit::peak() const {
  const std::lock_guard lock(mutex_);
  return peak_;
}

// ----- helpers -----

bool has_arabic(std::string_view text) {
  for (const char32_t c : text::decode(text)) {
    if (c >= 0x0600 && c <= 0x06FF) return true;
  }
  return false;
}

std::string clean_domain(std::string_view domain) {
  std::string cleaned = text::to_lower(text::trim(domain));
  if (cleaned.find("://") != std::string::npos) {
    const auto parts = url::parse(cleaned);
    cleaned = parts ? parts->host : "";
  }
  const auto is_edge = [](char c) { return c == '.' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!cleaned.empty() && is_edge(cleaned.front())) cleaned.erase(cleaned.begin());
  while (!cleaned.empty() && is_edge(cleaned.back())) cleaned.pop_back();
  return cleaned;
}

std::string user_agent() { return "Zorvik/" + std::string(VERSION) + " (+local research agent)"; }

// ----- WebResearch -----

WebResearch::WebResearch(WebResearchOptions options)
    : resolver_(options.resolver ? std::move(options.resolver) : std::make_unique<net::SystemResolver>()),
      options_(std::move(options)),
      address_test_(*resolver_, options_.treated_as_public),
      limit_(options_.max_concurrency) {}

bool WebResearch::is_public_url(std::string_view url) const {
  try {
    return address_test_.check(url).allowed();
  } catch (...) {
    return false;
  }
}

std::vector<Json> WebResearch::search(std::string_view query_text, const SearchOptions& options,
                                      std::stop_token stop) const {
  const std::string query = text::trim(query_text);
  if (query.empty()) throw ResearchError(EMPTY_QUERY_MESSAGE);
  std::vector<std::string> domains;
  for (const auto& domain : options.domains) {
    std::string cleaned = clean_domain(domain);
    if (!cleaned.empty()) domains.push_back(std::move(cleaned));
  }
  const int count = std::clamp(options.max_results, 1, 10);
  if (options.official_only && domains.empty()) throw ResearchError(OFFICIAL_DOMAIN_MESSAGE);

  const ProviderHits found = ask_provider(query_with_sites(query, domains), options, count, stop);

  std::vector<Json> rows;
  for (const Json& hit : found.hits) {
    if (static_cast<int>(rows.size()) >= count) break;
    if (!hit.is_object()) continue;
    const std::string address = first_text(hit, {"url", "href"});
    if (address.empty() || !is_public_url(address)) continue;
    const auto parts = url::parse(address);
    const std::string host = parts ? lower_ascii(parts->host) : "";
    if (!domains.empty() && !on_domains(host, domains)) continue;
    const std::string published = first_text(hit, {"published", "age", "date"});
    Json row = Json::object();
    row["title"] = first_text(hit, {"title"}).empty() ? std::string(UNTITLED) : first_text(hit, {"title"});
    row["url"] = address;
    row["snippet"] = first_text(hit, {"description", "body"});
    row["published"] = published.empty() ? Json(nullptr) : Json(published);
    row["domain"] = host;
    row["provider"] = std::string(found.provider);
    row["retrieved_at"] = time::now_iso();
    rows.push_back(std::move(row));
  }
  return rows;
}

WebResearch::ProviderHits WebResearch::ask_provider(const std::string& query, const SearchOptions& options, int count,
                                            std::stop_token stop) const {
  const auto slot = limit_.acquire(stop);
  if (const auto key = os::get_env_nonempty(std::string(BRAVE_KEY_VARIABLE))) {
    return {BRAVE_PROVIDER_ID, ask_brave(*key, query, options, count, stop)};
  }
  MetasearchQuery request{query, std::nullopt, count};
  if (const auto recency = recency_of(options.recency)) request.time_limit = std::string(recency->metasearch);
  return {METASEARCH_PROVIDER_ID,
          metasearch(endpoint(options_.metasearch_url, METASEARCH_URL_VARIABLE, METASEARCH_DEFAULT_URL), request,
                     *resolver_, user_agent(), stop)};
}

std::vector<Json> WebResearch::ask_brave(const std::string& key, const std::string& query,
                                         const SearchOptions& options, int count, std::stop_token stop) const {
  std::string base = endpoint(options_.brave_url, BRAVE_URL_VARIABLE, BRAVE_DEFAULT_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.url = base + std::string(BRAVE_SEARCH_PATH) + "?q=" + zorvik::url::percent_encode(query) +
                "&count=" + std::to_string(count) + "&safesearch=moderate&search_lang=" +
                (has_arabic(query) ? "ar" : "en");
  if (const auto recency = recency_of(options.recency)) request.url += "&freshness=" + std::string(recency->brave);
  request.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}, {"Api-Version", "2023-01-01"}};
  request.connect_timeout = options_.timeout_seconds;
  request.read_timeout = options_.timeout_seconds;
  request.total_timeout = MAX_FETCH_SECONDS;
  request.max_body_bytes = MAX_PAGE_BYTES;
  // No redirect is followed: the key goes to this host and nowhere else.
  request.follow_redirects = false;
  pin_through(request, *resolver_);
  const http::Response response = http::send(request, stop);
  if (response.status >= 400) http::raise_for_status(response);
  const Json body = json::parse(response.body);
  std::vector<Json> hits;
  if (body.is_object() && body.contains("web") && body["web"].is_object() && body["web"].contains("results") &&
      body["web"]["results"].is_array()) {
    for (const Json& hit : body["web"]["results"]) {
      if (hit.is_object()) hits.push_back(hit);
    }
  }
  return hits;
}

std::vector<Json> WebResearch::search_many(const std::vector<std::string>& queries, const SearchOptions& options,
                                           std::stop_token stop) const {
  std::vector<std::string> kept;
  for (const auto& query : queries) {
    std::string stripped = text::trim(query);
    if (stripped.empty() || std::find(kept.begin(), kept.end(), stripped) != kept.end()) continue;
    kept.push_back(std::move(stripped));
    if (static_cast<int>(kept.size()) == MAX_QUERIES) break;
  }
  if (kept.empty()) throw ResearchError(NO_QUERIES_MESSAGE);

  std::vector<Json> groups(kept.size());
  std::vector<std::exception_ptr> cancelled(kept.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      workers.emplace_back([&, i] {
        Json group = Json::object();
        group["query"] = kept[i];
        try {
          group["results"] = search(kept[i], options, stop);
        } catch (const CancelledError&) {
          cancelled[i] = std::current_exception();
        } catch (const std::exception& error) {
          group["results"] = Json::array();
          group["error"] = error.what();
        }
        groups[i] = std::move(group);
      });
    }
  }
  for (const auto& error : cancelled) {
    if (error) std::rethrow_exception(error);
  }
  if (stop.stop_requested()) throw CancelledError();
  return groups;
}

std::vector<Json> WebResearch::fetch_many(const std::vector<std::string>& urls, long long max_chars_each,
                                          std::stop_token stop) const {
  std::vector<std::string> asked;
  return fetch_pages(urls, max_chars_each, PageText::Whole, asked, stop);
}

std::vector<Json> WebResearch::fetch_pages(const std::vector<std::string>& urls, long long max_chars_each,
                                           PageText which, std::vector<std::string>& asked,
                                           std::stop_token stop) const {
  std::vector<std::pair<std::string, UrlCheck>> kept;
  std::unordered_set<std::string_view> seen;
  for (const auto& url : urls) {
    if (static_cast<int>(kept.size()) == MAX_PAGES || static_cast<int>(seen.size()) == MAX_PAGE_CANDIDATES) break;
    if (!seen.insert(url).second) continue;
    if (stop.stop_requested()) throw CancelledError();
    UrlCheck check = address_test_.check(url);
    if (check.allowed()) kept.emplace_back(url, std::move(check));
  }
  const long long max_chars = max_chars_each > 0 ? max_chars_each : 6000;

  std::vector<Json> rows(kept.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      workers.emplace_back([&, i] { rows[i] = fetch_page(kept[i].first, kept[i].second, max_chars, which, stop); });
    }
  }
  if (stop.stop_requested()) throw CancelledError();
  asked.clear();
  for (const auto& [url, check] : kept) asked.push_back(url);
  return rows;
}

http::Response WebResearch::download(const UrlCheck& check, std::stop_token stop) const {
  const auto slot = limit_.acquire(stop);
  FetchOptions fetch;
  fetch.headers = {{"User-Agent", user_agent()}};
  fetch.timeout_seconds = options_.timeout_seconds;
  return get_public(check, address_test_, fetch, stop);
}

Json WebResearch::fetch_page(const std::string& asked, const UrlCheck& check, long long max_chars, PageText which,
                             std::stop_token stop) const {
  try {
    // The slot covers the transfer only; reading the page is this thread's
    // own work and has its own bounds.
    const http::Response response = download(check, stop);
    http::raise_for_status(response);
    const std::string content_type = lower_ascii(response.header("Content-Type").value_or(""));
    if (!is_text_content(content_type)) return failed_row(asked, NOT_TEXT_MESSAGE);

    const bool is_html = content_type.find("html") != std::string::npos;
    std::string body = decode_body(response.body, content_type, is_html);
    std::string title = response.url;
    std::string text = std::move(body);
    Json published = nullptr;
    if (is_html) {
      const auto parsing = parse_limit_.acquire(stop);
      HtmlDocument document = read_html(text, stop);
      if (document.title) title = *document.title;
      text = which == PageText::Main && document.main_text ? std::move(*document.main_text) : std::move(document.text);
      if (document.published) published = *document.published;
    }
    Json row = Json::object();
    row["url"] = response.url;
    row["title"] = title;
    row["published"] = published;
    row["text"] = text::cut(text, static_cast<std::size_t>(max_chars));
    row["ok"] = true;
    return row;
  } catch (const CancelledError&) {
    return failed_row(asked, "cancelled");
  } catch (const std::exception& error) {
    return failed_row(asked, error.what());
  }
}

}  // namespace zorvik::research
