#include "zorvik/research/deep_research.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/url.hpp"
#include "zorvik/research/web_research.hpp"

namespace zorvik::research {
namespace {

constexpr std::array<std::string_view, 4> ENGLISH_SUFFIXES = {"", "official documentation", "latest release notes",
                                                              "technical reference"};
constexpr std::array<std::string_view, 4> ARABIC_SUFFIXES = {"", "الوثائق الرسمية", "أحدث إصدار", "مرجع تقني"};
// The leading sentence's separators, tried in this order.
constexpr std::array<std::string_view, 3> SEPARATORS = {". ", "؟ ", "! "};
// Where a sentence ends when looking for one about the question.
constexpr std::array<std::string_view, 4> SENTENCE_ENDS = {". ", "؟ ", "! ", "? "};
// Question words too common to say what a sentence is about.
constexpr std::array<std::string_view, 40> STOP_WORDS = {
    "the",  "and",  "for",   "with", "what", "which", "how",  "does", "are",  "was",  "were", "from", "that", "this",
    "into", "about", "when", "where", "who", "why",   "can",  "its",  "has",  "have", "not",  "you",  "your", "there",
    "ماذا", "كيف",  "التي",  "الذي", "لماذا", "متى",  "أين",  "هذا",  "هذه",  "ذلك"};
constexpr std::array<char32_t, 12> BIDI_CONTROLS = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                                    0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

bool is_bidi_control(char32_t c) { return std::find(BIDI_CONTROLS.begin(), BIDI_CONTROLS.end(), c) != BIDI_CONTROLS.end(); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Standard form encoding: unreserved bytes as they are, blanks as "+".
std::string form_encode(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t blank = std::min(text.find(' ', start), text.size());
    out += url::percent_encode(text.substr(start, blank - start));
    if (blank == text.size()) break;
    out += '+';
    start = blank + 1;
  }
  return out;
}

bool is_dropped_parameter(const std::string& name) {
  const std::string lowered = lower_ascii(name);
  if (lowered.starts_with("utm_")) return true;
  return std::find(std::begin(CLICK_TRACKING_PARAMETERS), std::end(CLICK_TRACKING_PARAMETERS), lowered) !=
         std::end(CLICK_TRACKING_PARAMETERS);
}

std::string canonical_query(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view field = query.substr(start, end - start);
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      const std::string name = url::form_decode(field.substr(0, equals));
      const std::string value = url::form_decode(field.substr(equals + 1));
      if (!value.empty() && !is_dropped_parameter(name)) {
        if (!out.empty()) out += '&';
        out += form_encode(name) + "=" + form_encode(value);
      }
    }
    start = end + 1;
  }
  return out;
}

std::string without_default_port(std::string netloc, std::string_view scheme) {
  const std::string_view port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  if (!port.empty() && netloc.ends_with(port)) netloc.resize(netloc.size() - port.size());
  if (netloc.ends_with(":")) netloc.pop_back();
  return netloc;
}

// The words of a text, case-folded: runs of letters, marks and digits.
std::vector<std::string> folded_words(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(text::fold_case(text::encode(word)));
    word.clear();
  };
  for (const char32_t c : text::decode(text)) {
    const std::string_view category = text::general_category(c);
    if (!category.empty() && (category[0] == 'L' || category[0] == 'M' || category[0] == 'N')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::vector<std::string> question_terms(std::string_view question) {
  std::vector<std::string> terms;
  for (std::string& word : folded_words(question)) {
    if (text::length(word) < 3) continue;
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end()) continue;
    if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(std::move(word));
  }
  return terms;
}

bool mentions(std::string_view sentence, const std::vector<std::string>& terms) {
  for (const std::string& word : folded_words(sentence)) {
    for (const std::string& term : terms) {
      if (word == term || (text::length(term) >= 4 && word.find(term) != std::string::npos)) return true;
    }
  }
  return false;
}

// The number of whole days from `from` to `to`.
long long days_between(time::SystemTime from, time::SystemTime to) {
  return std::chrono::floor<std::chrono::days>(to).time_since_epoch().count() -
         std::chrono::floor<std::chrono::days>(from).time_since_epoch().count();
}

std::optional<long long> recency_days(std::string_view recency) {
  if (recency == "day" || recency == "d") return 1;
  if (recency == "week" || recency == "w") return 7;
  if (recency == "month" || recency == "m") return 31;
  if (recency == "year" || recency == "y") return 366;
  return std::nullopt;
}

// The age in days of "YYYY-MM-DD..." or of "N units ago".
std::optional<long long> age_in_days(std::string_view published, time::SystemTime now) {
  const std::string text = lower_ascii(text::trim(published));
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    try {
      const int year = std::stoi(text.substr(0, 4));
      const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
      const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
      const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
      if (!date.ok()) return std::nullopt;
      return days_between(std::chrono::sys_days(date), now);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (text == "today" || text == "just now") return 0;
  if (text == "yesterday") return 1;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 6 || !text.ends_with(" ago")) return std::nullopt;
  const long long count = std::stoll(text.substr(0, digits));
  const std::string unit = text::trim(text.substr(digits, text.size() - digits - 4));
  static const std::map<std::string, double, std::less<>> UNIT_DAYS = {
      {"second", 0.0}, {"minute", 0.0}, {"hour", 1.0 / 24}, {"day", 1.0}, {"week", 7.0}, {"month", 30.0}, {"year", 365.0}};
  const std::string singular = unit.ends_with("s") ? unit.substr(0, unit.size() - 1) : unit;
  const auto found = UNIT_DAYS.find(singular);
  if (found == UNIT_DAYS.end()) return std::nullopt;
  return static_cast<long long>(std::floor(static_cast<double>(count) * found->second));
}

double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// ----- the pipeline's steps -----

struct Candidate {
  Json row;           // the search row, `url` canonical
  std::string found;  // the address as the search gave it
  std::string key;
  std::string site;   // the host without "www."
  bool official = false;
  double score = 0;
};

std::string without_www(const std::string& host) { return host.starts_with("www.") ? host.substr(4) : host; }

bool on_any(const std::string& host, const std::set<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  });
}

std::set<std::string> cleaned_domains(const std::vector<std::string>& domains, std::size_t limit) {
  std::set<std::string> cleaned;
  for (const auto& domain : domains) {
    if (cleaned.size() == limit) break;
    std::string site = site_domain(domain);
    if (!site.empty()) cleaned.insert(std::move(site));
  }
  return cleaned;
}

// One candidate per page identity; a later hit replaces a kept one only with
// a strictly longer snippet, and the page keeps its first position.
std::vector<Candidate> merged(const std::vector<Json>& groups, const std::set<std::string>& excluded) {
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::size_t> position;
  for (const Json& group : groups) {
    for (const Json& hit : group.value("results", Json::array())) {
      const std::string found = json::string_or(hit, "url");
      const std::string host = json::string_or(hit, "domain");
      if (found.empty() || on_any(host, excluded)) continue;
      Candidate candidate{hit, found, source_key(found), without_www(host)};
      candidate.row["url"] = canonical_url(found);
      const auto [at, inserted] = position.emplace(candidate.key, candidates.size());
      if (inserted) {
        candidates.push_back(std::move(candidate));
      } else if (text::length(json::string_or(hit, "snippet")) >
                 text::length(json::string_or(candidates[at->second].row, "snippet"))) {
        candidates[at->second] = std::move(candidate);
      }
    }
  }
  return candidates;
}

// The best candidates, at most `count`, and at most MAX_SOURCES_PER_DOMAIN
// from one site unless it is official.
std::vector<Candidate> selected(std::vector<Candidate> ranked, long long count) {
  std::vector<Candidate> chosen;
  std::map<std::string, int> per_site;
  for (Candidate& candidate : ranked) {
    if (static_cast<long long>(chosen.size()) == count) break;
    if (!candidate.official && per_site[candidate.site] >= MAX_SOURCES_PER_DOMAIN) continue;
    ++per_site[candidate.site];
    chosen.push_back(std::move(candidate));
  }
  return chosen;
}

struct Source {
  Candidate candidate;
  std::optional<std::string> page_text;  // the fetched page's text
  std::vector<std::string> also_at;
};

std::vector<Source> fetched_sources(const PageFetcher& fetch, std::vector<Candidate> chosen, int& pages_ok) {
  std::vector<std::string> addresses;
  for (const Candidate& candidate : chosen) addresses.push_back(candidate.found);
  std::vector<std::string> asked;
  const std::vector<Json> rows = fetch(addresses, asked);
  std::unordered_map<std::string, const Json*> by_address;
  for (std::size_t i = 0; i < rows.size(); ++i) by_address.emplace(asked[i], &rows[i]);

  pages_ok = 0;
  std::vector<Source> sources;
  std::unordered_map<std::string, std::size_t> by_text;
  for (Candidate& candidate : chosen) {
    Source source{std::move(candidate), std::nullopt, {}};
    const auto found = by_address.find(source.candidate.found);
    if (found != by_address.end() && json::boolean_or(*found->second, "ok")) {
      const std::string final_url = json::string_or(*found->second, "url");
      if (same_page(source.candidate.found, final_url)) source.page_text = json::string_or(*found->second, "text");
    }
    if (source.page_text) {
      ++pages_ok;
      const std::string text = comparable_text(*source.page_text);
      if (!text.empty()) {
        const auto [at, inserted] = by_text.emplace(text, sources.size());
        if (!inserted) {
          sources[at->second].also_at.push_back(json::string_or(source.candidate.row, "url"));
          continue;
        }
      }
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

struct Claim {
  std::string text;
  std::string_view origin;  // "page" or "snippet"
  bool verified = false;    // found in fetched page text
};

std::optional<Claim> claim_of(const Source& source, const std::string& question) {
  if (source.page_text) {
    std::string sentence = strip_bidi_controls(relevant_sentence(*source.page_text, question));
    if (!sentence.empty()) return Claim{std::move(sentence), "page", true};
  }
  std::string sentence =
      strip_bidi_controls(relevant_sentence(json::string_or(source.candidate.row, "snippet"), question));
  if (sentence.empty()) return std::nullopt;
  if (!source.page_text) return Claim{std::move(sentence), "snippet", false};
  // The page was read: its snippet stands only where the page says it too.
  if (comparable_text(*source.page_text).find(comparable_text(sentence)) == std::string::npos) return std::nullopt;
  return Claim{std::move(sentence), "snippet", true};
}

Json source_record(const Source& source, int rank) {
  Json record = source.candidate.row;
  record["id"] = "S" + std::to_string(rank);
  record["official"] = source.candidate.official;
  record["confidence"] = rounded(source.candidate.score, 100);
  record["fetched"] = source.page_text.has_value();
  if (!source.also_at.empty()) record["also_at"] = source.also_at;
  return record;
}

std::string markdown_line(const Json& item) {
  return "- " + markdown_escape(item["claim"].get<std::string>()) + " [[" + item["citation"].get<std::string>() +
         "]](<" + link_target(item["url"].get<std::string>()) + ">)";
}

void report_progress(const ResearchRequest& request, std::string_view stage, int done, int total) {
  if (request.on_progress) request.on_progress(ResearchProgress{stage, done, total});
}

}  // namespace

// ----- helpers -----

std::vector<std::string> formulate_queries(std::string_view question, bool official_scoped) {
  const auto& suffixes = has_arabic(question) ? ARABIC_SUFFIXES : ENGLISH_SUFFIXES;
  const std::size_t count = official_scoped ? 3 : 4;
  std::vector<std::string> queries;
  for (std::size_t i = 0; i < count; ++i) {
    queries.push_back(text::trim(std::string(question) + " " + std::string(suffixes[i])));
  }
  return queries;
}

std::string canonical_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t netloc_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string netloc = without_default_port(lower_ascii(rest.substr(0, netloc_end)), scheme);
  rest = rest.substr(netloc_end);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  std::string path(rest.substr(0, question));
  const std::string_view query = question == std::string_view::npos ? "" : rest.substr(question + 1);
  const std::size_t last_segment = path.rfind('/');
  if (const std::size_t params = path.find(';', last_segment == std::string::npos ? 0 : last_segment);
      params != std::string::npos) {
    path.resize(params);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  const std::string rebuilt = canonical_query(query);
  return scheme + "://" + netloc + path + (rebuilt.empty() ? "" : "?" + rebuilt);
}

std::string source_key(std::string_view url) {
  std::string canonical = canonical_url(url);
  const std::size_t scheme_end = canonical.find("://");
  if (scheme_end != std::string::npos) canonical.erase(0, scheme_end + 3);
  if (canonical.starts_with("www.")) canonical.erase(0, 4);
  return canonical;
}

bool same_page(std::string_view asked, std::string_view final_url) {
  const std::string from = canonical_url(asked);
  const std::string to = canonical_url(final_url);
  return from == to || (from.starts_with("http://") && to == "https://" + from.substr(7));
}

bool published_within(std::string_view published, std::string_view recency, time::SystemTime now) {
  const auto window = recency_days(recency);
  if (!window) return false;
  const auto age = age_in_days(published, now);
  return age && *age >= -1 && *age <= *window;
}

double source_score(const Json& row, const std::set<std::string>& official, const std::optional<std::string>& recency,
                    time::SystemTime now) {
  double score = 1.0;
  if (on_any(json::string_or(row, "domain"), official)) score += 4.0;
  const auto published = row.find("published");
  if (recency && published != row.end() && published->is_string() &&
      published_within(published->get_ref<const std::string&>(), *recency, now)) {
    score += 1.0;
  }
  if (text::length(json::string_or(row, "snippet")) >= 80) score += 0.5;
  if (json::string_or(row, "url").starts_with("https://")) score += 0.25;
  return score;
}

std::string evidence_sentence(std::string_view text) {
  std::string collapsed = text::collapse_whitespace(text);
  for (const std::string_view separator : SEPARATORS) {
    const std::size_t at = collapsed.find(separator);
    if (at == std::string::npos) continue;
    collapsed.resize(at + separator.size() - 1);
    break;
  }
  return text::cut(collapsed, MAX_CLAIM_CHARS);
}

std::string relevant_sentence(std::string_view text, std::string_view question) {
  const std::vector<std::string> terms = question_terms(question);
  if (!terms.empty()) {
    const std::string collapsed = text::collapse_whitespace(text);
    std::size_t start = 0;
    for (int sentence = 0; sentence < EARLY_SENTENCES && start < collapsed.size(); ++sentence) {
      std::size_t end = collapsed.size();
      std::size_t next = collapsed.size();
      for (const std::string_view mark : SENTENCE_ENDS) {
        const std::size_t at = collapsed.find(mark, start);
        if (at != std::string::npos && at + mark.size() - 1 < end) {
          end = at + mark.size() - 1;
          next = at + mark.size();
        }
      }
      const std::string_view candidate = std::string_view(collapsed).substr(start, end - start);
      if (mentions(candidate, terms)) return text::cut(candidate, MAX_CLAIM_CHARS);
      start = next;
    }
  }
  return evidence_sentence(text);
}

std::string strip_bidi_controls(std::string_view text) {
  std::u32string out;
  for (const char32_t c : text::decode(text)) {
    if (!is_bidi_control(c)) out += c;
  }
  return text::encode(out);
}

std::string markdown_escape(std::string_view text) {
  static constexpr std::string_view INLINE = "\\`*_[]()<>!&~|#";
  const std::string line = single_line(text);
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A line-leading list or quote marker would start a block of its own.
    const bool leading_marker = i == 0 && (c == '-' || c == '+' || c == '=' || c == '>');
    if (INLINE.find(c) != std::string_view::npos || leading_marker) out += '\\';
    // "1." at the start would begin an ordered list.
    if (i > 0 && (c == '.' || c == ')') && std::all_of(line.begin(), line.begin() + static_cast<long>(i),
                                                        [](char d) { return d >= '0' && d <= '9'; })) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string link_target(std::string_view url) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  const auto encode_bytes = [&](std::string_view bytes) {
    for (const char byte : bytes) {
      const auto value = static_cast<unsigned char>(byte);
      out += '%';
      out += HEX[value >> 4];
      out += HEX[value & 15];
    }
  };
  for (const char32_t c : text::decode(url)) {
    std::string bytes;
    text::append_code_point(bytes, c);
    if (c <= 0x20 || c == 0x7F || c == U'<' || c == U'>' || c == U'\\' || is_bidi_control(c) || text::is_space(c) ||
        text::general_category(c) == "Cc") {
      encode_bytes(bytes);
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string single_line(std::string_view text) {
  std::u32string out;
  for (const char32_t c : text::decode(text)) {
    if (is_bidi_control(c)) continue;
    out += text::general_category(c) == "Cc" ? U' ' : c;
  }
  return text::collapse_whitespace(text::encode(out));
}

std::string comparable_text(std::string_view text) { return text::fold_case(single_line(text)); }

std::string site_domain(std::string_view domain) {
  std::string site = clean_domain(domain);
  while (site.starts_with("*.") || site.starts_with(".")) site.erase(0, site.starts_with("*.") ? 2 : 1);
  if (site.empty() || site.find('.') == std::string::npos) return "";
  if (site.find_first_of(" \t/:@*?#%\\") != std::string::npos) return "";
  if (site == "localhost.localdomain" || site.ends_with(".localhost") || site.ends_with(".local")) return "";
  return site;
}

// ----- the pipeline -----

namespace {
std::string research_question(const ResearchRequest& request) {
  return text::cut(single_line(request.question), MAX_QUESTION_CHARS);
}
}  // namespace

Json deep_research(const WebResearch& web, const ResearchRequest& request, std::stop_token stop) {
  const std::string question = research_question(request);
  if (question.empty()) throw ResearchError(EMPTY_QUESTION_MESSAGE);
  const std::set<std::string> official = cleaned_domains(request.official_domains, MAX_OFFICIAL_DOMAINS);
  const std::vector<std::string> queries =
      formulate_queries(text::cut(question, MAX_QUERY_QUESTION_CHARS), !official.empty());
  SearchOptions options;
  options.recency = request.recency;
  options.domains.assign(official.begin(), official.end());
  options.max_results = RESULTS_PER_QUERY;
  const std::vector<Json> groups = web.search_many(queries, options, stop);
  const PageFetcher fetch = [&](const std::vector<std::string>& urls, std::vector<std::string>& asked) {
    return web.fetch_pages(urls, PAGE_CHARS, PageText::Main, asked, stop);
  };
  return research_report(request, queries, groups, fetch, stop);
}

Json research_report(const ResearchRequest& request, const std::vector<std::string>& queries,
                     const std::vector<Json>& groups, const PageFetcher& fetch, std::stop_token stop) {
  const std::string question = research_question(request);
  if (question.empty()) throw ResearchError(EMPTY_QUESTION_MESSAGE);
  const std::set<std::string> official = cleaned_domains(request.official_domains, MAX_OFFICIAL_DOMAINS);
  const std::set<std::string> excluded = cleaned_domains(request.excluded_domains, request.excluded_domains.size());
  Json failed = Json::array();
  for (const Json& group : groups) {
    if (group.contains("error")) failed.push_back(Json{{"query", group["query"]}, {"error", group["error"]}});
  }
  if (!groups.empty() && failed.size() == groups.size()) {
    throw ResearchError(failed.front()["error"].get<std::string>());
  }
  report_progress(request, "searched", static_cast<int>(groups.size() - failed.size()), static_cast<int>(groups.size()));

  // Merge, rank, select.
  const auto now = std::chrono::system_clock::now();
  std::vector<Candidate> candidates = merged(groups, excluded);
  for (Candidate& candidate : candidates) {
    candidate.official = on_any(json::string_or(candidate.row, "domain"), official);
    candidate.score = source_score(candidate.row, official, request.recency, now);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> chosen =
      selected(std::move(candidates), std::clamp(request.max_sources, MIN_SOURCES, MAX_SOURCES));

  // Fetch.
  const int asked_pages = static_cast<int>(std::min<std::size_t>(chosen.size(), MAX_PAGES));
  int pages_ok = 0;
  const std::vector<Source> sources = fetched_sources(fetch, std::move(chosen), pages_ok);
  if (stop.stop_requested()) throw CancelledError();
  report_progress(request, "fetched", pages_ok, asked_pages);

  // Extract.
  Json records = Json::array();
  Json evidence = Json::array();
  int verified = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (stop.stop_requested()) throw CancelledError();
    Json record = source_record(sources[i], static_cast<int>(i) + 1);
    if (const auto claim = claim_of(sources[i], question)) {
      evidence.push_back(
          Json{{"claim", claim->text}, {"citation", record["id"]}, {"url", record["url"]}, {"origin", claim->origin}});
      if (claim->verified) ++verified;
    }
    records.push_back(std::move(record));
  }
  report_progress(request, "extracted", static_cast<int>(evidence.size()), static_cast<int>(sources.size()));

  std::string markdown;
  for (const Json& item : evidence) {
    if (!markdown.empty()) markdown += '\n';
    markdown += markdown_line(item);
  }
  const double claims = static_cast<double>(evidence.size());
  Json report = Json::object();
  report["question"] = question;
  report["queries"] = queries;
  if (!failed.empty()) report["failed_queries"] = std::move(failed);
  report["sources"] = std::move(records);
  report["evidence"] = std::move(evidence);
  report["citation_coverage"] = claims > 0 ? 1.0 : 0.0;
  report["verified_coverage"] = claims > 0 ? rounded(verified / claims, 1000) : 0.0;
  report["report_markdown"] = markdown;
  return report;
}

}  // namespace zorvik::research
