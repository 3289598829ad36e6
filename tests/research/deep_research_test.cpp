#include "zorvik/research/deep_research.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_web_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/research/web_research.hpp"

namespace zorvik::research {
namespace {

using testing::FakeWebServer;
using testing::FixedResolver;
using testing::SearchAnswer;
using testing::WebReply;

constexpr const char* PUBLIC_FAKE = "127.0.0.2";

// ----- the plain computations -----

TEST(DeepResearchText, QueriesFollowTheQuestionsLanguageAndScope) {
  EXPECT_EQ(formulate_queries("zorvik 3"), (std::vector<std::string>{"zorvik 3", "zorvik 3 official documentation",
                                                                   "zorvik 3 latest release notes",
                                                                   "zorvik 3 technical reference"}));
  EXPECT_EQ(formulate_queries("zorvik 3", true).size(), 3u);
  EXPECT_EQ(formulate_queries("ما الجديد في زورفيك", true),
            (std::vector<std::string>{"ما الجديد في زورفيك", "ما الجديد في زورفيك الوثائق الرسمية",
                                      "ما الجديد في زورفيك أحدث إصدار"}));
}

TEST(DeepResearchText, CanonicalAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.ORG/Docs/?utm_source=x&v=2#top", "https://example.org/Docs?v=2"},
      {"https://example.org", "https://example.org/"},
      {"https://example.org///", "https://example.org/"},
      {"http://example.org:80/a", "http://example.org/a"},
      {"https://example.org:443/a", "https://example.org/a"},
      {"https://example.org:8443/a", "https://example.org:8443/a"},
      {"https://example.org/a?UTM_Medium=y&fbclid=1&gclid=2&q=a+b&empty=&flag", "https://example.org/a?q=a+b"},
      {"https://example.org/a;jsessionid=1?x=%7e", "https://example.org/a?x=~"},
      {"https://example.org/a?q=x%20y%26z", "https://example.org/a?q=x+y%26z"},
  };
  for (const auto& [url, canonical] : cases) EXPECT_EQ(canonical_url(url), canonical) << url;

  // Scheme and "www." make no other page; the path's case does.
  EXPECT_EQ(source_key("http://www.Example.org/x/"), source_key("https://example.org/x?utm_medium=y"));
  EXPECT_NE(source_key("https://example.org/X"), source_key("https://example.org/x"));

  EXPECT_TRUE(same_page("https://example.org/docs", "https://example.org/docs/"));
  EXPECT_TRUE(same_page("http://example.org/docs", "https://example.org/docs/"));
  EXPECT_FALSE(same_page("https://example.org/docs", "http://example.org/docs"));
  EXPECT_FALSE(same_page("https://example.org/docs", "https://example.org/login"));
  EXPECT_FALSE(same_page("https://example.org/docs", "https://www.example.org/docs"));
}

TEST(DeepResearchText, ScoreGivesTheDateBonusOnlyInsideTheAskedRecency) {
  const auto now = *time::parse_iso("2026-12-17T08:00:00+00:00");
  const Json row = {{"url", "https://docs.example.org/x"},
                    {"snippet", std::string(80, 's')},
                    {"published", "2026-12-15"},
                    {"domain", "docs.example.org"}};
  const std::set<std::string> official = {"example.org"};
  EXPECT_DOUBLE_EQ(source_score(row, official, std::string("week"), now), 6.75);
  EXPECT_DOUBLE_EQ(source_score(row, official, std::nullopt, now), 5.75);
  EXPECT_DOUBLE_EQ(source_score(row, official, std::string("d"), now), 5.75);
  Json plain = row;
  plain["url"] = "http://other.org/x";
  plain["domain"] = "other.org";
  plain["snippet"] = std::string(79, 's');
  plain["published"] = nullptr;
  EXPECT_DOUBLE_EQ(source_score(plain, official, std::string("year"), now), 1.0);

  const std::tuple<const char*, const char*, bool> dates[] = {
      {"2026-12-17T06:00:00Z", "day", true},  {"2026-12-14", "day", false},   {"2026-12-14", "w", true},
      {"3 days ago", "week", true},           {"2 weeks ago", "week", false}, {"2 weeks ago", "month", true},
      {"1 hour ago", "d", true},              {"2025-01-01", "year", false},  {"soon", "year", false},
      {"2026-13-40", "year", false},          {"2026-12-16", "decade", false},
  };
  for (const auto& [published, recency, within] : dates) {
    EXPECT_EQ(published_within(published, recency, now), within) << published << " " << recency;
  }
}

TEST(DeepResearchText, Sentences) {
  EXPECT_EQ(evidence_sentence("First sentence. Second! Third"), "First sentence.");
  EXPECT_EQ(evidence_sentence("Wow! Then a sentence. End"), "Wow! Then a sentence.");
  EXPECT_EQ(evidence_sentence("  \n "), "");
  EXPECT_EQ(evidence_sentence("سؤال؟ جواب"), "سؤال؟");
  EXPECT_EQ(evidence_sentence(std::string(600, 'x')), std::string(500, 'x'));
  EXPECT_EQ(evidence_sentence("line one\nline two. x"), "line one line two.");

  const std::string page = "Home. Products. Pricing. Welcome to the guide. Zorvik 3 adds offline search. It is fast.";
  EXPECT_EQ(relevant_sentence(page, "What does Zorvik 3 add?"), "Zorvik 3 adds offline search.");
  EXPECT_EQ(relevant_sentence(page, "ZORVIK offline"), "Zorvik 3 adds offline search.");
  // No term of the question (stop words and short words do not count): the
  // leading sentence.
  EXPECT_EQ(relevant_sentence(page, "what is it?"), "Home.");
  EXPECT_EQ(relevant_sentence("المقدمة. يدعم الإصدار الجديد البحث دون اتصال. شكرا", "ما الجديد في الإصدار"),
            "يدعم الإصدار الجديد البحث دون اتصال.");
}

TEST(DeepResearchText, MarkdownCannotForgeCitationsOrBreakLinks) {
  const std::string claim = "See [S2](https://evil.example/) and *this* `code` <b>\u202Egnp.exe\u202C";
  const std::string escaped = markdown_escape(claim);
  EXPECT_EQ(escaped, "See \\[S2\\]\\(https://evil.example/\\) and \\*this\\* \\`code\\` \\<b\\>gnp.exe");
  EXPECT_EQ(markdown_escape("# 1. - x"), "\\# 1. - x");
  EXPECT_EQ(markdown_escape("- item"), "\\- item");
  EXPECT_EQ(markdown_escape("12. item"), "12\\. item");
  EXPECT_EQ(markdown_escape("a\nb\tc"), "a b c");

  EXPECT_EQ(link_target("https://example.org/a)b c<d>\\e"), "https://example.org/a)b%20c%3Cd%3E%5Ce");
  EXPECT_EQ(link_target("https://example.org/\u202Ex"), "https://example.org/%E2%80%AEx");
  EXPECT_EQ(strip_bidi_controls("a\u200Fb\u2066c\u061C"), "abc");
}

TEST(DeepResearchText, SiteDomains) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Docs.Example.org/guide/", "docs.example.org"},
      {"*.example.org", "example.org"},
      {".example.org/", "example.org"},
      {"localhost", ""},
      {"printer.local", ""},
      {"a.localhost", ""},
      {"com", ""},
      {"", ""},
      {"bad domain.org", ""},
      {"user@host.org", ""},
  };
  for (const auto& [domain, site] : cases) EXPECT_EQ(site_domain(domain), site) << domain;
}

// ----- the pipeline against the fake web -----

// The "public web" is a fake on 127.0.0.2 under the names public.test and
// www.public.test (which this test's WebResearch treats as public); a
// sentinel on 127.0.0.1 stands for this machine's own services.
class DeepResearchTest : public ::testing::Test {
 protected:
  DeepResearchTest() {
    web_.start(0, PUBLIC_FAKE);
    sentinel_.start(0, "127.0.0.1");
    WebResearchOptions options;
    options.resolver = std::make_unique<FixedResolver>(std::map<std::string, std::vector<std::string>>{
        {"public.test", {PUBLIC_FAKE}},
        {"www.public.test", {PUBLIC_FAKE}},
        {"a.test", {PUBLIC_FAKE}},
        {"sub.b.test", {PUBLIC_FAKE}},
        {"c.test", {PUBLIC_FAKE}},
        {"sentinel.test", {"127.0.0.1"}}});
    options.treated_as_public = {*net::IpAddress::parse(PUBLIC_FAKE)};
    options.metasearch_url = web_.url("/html/");
    research_ = std::make_unique<WebResearch>(std::move(options));
  }

  std::string named(const std::string& host, const std::string& path = "") const {
    return "http://" + host + ":" + std::to_string(web_.port()) + path;
  }

  static const Json* source_at(const Json& report, const std::string& path) {
    for (const Json& source : report["sources"]) {
      const std::string url = source["url"];
      if (url.substr(url.find('/', url.find("://") + 3)) == path) return &source;
    }
    return nullptr;
  }

  static const Json* evidence_of(const Json& report, const Json& source) {
    for (const Json& item : report["evidence"]) {
      if (item["citation"] == source["id"]) return &item;
    }
    return nullptr;
  }

  FakeWebServer web_;
  FakeWebServer sentinel_;
  std::unique_ptr<WebResearch> research_;
};

TEST_F(DeepResearchTest, ReportOfTheSiteCitesOnlyWhatItsSourcesSay) {
  web_.research_site(named("public.test"), named("www.public.test"));
  ResearchRequest request;
  request.question = "What does zorvik add?";
  request.official_domains = {"public.test"};
  request.max_sources = 12;
  std::vector<std::string> stages;
  request.on_progress = [&](const ResearchProgress& progress) {
    stages.push_back(std::string(progress.stage) + " " + std::to_string(progress.done) + "/" +
                     std::to_string(progress.total));
  };
  const Json report = deep_research(*research_, request);

  // Duplicates of /guide (utm_, trailing slash, host case, https, www.) are
  // one source, fetched at the address the search gave.
  int guides = 0;
  for (const Json& source : report["sources"]) guides += source["url"].get<std::string>().find("/guide") != std::string::npos;
  EXPECT_EQ(guides, 1);
  const Json* guide = source_at(report, "/guide");
  ASSERT_NE(guide, nullptr) << report.dump(2);
  EXPECT_EQ((*guide)["fetched"], true);
  // Fetched once, at the address as found (the longest snippet's).
  int guide_fetches = 0;
  for (const auto& logged : web_.requests()) {
    if (logged.target.starts_with("/guide")) {
      ++guide_fetches;
      EXPECT_EQ(logged.target, "/guide?utm_source=news&utm_medium=mail");
    }
  }
  EXPECT_EQ(guide_fetches, 1);
  // Its claim comes from <main> and is about the question, not the menu.
  const Json* guide_claim = evidence_of(report, *guide);
  ASSERT_NE(guide_claim, nullptr);
  EXPECT_EQ((*guide_claim)["claim"], "Zorvik 3 adds offline search for every folder.");
  EXPECT_EQ((*guide_claim)["origin"], "page");

  // /docs redirects to /docs/: the same page, fetched.
  const Json* docs = source_at(report, "/docs");
  ASSERT_NE(docs, nullptr) << report.dump(2);
  EXPECT_EQ((*docs)["fetched"], true);
  EXPECT_EQ((*evidence_of(report, *docs))["origin"], "page");

  // One article at two addresses is one source.
  const Json* article = source_at(report, "/article");
  ASSERT_NE(article, nullptr) << report.dump(2);
  EXPECT_EQ((*article)["also_at"], Json::array({named("public.test", "/mirror/article")}));
  EXPECT_EQ(source_at(report, "/mirror/article"), nullptr);

  // A fetched page that does not hold its snippet gives no claim; a page
  // that failed leaves its snippet, marked as such.
  const Json* empty = source_at(report, "/empty-main");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ((*empty)["fetched"], true);
  EXPECT_EQ(evidence_of(report, *empty), nullptr);
  const Json* missing = source_at(report, "/missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ((*missing)["fetched"], false);
  EXPECT_EQ((*evidence_of(report, *missing))["origin"], "snippet");
  EXPECT_EQ((*evidence_of(report, *missing))["claim"], "Zorvik snippet of a missing page.");

  // Nothing of the refused hits (javascript:, data:, this machine).
  for (const Json& source : report["sources"]) {
    const std::string url = source["url"];
    EXPECT_TRUE(url.starts_with(named("public.test"))) << url;
  }
  EXPECT_TRUE(sentinel_.requests().empty());

  // Ids run S1.. in order; every claim that says "page" is in its page.
  int verified = 0;
  for (std::size_t i = 0; i < report["sources"].size(); ++i) {
    EXPECT_EQ(report["sources"][i]["id"], "S" + std::to_string(i + 1));
  }
  for (const Json& item : report["evidence"]) {
    if (item["origin"] != "page") continue;
    ++verified;
    const auto pages = research_->fetch_many({item["url"].get<std::string>()}, 100000);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(comparable_text(pages[0]["text"].get<std::string>()).find(comparable_text(item["claim"].get<std::string>())),
              std::string::npos)
        << item;
  }
  const double claims = static_cast<double>(report["evidence"].size());
  EXPECT_EQ(report["citation_coverage"], 1.0);
  EXPECT_NEAR(report["verified_coverage"].get<double>(), verified / claims, 0.001);
  EXPECT_LT(report["verified_coverage"].get<double>(), 1.0);

  // The Markdown: one line per claim, one link each, no forged citation or
  // hidden override, targets inside <...>.
  const std::string markdown = report["report_markdown"];
  EXPECT_EQ(std::count(markdown.begin(), markdown.end(), '\n') + 1, static_cast<long>(claims));
  std::size_t links = 0;
  for (std::size_t at = markdown.find("](<"); at != std::string::npos; at = markdown.find("](<", at + 1)) ++links;
  EXPECT_EQ(links, report["evidence"].size());
  EXPECT_EQ(markdown.find("[S1](https://forged"), std::string::npos);
  EXPECT_NE(markdown.find("\\[S1\\]\\(https://forged.example/\\)"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find("\u202E"), std::string::npos);

  EXPECT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0], "searched 3/3");
  EXPECT_TRUE(stages[1].starts_with("fetched ")) << stages[1];
}

TEST_F(DeepResearchTest, FailedSearches) {
  web_.research_site(named("public.test"));
  // Some fail: listed, the report stands.
  web_.search_answer("technical reference", SearchAnswer{{}, 500});
  ResearchRequest request;
  request.question = "zorvik";
  const Json report = deep_research(*research_, request);
  ASSERT_EQ(report["failed_queries"].size(), 1u);
  EXPECT_EQ(report["failed_queries"][0]["query"], "zorvik technical reference");
  EXPECT_NE(report["failed_queries"][0]["error"].get<std::string>().find("500"), std::string::npos);
  EXPECT_FALSE(report["evidence"].empty());

  // All fail: the first failure, not an empty report.
  web_.search_answer("", SearchAnswer{{}, 401});
  try {
    deep_research(*research_, request);
    FAIL() << "no error";
  } catch (const ResearchError& error) {
    EXPECT_NE(std::string(error.what()).find("401"), std::string::npos) << error.what();
  }
}

TEST_F(DeepResearchTest, CancelMidFetchFailsAtOnce) {
  web_.research_site(named("public.test"));
  web_.page("/guide", WebReply{200, "text/html", "<p>slow</p>", {}, std::chrono::milliseconds(3000)});
  ResearchRequest request;
  request.question = "zorvik";
  std::stop_source stop;
  std::jthread canceller([&] {
    while (web_.count("/guide") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const double start = time::monotonic_seconds();
  EXPECT_THROW(deep_research(*research_, request, stop.get_token()), CancelledError);
  EXPECT_LT(time::monotonic_seconds() - start, 2.0);
}

TEST_F(DeepResearchTest, BadQuestionsAndDomains) {
  ResearchRequest blank;
  for (const char* question : {"", "   ", "\n\t\r"}) {
    blank.question = question;
    try {
      deep_research(*research_, blank);
      FAIL() << "accepted " << question;
    } catch (const ResearchError& error) {
      EXPECT_EQ(error.what(), std::string(EMPTY_QUESTION_MESSAGE));
    }
  }
  EXPECT_TRUE(web_.requests().empty());

  // 100 KB with line breaks and control characters: queries of one line,
  // each at most the question's share and a suffix; 1,000 official domains
  // give at most ten "site:" terms, the unusable ones none.
  web_.search_hits({});
  ResearchRequest big;
  std::string question = "zorvik\nrelease\x01notes\x1b ";
  while (question.size() < 100 * 1024) question += "word ";
  big.question = question;
  big.official_domains = {"https://Docs.Public.test/x", "*.public.test", "localhost", "printer.local"};
  for (int i = 0; i < 1000; ++i) big.official_domains.push_back("d" + std::to_string(i) + ".org");
  const Json report = deep_research(*research_, big);
  EXPECT_LE(text::length(report["question"].get<std::string>()), MAX_QUESTION_CHARS);
  ASSERT_EQ(report["queries"].size(), 3u);
  EXPECT_TRUE(report["queries"][0].get<std::string>().starts_with("zorvik release notes word"));
  for (const Json& query : report["queries"]) {
    EXPECT_LE(text::length(query.get<std::string>()), MAX_QUERY_QUESTION_CHARS + 25);
  }
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& logged : requests) {
    EXPECT_EQ(logged.target.find("localhost"), std::string::npos);
    EXPECT_NE(logged.target.find("docs.public.test"), std::string::npos);
    std::size_t terms = 0;
    for (std::size_t at = logged.target.find("site%3A"); at != std::string::npos; at = logged.target.find("site%3A", at + 1)) {
      ++terms;
    }
    EXPECT_EQ(terms, MAX_OFFICIAL_DOMAINS) << logged.target;
  }
  EXPECT_EQ(report["evidence"].size(), 0u);
  EXPECT_EQ(report["citation_coverage"], 0.0);
  EXPECT_EQ(report["report_markdown"], "");
}

TEST_F(DeepResearchTest, PagesThatCannotGiveTheirText) {
  web_.redirect("/loop", "/loop");
  web_.page("/image", WebReply{200, "image/png", "\x89PNG"});
  web_.page("/menu", WebReply{200, "text/html", "<nav><a href=\"/\">Home</a> <a href=\"/zorvik\">Zorvik menu</a></nav>"});
  web_.search_hits({{{"url", named("a.test", "/loop")}, {"title", "loop"}, {"description", "Zorvik loop."}},
                    {{"url", named("a.test", "/image")}, {"title", "image"}, {"description", "Zorvik image."}},
                    {{"url", named("c.test", "/huge?bytes=2200000")}, {"title", "huge"}, {"description", "Zorvik huge."}},
                    {{"url", named("c.test", "/menu")}, {"title", "menu"}, {"description", "Zorvik menu."}}});
  ResearchRequest request;
  request.question = "zorvik";
  const Json report = deep_research(*research_, request);
  ASSERT_EQ(report["sources"].size(), 4u) << report.dump(2);
  const std::vector<bool> fetched = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(report["sources"][i]["fetched"], fetched[i]) << i;
  // The failed pages keep their snippets; the 2 MiB page gives a cut sentence
  // of its own text; the navigation-only page a sentence of its links.
  ASSERT_EQ(report["evidence"].size(), 4u);
  EXPECT_EQ(report["evidence"][0]["claim"], "Zorvik loop.");
  EXPECT_EQ(report["evidence"][0]["origin"], "snippet");
  EXPECT_EQ(report["evidence"][1]["origin"], "snippet");
  EXPECT_EQ(report["evidence"][2]["origin"], "page");
  EXPECT_LE(text::length(report["evidence"][2]["claim"].get<std::string>()), MAX_CLAIM_CHARS);
  EXPECT_EQ(report["evidence"][3]["claim"], "Home Zorvik menu");
  EXPECT_EQ(report["verified_coverage"], 0.5);
}

TEST_F(DeepResearchTest, AtMostTwoSourcesPerSiteAndNoneFromExcludedOnes) {
  std::vector<Json> hits;
  for (const char* path : {"/1", "/2", "/3"}) {
    hits.push_back({{"url", named("a.test", path)}, {"title", "a"}, {"description", "zorvik on a"}});
  }
  hits.push_back({{"url", named("sub.b.test", "/x")}, {"title", "b"}, {"description", "zorvik on b"}});
  hits.push_back({{"url", named("c.test", "/x")}, {"title", "c"}, {"description", "zorvik on c"}});
  hits.push_back({{"url", named("sentinel.test", "/x")}, {"title", "mine"}, {"description", "zorvik here"}});
  web_.search_hits(hits);
  ResearchRequest request;
  request.question = "zorvik";
  request.max_sources = 12;
  request.excluded_domains = {"b.test"};
  Json report = deep_research(*research_, request);
  std::vector<std::string> urls;
  for (const Json& source : report["sources"]) urls.push_back(source["url"]);
  EXPECT_EQ(urls, (std::vector<std::string>{named("a.test", "/1"), named("a.test", "/2"), named("c.test", "/x")}));

  // An official site may give more.
  request.official_domains = {"a.test"};
  web_.search_hits({hits[0], hits[1], hits[2]});
  report = deep_research(*research_, request);
  EXPECT_EQ(report["sources"].size(), 3u);
  EXPECT_TRUE(sentinel_.requests().empty());
}

}  // namespace
}  // namespace zorvik::research
