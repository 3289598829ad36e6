// Web research costs that matter for a tool call:
//   - HTML to text (bounded nesting, parsing, text walk) for an ordinary
//     200 KB and 2 MiB page, and for hostile pages within the body limit
//     (2 MiB of unclosed <b>, of nested <div>, of repeated deepest-allowed
//     nesting, of misnested formatting elements, of quotes inside unquoted
//     values, of self-closed <div/>, of 250 formatting elements rebuilt in
//     every paragraph); goal: each at most 2 s; beside the ordinary pages,
//     the HTML parser alone on the same page;
//   - the peak memory of reading each hostile page, in a child process of
//     its own; goal: at most 256 MB;
//   - how long a stop takes to end the reading of the rebuilt-formatting
//     page, asked 300 ms into it; goal: at most 100 ms;
//   - fetch_many of 8 pages that the fake web server delays by 200 ms each,
//     under the limit of 4 concurrent requests; expected about 0.4 s, and at
//     most 4 connections at once.
//
//   web_research_bench [--runs R]
//
// Prints one line per measurement (the best of R runs). A benchmark never
// fails: the goals are printed next to the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gumbo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "bench_report.hpp"
#include "fakes/fake_web_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/research/html_text.hpp"
#include "zorvik/research/public_fetch.hpp"
#include "zorvik/research/web_research.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace research = zorvik::research;

double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string repeated_to(std::size_t bytes, const std::string& unit) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

std::string ordinary_page(std::size_t bytes) {
  const std::string article =
      "<div class=\"post\"><h2><a href=\"/p\">A heading of the article</a></h2>"
      "<p>Some ordinary <b>text</b> with a <a href=\"https://example.org/x\">link</a> and <i>emphasis</i>, "
      "نص عربي قصير في الفقرة.</p><ul><li>one</li><li>two</li></ul></div>\n";
  return "<!DOCTYPE html><html><head><title>Page</title><script>var a = 1;</script></head><body>" +
         repeated_to(bytes - 200, article) + "</body></html>";
}

void report(const char* name, double seconds, const char* goal) {
  std::printf("%-44s %8.3f s   %s\n", name, seconds, goal);
}

// The peak resident memory, in MB, of a child process that reads the page
// once (nothing when the child fails).
std::optional<double> peak_megabytes_of_reading(const std::string& html) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    (void)research::read_html(html);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string rebuilt_formatting_page(std::size_t bytes) {
  std::string page = "<p>";
  for (int i = 0; i < 250; ++i) page += "<b id=" + std::to_string(i) + ">";
  return page + repeated_to(bytes - page.size(), "<p>x");
}

// Seconds from asking for a stop, 300 ms into the reading, until it ended.
double stop_seconds(const std::string& html) {
  std::stop_source source;
  Clock::time_point asked;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = Clock::now();
    source.request_stop();
  });
  try {
    (void)research::read_html(html, source.get_token());
  } catch (const zorvik::CancelledError&) {
  }
  const auto ended = Clock::now();
  stopper.join();
  return std::chrono::duration<double>(ended - asked).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::size_t limit = research::MAX_PAGE_BYTES;

  struct Page {
    const char* name;
    std::string html;
    bool ordinary = false;
  };
  std::vector<zorvik::bench::Figure> figures;
  std::vector<Page> pages = {
      {"html_to_text ordinary 200 KB", ordinary_page(200 * 1024), true},
      {"html_to_text ordinary 2 MiB", ordinary_page(limit), true},
      {"html_to_text hostile unclosed <b> 2 MiB", repeated_to(limit, "<b>x")},
      {"html_to_text hostile nested <div> 2 MiB", repeated_to(limit, "<div>")},
      {"html_to_text hostile 256-deep blocks 2 MiB",
       repeated_to(limit, repeated_to(research::MAX_HTML_NESTING * 5, "<div>") + "x" +
                              repeated_to(research::MAX_HTML_NESTING * 6, "</div>"))},
      {"html_to_text hostile misnested <b><i> 2 MiB", repeated_to(limit, "<b><i>x</b>y</i>")},
      {"html_to_text hostile table soup 2 MiB", repeated_to(limit, "<table><tr><td><b><p>x")},
      {"html_to_text hostile quotes in values 2 MiB", repeated_to(limit, "<i a=x'>y")},
      {"html_to_text hostile self-closed <div/> 2 MiB", repeated_to(limit, "<div/>y")},
      {"html_to_text hostile rebuilt formatting 2 MiB", rebuilt_formatting_page(limit)},
  };
  for (const Page& page : pages) {
    const double seconds = best_seconds(runs, [&] { (void)research::read_html(page.html); });
    report(page.name, seconds, "goal <= 2 s");
    // The parser alone, on pages it can take unbounded.
    zorvik::bench::Peer parser;
    if (page.ordinary) {
      parser.name = "HTML parser alone";
      parser.value = best_seconds(runs, [&] {
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.html.data(), page.html.size());
        gumbo_destroy_output(&kGumboDefaultOptions, output);
      });
      report("  HTML parser alone", *parser.value, "");
    }
    figures.push_back({page.name, seconds, "s", parser, "≤ 2 s", seconds <= 2.0});
  }
  for (const Page& page : pages) {
    if (page.ordinary) continue;
    const std::string name = std::string(page.name) + " peak memory";
    const auto megabytes = peak_megabytes_of_reading(page.html);
    if (!megabytes) {
      zorvik::bench::report_skipped(name, "the reading child failed");
      continue;
    }
    std::printf("%-52s %8.1f MB   goal <= 256 MB\n", name.c_str(), *megabytes);
    figures.push_back({name, *megabytes, "MB", {}, "≤ 256 MB", *megabytes <= 256.0});
  }
  const double stopped = stop_seconds(rebuilt_formatting_page(limit));
  std::printf("%-44s %8.3f s   goal <= 0.1 s\n", "html_to_text stop honoured after", stopped);
  figures.push_back({"html_to_text stop honoured after", stopped, "s", {}, "≤ 0.1 s", stopped <= 0.1});

  zorvik::testing::FakeWebServer web;
  web.start(0, "127.0.0.2");
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/delayed" + std::to_string(i);
    web.page(path, {200, "text/html", "<title>t</title><p>page</p>", {}, std::chrono::milliseconds(200)});
    urls.push_back(web.url(path));
  }
  research::WebResearchOptions options;
  options.resolver = std::make_unique<zorvik::testing::FixedResolver>(std::map<std::string, std::vector<std::string>>{});
  options.treated_as_public = {*zorvik::net::IpAddress::parse("127.0.0.2")};
  const research::WebResearch client(std::move(options));
  const double seconds = best_seconds(runs, [&] { (void)client.fetch_many(urls, 6000); });
  report("fetch_many 8 pages delayed 200 ms", seconds, "expected ~0.4 s");
  std::printf("%-44s %8d     at most 4\n", "fetch_many peak concurrent requests", client.limit().peak());

  for (const auto& figure : figures) zorvik::bench::report(figure);
  // Two waves of four 200 ms pages.
  zorvik::bench::over_at_most("fetch_many 8 pages delayed 200 ms", seconds, "s", {"ideal", 0.4}, 0.1);
  zorvik::bench::at_most("fetch_many peak concurrent requests", client.limit().peak(), "", 4);
  return 0;
}
