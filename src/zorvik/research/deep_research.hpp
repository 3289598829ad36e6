// Deep research: one question turned into a small cited evidence report with
// no model in the loop. The question is widened into a few fixed queries,
// searched at once; the hits are merged by address, ranked by a fixed score
// and the best of them fetched; each source gives one sentence, taken from
// its page (or from its search snippet when the page was not fetched), as a
// claim with a numbered citation. No claim is written by anyone: every claim
// is text of the source it cites, and the report says which claims were
// found in fetched page text.
//
// Everything runs on WebResearch (its limit of concurrent requests, its
// public-address test, its time-outs). Pure functions besides
// deep_research; all thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik::research {

class WebResearch;

inline constexpr std::string_view EMPTY_QUESTION_MESSAGE = "سؤال البحث فارغ";

inline constexpr long long DEFAULT_MAX_SOURCES = 8;
inline constexpr long long MIN_SOURCES = 2;
inline constexpr long long MAX_SOURCES = 12;
inline constexpr int RESULTS_PER_QUERY = 5;
inline constexpr long long PAGE_CHARS = 6000;
inline constexpr std::size_t MAX_CLAIM_CHARS = 500;
// The question's share of each query: a pasted document must not become a
// query of its size.
inline constexpr std::size_t MAX_QUERY_QUESTION_CHARS = 400;
// What the report keeps of the question.
inline constexpr std::size_t MAX_QUESTION_CHARS = 2000;
// Official domains used (each one a "site:" term of every query).
inline constexpr std::size_t MAX_OFFICIAL_DOMAINS = 10;
// Sources one domain may give, unless it is official.
inline constexpr int MAX_SOURCES_PER_DOMAIN = 2;
// How far into a page the claim looks for a sentence about the question.
inline constexpr int EARLY_SENTENCES = 12;

// Query parameters that only say where a click came from.
inline constexpr std::string_view CLICK_TRACKING_PARAMETERS[] = {
    "fbclid", "gclid", "dclid", "gbraid", "wbraid", "msclkid", "mc_cid", "mc_eid", "yclid", "igshid", "_hsenc", "_hsmi"};

// One finished stage: "searched" (queries), "fetched" (pages) or
// "extracted" (claims); `done` of `total` succeeded.
struct ResearchProgress {
  std::string_view stage;
  int done = 0;
  int total = 0;
};

struct ResearchRequest {
  std::string question;
  std::vector<std::string> official_domains;
  // As for WebResearch::search.
  std::optional<std::string> recency;
  long long max_sources = DEFAULT_MAX_SOURCES;
  // Hosts never used as sources (subdomains included).
  std::vector<std::string> excluded_domains;
  std::function<void(const ResearchProgress&)> on_progress;
};

// The report record {question, queries, [failed_queries], sources, evidence,
// citation_coverage, verified_coverage, report_markdown}. Throws
// ResearchError for an empty question and, with the first failure's text,
// when every search failed; CancelledError when `stop` fires (never a
// partial report).
Json deep_research(const WebResearch& web, const ResearchRequest& request, std::stop_token stop = {});

// Fetches pages: given the addresses, returns the page rows and fills the
// address each row was asked for (as WebResearch::fetch_pages).
using PageFetcher = std::function<std::vector<Json>(const std::vector<std::string>& urls, std::vector<std::string>& asked)>;

// What deep_research does after its searches, given their query groups:
// merging, ranking, selecting, fetching through `fetch`, extracting and
// writing the report. Throws as deep_research does.
Json research_report(const ResearchRequest& request, const std::vector<std::string>& queries,
                     const std::vector<Json>& groups, const PageFetcher& fetch, std::stop_token stop = {});

// The question and its fixed variants (English or Arabic suffixes; three
// when scoped to official domains, else four).
std::vector<std::string> formulate_queries(std::string_view question, bool official_scoped = false);

// Lower-case scheme and host, no trailing slashes (an empty path is "/"),
// the query rebuilt without empty values, "utm_" and click-tracking
// parameters, no default port, no path parameters or fragment.
std::string canonical_url(std::string_view url);
// The identity of a page for merging hits: its canonical address without
// the scheme and a leading "www.".
std::string source_key(std::string_view url);
// Whether a page asked at `asked` and answered at `final_url` is that page:
// the same canonical address, or its https form.
bool same_page(std::string_view asked, std::string_view final_url);

// 1.0, +4.0 on an official domain, +1.0 for a publication date inside the
// asked recency (none without a recency), +0.5 for a snippet of 80
// characters or more, +0.25 for https.
double source_score(const Json& row, const std::set<std::string>& official, const std::optional<std::string>& recency,
                    time::SystemTime now);
// Whether a publication date ("2026-03-01", an ISO time, "3 days ago")
// lies inside the recency ("day", "week", "month", "year" or d/w/m/y).
bool published_within(std::string_view published, std::string_view recency, time::SystemTime now);

// The leading sentence: white space collapsed, cut after the first
// occurrence of the first separator of ". ", "؟ ", "! " found, at most
// MAX_CLAIM_CHARS characters; empty for an empty text.
std::string evidence_sentence(std::string_view text);
// The first of the early sentences that shares a folded term with the
// question, else the leading sentence.
std::string relevant_sentence(std::string_view text, std::string_view question);

// The text without bidirectional controls (marks, embeddings, overrides,
// isolates).
std::string strip_bidi_controls(std::string_view text);
// Text as Markdown shows it literally: punctuation that Markdown reads is
// escaped, line breaks become blanks.
std::string markdown_escape(std::string_view text);
// A Markdown link target written inside <...>, with every character that
// cannot stand there percent-encoded.
std::string link_target(std::string_view url);
// Text on one line: bidirectional controls dropped, control characters
// (line breaks, escapes) as blanks, white space collapsed.
std::string single_line(std::string_view text);
// Text as compared for containment: bidirectional controls dropped, white
// space collapsed, case folded.
std::string comparable_text(std::string_view text);
// A domain as given by a user or a model, cleaned; empty when it cannot name
// a public site ("localhost", a ".local" name, no dot).
std::string site_domain(std::string_view domain);

}  // namespace zorvik::research
