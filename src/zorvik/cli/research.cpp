// `zorvik research QUESTION`: a cited evidence report from the web, as the
// deep_research_report tool makes it. The Markdown report goes to standard
// output, followed by its sources; the stages go to standard error. Exit 0
// with evidence, 1 without (or on a failure, said on standard error), the
// usage and a status of its own for a bad command line, 130 or 143 when
// Ctrl-C or SIGTERM cancelled it. The
// search endpoints can be replaced as for web_search (ZORVIK_BRAVE_SEARCH_URL,
// ZORVIK_METASEARCH_URL).
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/cli/cli.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/research/deep_research.hpp"
#include "zorvik/research/web_research.hpp"

namespace zorvik::cli {
namespace {

constexpr int INTERRUPTED_STATUS = 130;

struct ResearchOptions {
  std::string question;
  std::vector<std::string> official_domains;
  std::string recency;
  long long max_sources = research::DEFAULT_MAX_SOURCES;
  bool as_json = false;
};

std::string_view stage_unit(std::string_view stage) {
  if (stage == "searched") return "queries";
  if (stage == "fetched") return "pages";
  return "claims";
}

// Page text on one line, without controls that would reorder what the
// terminal shows or drive the terminal.
std::string shown(const std::string& text) { return research::single_line(text); }

void print_report(const Json& report) {
  const std::string markdown = report["report_markdown"];
  if (!markdown.empty()) std::cout << markdown << "\n\n";
  std::cout << "Sources:\n";
  for (const Json& source : report["sources"]) {
    std::cout << source["id"].get<std::string>() << "  " << shown(json::string_or(source, "title")) << "  ("
              << json::string_or(source, "domain") << ", "
              << (json::boolean_or(source, "fetched") ? "fetched" : "not fetched") << ")\n    <"
              << research::link_target(json::string_or(source, "url")) << ">\n";
    for (const Json& other : source.value("also_at", Json::array())) {
      std::cout << "    also at <" << research::link_target(other.get<std::string>()) << ">\n";
    }
  }
  for (const Json& failed : report.value("failed_queries", Json::array())) {
    std::cerr << "research: the search for \"" << shown(failed["query"].get<std::string>())
              << "\" failed: " << shown(failed["error"].get<std::string>()) << "\n";
  }
}

int run_research(const ResearchOptions& options) {
  try {
    StopOnInterrupt interrupt;
    std::stop_source stop;
    interrupt.on_request([&stop] { stop.request_stop(); }, StopOnInterrupt::AfterStop::Return);
    const Settings settings = load_settings();
    const research::WebResearch web;
    research::ResearchRequest request;
    request.question = options.question;
    request.official_domains = options.official_domains;
    if (!options.recency.empty()) request.recency = options.recency;
    request.max_sources = options.max_sources;
    request.excluded_domains = settings.research.excluded_domains;
    request.on_progress = [](const research::ResearchProgress& progress) {
      std::cerr << "research: " << progress.stage << " " << progress.done << "/" << progress.total << " "
                << stage_unit(progress.stage) << std::endl;
    };
    Json report;
    try {
      report = research::deep_research(web, request, stop.get_token());
    } catch (const CancelledError&) {
      std::cerr << "research: cancelled\n";
      return interrupt.served_status().value_or(INTERRUPTED_STATUS);
    }
    if (options.as_json) {
      std::cout << json::dump_indented(report, 2) << "\n";
    } else {
      print_report(report);
    }
    return report["evidence"].empty() ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_research_commands(CLI::App& app) {
  auto options = std::make_shared<ResearchOptions>();
  auto* command = app.add_subcommand(
      "research", "A cited evidence report from the web: every claim is a sentence of the page (or search snippet) it cites");
  command->add_option("QUESTION", options->question, "The question")->required();
  command->add_option("--official-domain", options->official_domains,
                      "An official site (repeatable): searches stay on the official sites");
  command->add_option("--recency", options->recency, "Only recent results: day, week, month or year")
      ->check(CLI::IsMember({"day", "week", "month", "year", "d", "w", "m", "y"}));
  command->add_option("--max-sources", options->max_sources, "Sources in the report (2 to 12, default 8)");
  command->add_flag("--json", options->as_json, "Print the report record as JSON");
  command->callback([options] { exit_code() = run_research(*options); });
}

}  // namespace zorvik::cli
