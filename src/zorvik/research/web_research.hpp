// WebResearch: the program's only way onto the public web. Searches through
// the Brave Search API when BRAVE_SEARCH_API_KEY is set (read at each
// search) and through the metasearch fallback otherwise; fetches public pages
// and turns them into text; refuses every address that is not public (see
// public_address.hpp). The five web tools are thin handlers over it.
//
// One object per tool registry. Every provider request and page transfer of
// it shares one limit of concurrent requests (4 by default); turning a page
// into text happens after its transfer, outside that limit, under a limit of
// its own (MAX_CONCURRENT_PARSES). All members may be called from any number
// of threads at once; they block until done, and a stop token ends a wait
// for a limit, any transfer in flight and the reading of a page.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/platform/net.hpp"
#include "zorvik/research/public_address.hpp"
#include "zorvik/tools/builtin_tools.hpp"

namespace zorvik {
struct Settings;
}
namespace zorvik::http {
struct Response;
}

namespace zorvik::research {

// A refusal of this part, carrying the user's sentence.
class ResearchError : public Error {
 public:
  explicit ResearchError(std::string_view message) : Error(std::string(message), ErrorKind::InvalidArgument) {}
  std::string_view type_name() const override { return "ResearchError"; }
};

inline constexpr std::string_view EMPTY_QUERY_MESSAGE = "استعلام البحث فارغ";
inline constexpr std::string_view OFFICIAL_DOMAIN_MESSAGE = "بحث الوثائق الرسمية يحتاج نطاقاً رسمياً واحداً على الأقل";
inline constexpr std::string_view NO_QUERIES_MESSAGE = "لا توجد استعلامات صالحة";
inline constexpr std::string_view NOT_TEXT_MESSAGE = "المحتوى غير نصي";
inline constexpr std::string_view FETCH_FAILED_MESSAGE = "تعذر الجلب";
inline constexpr std::string_view UNTITLED = "بدون عنوان";

inline constexpr std::string_view BRAVE_PROVIDER_ID = "brave";
inline constexpr std::string_view BRAVE_DEFAULT_URL = "https://api.search.brave.com";
inline constexpr std::string_view BRAVE_SEARCH_PATH = "/res/v1/web/search";
inline constexpr std::string_view BRAVE_KEY_VARIABLE = "BRAVE_SEARCH_API_KEY";
inline constexpr std::string_view BRAVE_URL_VARIABLE = "ZORVIK_BRAVE_SEARCH_URL";
inline constexpr std::string_view METASEARCH_URL_VARIABLE = "ZORVIK_METASEARCH_URL";

inline constexpr int MAX_QUERIES = 6;
inline constexpr int MAX_PAGES = 8;
// Pages turned into text at once: each parse may hold up to MAX_PARSE_BYTES.
inline constexpr int MAX_CONCURRENT_PARSES = 2;
// Most distinct addresses fetch_many looks up (each a name resolution) while
// it gathers its pages; the list comes from the model and may be long.
inline constexpr int MAX_PAGE_CANDIDATES = 4 * MAX_PAGES;

// A counting semaphore whose wait a stop token interrupts.
class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(int slots);

  class Slot {
   public:
    explicit Slot(ConcurrencyLimit& limit) : limit_(&limit) {}
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (limit_ != nullptr) limit_->release();
    }

   private:
    ConcurrencyLimit* limit_;
  };

  // Waits for a free slot; throws CancelledError when the token fires first.
  Slot acquire(std::stop_token stop);
  int in_use() const;
  // The most slots ever in use at once (for tests and benchmarks).
  int peak() const;

 private:
  void release();

  const int slots_;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  int in_use_ = 0;
  int peak_ = 0;
};

struct SearchOptions {
  // "day", "week", "month", "year" or "d", "w", "m", "y"; others are ignored.
  std::optional<std::string> recency;
  std::vector<std::string> domains;
  int max_results = 6;
  bool official_only = false;
};

struct WebResearchOptions {
  double timeout_seconds = 20.0;
  int max_concurrency = 4;
  // Where names are looked up; the system's resolver when empty.
  std::unique_ptr<const net::Resolver> resolver;
  // Tests only: addresses that the public-address test lets through (a fake
  // server's loopback address). Never filled from settings or environment.
  std::vector<net::IpAddress> treated_as_public;
  // Search endpoints; when empty, ZORVIK_BRAVE_SEARCH_URL and
  // ZORVIK_METASEARCH_URL (read at each search), else the public ones.
  std::string brave_url;
  std::string metasearch_url;
};

// Which text of an HTML page a page row carries: the whole visible text, or
// its main content (<main>, role="main", else <article>) when it has one.
enum class PageText { Whole, Main };

class WebResearch {
 public:
  explicit WebResearch(WebResearchOptions options = {});
  WebResearch(const WebResearch&) = delete;
  WebResearch& operator=(const WebResearch&) = delete;

  // Result rows {title, url, snippet, published, domain, provider,
  // retrieved_at}, at most max_results (clamped to 1..10) public hits.
  // Throws ResearchError for an empty query or an official-only search
  // without a usable domain; provider failures (HTTP status, transport, a
  // body that is not JSON) propagate as their own errors.
  std::vector<Json> search(std::string_view query, const SearchOptions& options, std::stop_token stop = {}) const;

  // One group {query, results[, error]} per distinct non-empty query (at
  // most 6), all searched at once; a failed search only marks its group.
  // Throws ResearchError when no usable query is left.
  std::vector<Json> search_many(const std::vector<std::string>& queries, const SearchOptions& options,
                                std::stop_token stop = {}) const;

  // One page row per distinct public address (at most 8 among the first
  // MAX_PAGE_CANDIDATES distinct addresses), in order; addresses that are not
  // public get no row. Never throws for a page's failure (that is the row's
  // error), only CancelledError.
  std::vector<Json> fetch_many(const std::vector<std::string>& urls, long long max_chars_each = 6000,
                               std::stop_token stop = {}) const;

  // As fetch_many, with a choice of the page text; `asked` receives the
  // address each row was asked for (a successful row's `url` is the final
  // address after redirects).
  std::vector<Json> fetch_pages(const std::vector<std::string>& urls, long long max_chars_each, PageText which,
                                std::vector<std::string>& asked, std::stop_token stop = {}) const;

  // The first layer of the public-address test with this object's resolver.
  UrlCheck check_url(std::string_view url) const { return address_test_.check(url); }
  bool is_public_url(std::string_view url) const;

  // The handlers of web_search, official_docs_search, parallel_web_research,
  // web_fetch and fetch_web_pages. They borrow this object and the settings.
  ToolHandlers tool_handlers(const Settings& settings) const;

  const ConcurrencyLimit& limit() const { return limit_; }

 private:
  struct ProviderHits {
    std::string_view provider;
    std::vector<Json> hits;
  };
  ProviderHits ask_provider(const std::string& query, const SearchOptions& options, int count,
                                 std::stop_token stop) const;
  std::vector<Json> ask_brave(const std::string& key, const std::string& query, const SearchOptions& options,
                              int count, std::stop_token stop) const;
  // The page's response, transferred inside the concurrency limit.
  http::Response download(const UrlCheck& check, std::stop_token stop) const;
  Json fetch_page(const std::string& asked, const UrlCheck& check, long long max_chars, PageText which,
                  std::stop_token stop) const;

  const std::unique_ptr<const net::Resolver> resolver_;
  const WebResearchOptions options_;
  const PublicAddressTest address_test_;
  mutable ConcurrencyLimit limit_;
  mutable ConcurrencyLimit parse_limit_{MAX_CONCURRENT_PARSES};
};

// True when any character lies in U+0600..U+06FF.
bool has_arabic(std::string_view text);
// The domain as a bare lower-case host name (see the tests for examples);
// may be empty.
std::string clean_domain(std::string_view domain);
// "Zorvik/VERSION (+local research agent)".
std::string user_agent();

}  // namespace zorvik::research
