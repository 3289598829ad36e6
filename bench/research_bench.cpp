// Deep research costs:
//   - one report against the fake web server, which delays every search and
//     every page by 200 ms: four searches and eight page fetches under the
//     limit of four concurrent requests. The ideal is two rounds of pages
//     after one of searches, 600 ms; goal: at most 100 ms over it, with the
//     sum of the twelve requests' times (2,400 ms) beside it and the most
//     requests seen in flight at once (at most 4);
//   - the plain computation between and after the network steps (merging,
//     ranking and selecting 20 rows, extracting from 8 pages of 6,000
//     characters, checking snippets against pages, writing the report);
//     goal: at most 5 ms.
//
//   research_bench [--runs R]
//
// Prints one line per measurement (the best of R runs). A benchmark never
// fails: the goals are printed next to the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_web_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/research/deep_research.hpp"
#include "zorvik/research/web_research.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace research = zorvik::research;
using zorvik::Json;

constexpr int DELAY_MS = 200;
const char* const HOSTS[] = {"a.test", "b.test", "c.test", "d.test"};

double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// A page of about `chars` characters whose sentence about the question comes
// late among the early ones.
std::string page_text(int page, std::size_t chars) {
  std::string text;
  for (int i = 0; text.size() < chars; ++i) {
    text += i == 10 ? "Zorvik release " + std::to_string(page) + " adds offline search for every folder. "
                    : "Sentence number " + std::to_string(i) + " of page " + std::to_string(page) + " says little. ";
  }
  return text.substr(0, chars);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }

  // --- one report against the delayed fake ---
  zorvik::testing::FakeWebServer web;
  web.start(0, "127.0.0.2");
  const std::string port = std::to_string(web.port());
  // Two different pages for each of the four queries, two on each site.
  std::vector<Json> hits;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/page" + std::to_string(i);
    web.page(path, {200, "text/html", "<title>t</title><main><p>" + page_text(i, 2000) + "</p></main>", {},
                    std::chrono::milliseconds(DELAY_MS)});
    hits.push_back({{"url", "http://" + std::string(HOSTS[i % 4]) + ":" + port + path},
                    {"title", "Page " + std::to_string(i)},
                    {"description", "Zorvik release notes, page " + std::to_string(i) + "."}});
  }
  const std::vector<std::string> suffixes = {"official documentation", "latest release notes", "technical reference"};
  web.search_hits({hits[0], hits[1]});
  for (std::size_t q = 0; q < suffixes.size(); ++q) {
    web.search_answer(suffixes[q], zorvik::testing::SearchAnswer{{hits[2 * q + 2], hits[2 * q + 3]}});
  }
  web.search_delay(std::chrono::milliseconds(DELAY_MS));
  std::map<std::string, std::vector<std::string>> table;
  for (const char* host : HOSTS) table[host] = {"127.0.0.2"};
  research::WebResearchOptions options;
  options.resolver = std::make_unique<zorvik::testing::FixedResolver>(table);
  options.treated_as_public = {*zorvik::net::IpAddress::parse("127.0.0.2")};
  options.metasearch_url = web.url("/html/");
  const research::WebResearch client(std::move(options));
  research::ResearchRequest request;
  request.question = "What does zorvik add?";
  std::size_t sources = 0;
  std::size_t claims = 0;
  const double wall = best_seconds(runs, [&] {
    const Json report = research::deep_research(client, request);
    sources = report["sources"].size();
    claims = report["evidence"].size();
  });
  const std::size_t requests = web.requests().size() / static_cast<std::size_t>(runs);
  const double summed = static_cast<double>(requests) * DELAY_MS / 1000.0;
  std::printf("%-48s %8.3f s   ideal 0.600 s, goal <= 0.700 s (%zu sources, %zu claims)\n",
              "deep_research 4 searches + 8 pages at 200 ms", wall, sources, claims);
  std::printf("%-48s %8.3f s   (%zu requests of 200 ms one after another)\n", "  sum of the requests' times", summed,
              requests);
  std::printf("%-48s %8d     at most 4\n", "deep_research peak concurrent requests", client.limit().peak());

  // --- the plain computation ---
  std::vector<Json> groups;
  const std::vector<std::string> queries = research::formulate_queries(request.question);
  for (int q = 0; q < 4; ++q) {
    Json rows = Json::array();
    for (int r = 0; r < 5; ++r) {
      const int n = q * 5 + r;
      rows.push_back({{"title", "Result " + std::to_string(n)},
                      {"url", "https://site" + std::to_string(n % 6) + ".example/docs/" + std::to_string(n % 12) +
                                  "/?utm_source=x&ref=" + std::to_string(n)},
                      {"snippet", "Zorvik release " + std::to_string(n) + " adds offline search for every folder."},
                      {"published", n % 2 == 0 ? Json("2026-12-01") : Json(nullptr)},
                      {"domain", "site" + std::to_string(n % 6) + ".example"},
                      {"provider", "duckduckgo"},
                      {"retrieved_at", "2026-12-17T08:00:00+00:00"}});
    }
    groups.push_back({{"query", queries[static_cast<std::size_t>(q)]}, {"results", rows}});
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(page_text(i, 6000));
  const research::PageFetcher prepared = [&](const std::vector<std::string>& urls, std::vector<std::string>& asked) {
    std::vector<Json> rows;
    asked.clear();
    for (std::size_t i = 0; i < urls.size() && i < 8; ++i) {
      asked.push_back(urls[i]);
      rows.push_back({{"url", urls[i]}, {"title", "t"}, {"published", nullptr}, {"text", texts[i]}, {"ok", true}});
    }
    return rows;
  };
  research::ResearchRequest computed = request;
  computed.recency = "month";
  computed.max_sources = 12;
  const double compute = best_seconds(std::max(runs, 20), [&] {
    (void)research::research_report(computed, queries, groups, prepared);
  });
  std::printf("%-48s %8.3f ms  goal <= 5 ms\n", "merge, rank, extract 20 rows and 8 pages", compute * 1000.0);

  zorvik::bench::over_at_most("deep_research 4 searches + 8 pages at 200 ms", wall, "s", {"ideal", 0.6}, 0.1);
  zorvik::bench::shown("deep_research sum of the requests' times", summed, "s");
  zorvik::bench::at_most("deep_research peak concurrent requests", client.limit().peak(), "", 4);
  zorvik::bench::at_most("deep_research merge, rank, extract 20 rows + 8 pages", compute * 1000.0, "ms", 5);
  return 0;
}
