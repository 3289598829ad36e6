// The web tools: thin handlers over WebResearch and deep research that read and check
// their arguments, and turn refusals into failed results.
#include <algorithm>
#include <cmath>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/research/deep_research.hpp"
#include "zorvik/research/public_fetch.hpp"
#include "zorvik/research/web_research.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::research {
namespace {

// An optional whole number; absent or null gives the fallback.
long long integer_argument(const Json& arguments, std::string_view name, long long fallback) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return fallback;
  if (found->is_number_integer() || found->is_number_unsigned()) return found->get<long long>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 1e15) return static_cast<long long>(value);
  }
  throw ArgumentTypeError(name, "an integer");
}

bool boolean_argument(const Json& arguments, std::string_view name, bool fallback) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return fallback;
  if (!found->is_boolean()) throw ArgumentTypeError(name, "a boolean");
  return found->get<bool>();
}

std::vector<std::string> text_list_argument(const Json& arguments, std::string_view name, bool required) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) {
    if (required) throw MissingArgumentError(name);
    return {};
  }
  if (!found->is_array()) throw ArgumentTypeError(name, "a list of texts");
  std::vector<std::string> values;
  for (const Json& value : *found) {
    if (!value.is_string()) throw ArgumentTypeError(name, "a list of texts");
    values.push_back(value.get<std::string>());
  }
  return values;
}

void require_object(const Json& arguments) {
  if (!arguments.is_object()) throw ArgumentTypeError("arguments", "an object");
}

int clamped_count(long long value) { return static_cast<int>(std::clamp<long long>(value, -1000, 1000)); }

std::string listing(const std::vector<Json>& rows) { return json::dump_indented(Json(rows), 2); }

ToolResult search_tool(const WebResearch& research, const Json& arguments, bool official, std::stop_token stop) {
  require_object(arguments);
  const std::string query = text_argument(arguments, "query");
  SearchOptions options;
  if (!official) options.recency = optional_text_argument(arguments, "recency");
  options.domains = text_list_argument(arguments, "domains", false);
  options.max_results = clamped_count(integer_argument(arguments, "max_results", 6));
  options.official_only = official;
  try {
    return ToolResult(true, listing(research.search(query, options, stop)));
  } catch (const ResearchError& error) {
    return ToolResult(false, error.what());
  }
}

ToolResult parallel_tool(const WebResearch& research, const Json& arguments, std::stop_token stop) {
  require_object(arguments);
  const std::vector<std::string> queries = text_list_argument(arguments, "queries", true);
  SearchOptions options;
  options.recency = optional_text_argument(arguments, "recency");
  options.domains = text_list_argument(arguments, "domains", false);
  options.max_results = clamped_count(integer_argument(arguments, "max_results_each", 4));
  options.official_only = boolean_argument(arguments, "official_only", false);
  try {
    const std::vector<Json> groups = research.search_many(queries, options, stop);
    return ToolResult(true, listing(groups), Json{{"parallel_queries", groups.size()}});
  } catch (const ResearchError& error) {
    return ToolResult(false, error.what());
  }
}

ToolResult fetch_tool(const WebResearch& research, const Settings& settings, const Json& arguments,
                      std::stop_token stop) {
  require_object(arguments);
  const std::string url = text_argument(arguments, "url");
  if (!research.is_public_url(url)) throw ValidationError(std::string(NOT_PUBLIC_MESSAGE));
  const std::vector<Json> rows = research.fetch_many({url}, settings.policy.max_tool_output_chars, stop);
  Json row = rows.empty() ? Json{{"url", url}, {"ok", false}, {"error", std::string(FETCH_FAILED_MESSAGE)}}
                          : rows.front();
  const bool ok = row.value("ok", false);
  return ToolResult(ok, json::dump_indented(row, 2), Json{{"url", url}});
}

ToolResult pages_tool(const WebResearch& research, const Json& arguments, std::stop_token stop) {
  require_object(arguments);
  const std::vector<std::string> urls = text_list_argument(arguments, "urls", true);
  const long long max_chars = std::min<long long>(integer_argument(arguments, "max_chars_each", 6000), 10000);
  const std::vector<Json> rows = research.fetch_many(urls, max_chars, stop);
  const bool any_ok = std::any_of(rows.begin(), rows.end(), [](const Json& row) { return row.value("ok", false); });
  return ToolResult(any_ok, listing(rows), Json{{"parallel_pages", rows.size()}});
}

ToolResult report_tool(const WebResearch& research, const Settings& settings, const Json& arguments,
                       std::stop_token stop) {
  require_object(arguments);
  ResearchRequest request;
  request.question = text_argument(arguments, "question");
  request.official_domains = text_list_argument(arguments, "official_domains", false);
  request.recency = optional_text_argument(arguments, "recency");
  request.max_sources = std::clamp<long long>(integer_argument(arguments, "max_sources", DEFAULT_MAX_SOURCES),
                                              MIN_SOURCES, MAX_SOURCES);
  request.excluded_domains = settings.research.excluded_domains;
  try {
    const Json report = deep_research(research, request, stop);
    return ToolResult(true, json::dump_indented(report, 2),
                      Json{{"sources", report["sources"].size()},
                           {"citation_coverage", report["citation_coverage"]},
                           {"verified_coverage", report["verified_coverage"]}});
  } catch (const ResearchError& error) {
    return ToolResult(false, error.what());
  }
}

}  // namespace

ToolHandlers WebResearch::tool_handlers(const Settings& settings) const {
  ToolHandlers handlers;
  handlers["web_search"] = [this](const Json& arguments, std::stop_token stop) {
    return search_tool(*this, arguments, false, stop);
  };
  handlers["official_docs_search"] = [this](const Json& arguments, std::stop_token stop) {
    return search_tool(*this, arguments, true, stop);
  };
  handlers["parallel_web_research"] = [this](const Json& arguments, std::stop_token stop) {
    return parallel_tool(*this, arguments, stop);
  };
  handlers["web_fetch"] = [this, &settings](const Json& arguments, std::stop_token stop) {
    return fetch_tool(*this, settings, arguments, stop);
  };
  handlers["fetch_web_pages"] = [this](const Json& arguments, std::stop_token stop) {
    return pages_tool(*this, arguments, stop);
  };
  handlers["deep_research_report"] = [this, &settings](const Json& arguments, std::stop_token stop) {
    return report_tool(*this, settings, arguments, stop);
  };
  return handlers;
}

}  // namespace zorvik::research
