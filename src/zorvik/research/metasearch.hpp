// The metasearch fallback: web search without an API key, through the
// public HTML results page of a metasearch engine. Used when no Brave Search
// key is set. Thread-safe.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik::net {
class Resolver;
}

namespace zorvik::research {

// The `provider` written in the rows of this fallback, and the name shown
// to people (the health report names the search provider in use).
inline constexpr std::string_view METASEARCH_PROVIDER_ID = "duckduckgo";
inline constexpr std::string_view METASEARCH_DISPLAY_NAME = "DuckDuckGo";

// The results page asked by default; ZORVIK_METASEARCH_URL replaces it.
inline constexpr std::string_view METASEARCH_DEFAULT_URL = "https://html.duckduckgo.com/html/";
// Whole-request limit of one metasearch.
inline constexpr double METASEARCH_TIMEOUT_SECONDS = 12.0;

struct MetasearchQuery {
  std::string text;
  // "d", "w", "m" or "y"; nothing for no time limit.
  std::optional<std::string> time_limit;
  int max_results = 6;
};

// The results page URL for the query: region "wt-wt" (worldwide), moderate
// safe search, the time limit when given.
std::string metasearch_url(std::string_view base, const MetasearchQuery& query);

// The hits of a results page, in page order, each {"href", "title", "body"}
// with the engine's redirect wrapper taken off `href`; advertisements are
// left out; none when the page outgrows the parser's limits. Throws
// CancelledError when `stop` fires.
std::vector<Json> parse_metasearch_page(std::string_view html, std::stop_token stop = {});

// Asks the engine and returns at most `max_results` hits. Throws
// http::TransportError, http::HttpStatusError and net::ResolveError.
std::vector<Json> metasearch(std::string_view base, const MetasearchQuery& query, const net::Resolver& resolver,
                             const std::string& user_agent, std::stop_token stop);

}  // namespace zorvik::research
