// The five web tools as a model calls them: through the registry, with the
// arguments a model might send.
#include <gtest/gtest.h>

#include "fakes/fake_web_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/research/public_fetch.hpp"
#include "zorvik/research/web_research.hpp"
#include "zorvik/tools/builtin_tools.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::research {
namespace {

using testing::FakeWebServer;

constexpr const char* PUBLIC_FAKE = "127.0.0.2";

class WebToolsTest : public ::testing::Test {
 protected:
  WebToolsTest() {
    web_.start(0, PUBLIC_FAKE);
    sentinel_.start(0, "127.0.0.1");
    settings_.project_root = home_.path();
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    WebResearchOptions options;
    options.resolver = std::make_unique<testing::FixedResolver>(std::map<std::string, std::vector<std::string>>{});
    options.treated_as_public = {*net::IpAddress::parse(PUBLIC_FAKE)};
    options.brave_url = web_.url();
    options.metasearch_url = web_.url("/html/");
    research_ = std::make_unique<WebResearch>(std::move(options));
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_);
    register_builtin_tools(*registry_, research_->tool_handlers(settings_));
    web_.search_hits({{{"url", "http://93.184.216.34/a"}, {"title", "A"}, {"description", "a"}},
                      {{"url", sentinel_.url("/private")}, {"title", "mine"}, {"description", "b"}},
                      {{"url", "http://93.184.216.34/c"}, {"title", "C"}, {"description", "c"}}});
  }

  ToolResult run(const std::string& tool, const Json& arguments) { return registry_->execute(tool, arguments); }

  testing::TempHome home_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  std::unique_ptr<MemoryStore> store_;
  FakeWebServer web_;
  FakeWebServer sentinel_;
  std::unique_ptr<WebResearch> research_;
  std::unique_ptr<ToolRegistry> registry_;
};

TEST_F(WebToolsTest, SearchToolsKeepPublicHitsAndClampTheirCount) {
  const ToolResult result = run("web_search", {{"query", "anything"}});
  ASSERT_TRUE(result.ok) << result.content;
  const Json rows = Json::parse(result.content);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["url"], "http://93.184.216.34/a");
  EXPECT_EQ(rows[1]["url"], "http://93.184.216.34/c");

  for (const auto& [asked, sent] : std::vector<std::pair<Json, std::string>>{{0, "1"}, {-3, "1"}, {50, "10"}, {4.0, "4"}}) {
    SCOPED_TRACE(asked.dump());
    home_.set_env("BRAVE_SEARCH_API_KEY", "k");
    ASSERT_TRUE(run("web_search", {{"query", "n"}, {"max_results", asked}}).ok);
    EXPECT_NE(web_.requests().back().target.find("&count=" + sent + "&"), std::string::npos) << web_.requests().back().target;
  }
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST_F(WebToolsTest, WrongArgumentsFailNamingTheArgument) {
  struct Row {
    const char* tool;
    Json arguments;
    const char* named;
  };
  const Row rows[] = {
      {"web_search", Json::object(), "'query'"},
      {"web_search", {{"query", 5}}, "query"},
      {"web_search", {{"query", "q"}, {"domains", "a.org"}}, "domains"},
      {"web_search", {{"query", "q"}, {"domains", {1}}}, "domains"},
      {"web_search", {{"query", "q"}, {"max_results", "6"}}, "max_results"},
      {"web_search", {{"query", "q"}, {"max_results", 2.5}}, "max_results"},
      {"web_search", {{"query", "q"}, {"recency", 7}}, "recency"},
      {"parallel_web_research", {{"queries", "a"}}, "queries"},
      {"parallel_web_research", {{"queries", {"a"}}, {"official_only", "yes"}}, "official_only"},
      {"web_fetch", {{"url", {"http://93.184.216.34/"}}}, "url"},
      {"fetch_web_pages", Json::object(), "'urls'"},
      {"fetch_web_pages", {{"urls", {"http://x.org/"}}, {"max_chars_each", true}}, "max_chars_each"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.arguments.dump());
    const ToolResult result = run(row.tool, row.arguments);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.content.find(row.named), std::string::npos) << result.content;
  }
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(WebToolsTest, ResearchRefusalsBecomeFailedResults) {
  const ToolResult official = run("official_docs_search", {{"query", "q"}});
  EXPECT_FALSE(official.ok);
  EXPECT_EQ(official.content, OFFICIAL_DOMAIN_MESSAGE);
  EXPECT_EQ(run("web_search", {{"query", " "}}).content, EMPTY_QUERY_MESSAGE);
  EXPECT_EQ(run("parallel_web_research", {{"queries", {"", " "}}}).content, NO_QUERIES_MESSAGE);

  const ToolResult parallel = run("parallel_web_research", {{"queries", {"a", "a ", ""}}});
  ASSERT_TRUE(parallel.ok);
  EXPECT_EQ(Json::parse(parallel.content).size(), 1u);
  EXPECT_EQ(parallel.metadata["parallel_queries"], 1);
}

TEST_F(WebToolsTest, WebFetchRefusesLocalAddressesBeforeAnyRequest) {
  for (const std::string& url : {sentinel_.url("/x"), std::string("http://localhost:1/"), std::string("http://10.0.0.1/")}) {
    SCOPED_TRACE(url);
    const ToolResult result = run("web_fetch", {{"url", url}});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.content, NOT_PUBLIC_MESSAGE);
  }
  EXPECT_TRUE(sentinel_.requests().empty());

  web_.page("/doc", {200, "text/html", "<title>Doc</title><p>" + std::string(20000, 'x') + "</p>"});
  const ToolResult fetched = run("web_fetch", {{"url", web_.url("/doc")}});
  ASSERT_TRUE(fetched.ok) << fetched.content;
  // The page text is cut to the output limit, and the registry cuts the
  // whole row again to the same limit.
  EXPECT_EQ(fetched.content.size(), 12000u);
  EXPECT_NE(fetched.content.find("\"title\": \"Doc\""), std::string::npos) << fetched.content.substr(0, 200);
  EXPECT_EQ(fetched.metadata["url"], web_.url("/doc"));

  web_.page("/png", {200, "image/png", "png"});
  const ToolResult image = run("web_fetch", {{"url", web_.url("/png")}});
  EXPECT_FALSE(image.ok);
  EXPECT_EQ(Json::parse(image.content)["error"], std::string(NOT_TEXT_MESSAGE));
}

TEST_F(WebToolsTest, FetchWebPagesRowsAndLimits) {
  const ToolResult only_private = run("fetch_web_pages", {{"urls", {sentinel_.url("/a"), "http://192.168.0.1/"}}});
  EXPECT_FALSE(only_private.ok);
  EXPECT_EQ(only_private.content, "[]");
  EXPECT_EQ(only_private.metadata["parallel_pages"], 0);

  web_.page("/long", {200, "text/plain", std::string(15000, 'y')});
  const ToolResult pages = run("fetch_web_pages", {{"urls", {web_.url("/long"), web_.url("/long"), sentinel_.url("/b")}},
                                                   {"max_chars_each", 50000}});
  ASSERT_TRUE(pages.ok);
  const Json rows = Json::parse(pages.content);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["text"].get<std::string>().size(), 10000u);
  EXPECT_EQ(web_.count("/long"), 1u);
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST_F(WebToolsTest, DeepResearchReportArgumentsAndMetadata) {
  // Five hits for each of the three queries.
  const auto hits = [&](int first) {
    std::vector<Json> rows;
    for (int i = first; i < first + 5; ++i) {
      rows.push_back({{"url", web_.url("/p" + std::to_string(i))}, {"title", "p"}, {"description", "Zorvik fact."}});
    }
    return rows;
  };
  web_.search_answer("official documentation", {hits(5)});
  web_.search_answer("latest release notes", {hits(10)});
  web_.search_hits(hits(0));
  // One site gives two sources unless it is official; official, the count
  // is clamped to 2..12 whatever number the model sends.
  const std::pair<Json, std::size_t> counts[] = {
      {0, 2u}, {-5, 2u}, {1000000000, 12u}, {nullptr, 8u}};
  for (const auto& [max_sources, sources] : counts) {
    SCOPED_TRACE(max_sources.dump());
    Json arguments = {{"question", "zorvik"}, {"official_domains", {"127.0.0.2"}}};
    if (!max_sources.is_null()) arguments["max_sources"] = max_sources;
    const ToolResult result = run("deep_research_report", arguments);
    ASSERT_TRUE(result.ok) << result.content;
    EXPECT_EQ(result.metadata["sources"], sources);
    EXPECT_EQ(result.metadata["citation_coverage"], 1.0);
    EXPECT_EQ(result.metadata["verified_coverage"], 0.0);  // snippets of pages that failed
    EXPECT_EQ(Json::parse(result.content)["sources"].size(), sources);
  }
  EXPECT_EQ(run("deep_research_report", {{"question", "zorvik"}}).metadata["sources"], 2u);

  const ToolResult text_count = run("deep_research_report", {{"question", "zorvik"}, {"max_sources", "8"}});
  EXPECT_FALSE(text_count.ok);
  EXPECT_NE(text_count.content.find("max_sources"), std::string::npos) << text_count.content;
  const ToolResult blank = run("deep_research_report", {{"question", "  "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.content, "سؤال البحث فارغ");
  // A site the settings exclude gives nothing.
  settings_.research.excluded_domains = {"127.0.0.2"};
  const ToolResult excluded = run("deep_research_report", {{"question", "zorvik"}});
  ASSERT_TRUE(excluded.ok) << excluded.content;
  EXPECT_EQ(excluded.metadata["sources"], 0u);
  EXPECT_EQ(excluded.metadata["citation_coverage"], 0.0);
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST(Toolbox, OffersTheWebTools) {
  testing::TempHome home;
  Settings settings;
  settings.project_root = home.path();
  auto store = MemoryStore::open({.database = home.path() / "data" / "zorvik.db",
                                  .audit_log = home.path() / "logs" / "audit.jsonl"});
  const auto toolbox = Toolbox::open(settings, *store);
  for (const char* tool : {"web_search", "official_docs_search", "parallel_web_research", "web_fetch", "fetch_web_pages",
                           "deep_research_report"}) {
    SCOPED_TRACE(tool);
    EXPECT_TRUE(toolbox->registry().get(tool).has_value());
  }
  std::vector<std::string> offered;
  for (const auto& spec : toolbox->registry().relevant_specs("ابحث في الويب عن أحدث إصدار")) offered.push_back(spec.name);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "web_search"), offered.end());
}

}  // namespace
}  // namespace zorvik::research
