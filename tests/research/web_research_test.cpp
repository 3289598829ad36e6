#include "zorvik/research/web_research.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "fakes/fake_web_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/version.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/research/metasearch.hpp"
#include "zorvik/research/public_fetch.hpp"

namespace zorvik::research {
namespace {

using testing::FakeWebServer;
using testing::FixedResolver;
using testing::WebReply;

constexpr const char* PUBLIC_FAKE = "127.0.0.2";

// Two fakes: the "public web" on 127.0.0.2, which this test's WebResearch
// treats as public, and a sentinel on 127.0.0.1 (as this machine's own
// services would be), which must never see a request.
class WebResearchTest : public ::testing::Test {
 protected:
  WebResearchTest() {
    web_.start(0, PUBLIC_FAKE);
    sentinel_.start(0, "127.0.0.1");
  }

  std::unique_ptr<WebResearch> research(std::vector<std::string> public_addresses = {PUBLIC_FAKE}) {
    WebResearchOptions options;
    options.resolver = std::make_unique<FixedResolver>(std::map<std::string, std::vector<std::string>>{
        {"public.test", {PUBLIC_FAKE}},
        {"both.test", {PUBLIC_FAKE, "10.0.0.1"}},
        {"sentinel.test", {"127.0.0.1"}},
        {"docs.example.org", {"93.184.216.36"}}});
    for (const auto& address : public_addresses) options.treated_as_public.push_back(*net::IpAddress::parse(address));
    options.brave_url = web_.url();
    options.metasearch_url = web_.url("/html/");
    return std::make_unique<WebResearch>(std::move(options));
  }

  std::string named(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(web_.port()) + path;
  }

  testing::TempHome home_;
  FakeWebServer web_;
  FakeWebServer sentinel_;
};

// ----- fetching -----

TEST_F(WebResearchTest, FetchesAnHtmlPageAsText) {
  web_.page("/article", {200, "text/html; charset=utf-8",
                         "<html><head><title>Release notes</title>"
                         "<meta name=\"datePublished\" content=\"2026-03-01\"></head><body><h1>2.0</h1>"
                         "<script>var tracking = 1;</script><style>p{}</style><p>Faster search.</p></body></html>"});
  const auto rows = research()->fetch_many({web_.url("/article")}, 6000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), Json({{"url", web_.url("/article")},
                                  {"title", "Release notes"},
                                  {"published", "2026-03-01"},
                                  {"text", "Release notes\n2.0\nFaster search."},
                                  {"ok", true}})
                                .dump());
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("User-Agent"), "Zorvik/" + std::string(VERSION) + " (+local research agent)");
}

TEST_F(WebResearchTest, PageRowsForEachKindOfAnswer) {
  web_.page("/plain", {200, "text/plain; charset=windows-1256", "\xe3\xd1\xcd\xc8\xc7"});
  web_.page("/json", {200, "application/json", "{\"a\": 1}"});
  web_.page("/untitled", {200, "text/html", "<p>body only</p>"});
  web_.page("/empty", {200, "text/html", ""});
  web_.page("/image", {200, "image/png", "\x89PNG"});
  web_.page("/no-type", {200, "", "<p>hi</p>"});
  web_.page("/missing", {404, "text/html", "<p>gone</p>"});
  web_.page("/broken", {500, "text/plain", "oops"});
  web_.page("/long", {200, "text/plain", std::string(50, 'a') + "ي"});
  struct Row {
    const char* path;
    bool ok;
    const char* title_or_error;
    const char* text;
  };
  const Row rows[] = {
      {"/plain", true, nullptr, "مرحبا"},
      {"/json", true, nullptr, "{\"a\": 1}"},
      {"/untitled", true, nullptr, "body only"},
      {"/empty", true, nullptr, ""},
      {"/image", false, "المحتوى غير نصي", nullptr},
      {"/no-type", false, "المحتوى غير نصي", nullptr},
      {"/missing", false, "HTTP 404", nullptr},
      {"/broken", false, "HTTP 500", nullptr},
  };
  auto web = research();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto pages = web->fetch_many({web_.url(row.path)}, 6000);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["ok"], row.ok);
    EXPECT_EQ(pages[0]["url"], web_.url(row.path));
    if (row.ok) {
      EXPECT_EQ(pages[0]["title"], web_.url(row.path));  // no title element: the address
      EXPECT_EQ(pages[0]["text"], row.text);
      EXPECT_TRUE(pages[0]["published"].is_null());
    } else {
      EXPECT_NE(pages[0]["error"].get<std::string>().find(row.title_or_error), std::string::npos) << pages[0];
    }
  }
  const auto cut = web->fetch_many({web_.url("/long")}, 51);
  EXPECT_EQ(cut[0]["text"], std::string(50, 'a') + "ي");
  EXPECT_EQ(web->fetch_many({web_.url("/long")}, 50)[0]["text"], std::string(50, 'a'));
}

TEST_F(WebResearchTest, RedirectsArePassedThroughTheTestAtEveryHop) {
  web_.page("/final", {200, "text/html", "<title>Landed</title>"});
  web_.redirect("/relative", "/final", 301);
  web_.redirect("/by-name", named("public.test", "/final"), 307);
  web_.redirect("/chain", "/relative", 302);
  auto web = research();
  for (const char* path : {"/relative", "/by-name", "/chain"}) {
    SCOPED_TRACE(path);
    const auto rows = web->fetch_many({web_.url(path)}, 100);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["ok"], true) << rows[0];
    EXPECT_EQ(rows[0]["title"], "Landed");
  }
  EXPECT_EQ(web->fetch_many({web_.url("/by-name")}, 100)[0]["url"], named("public.test", "/final"));
}

TEST_F(WebResearchTest, RedirectToAnyLocalSpellingIsRefusedWithoutARequest) {
  const std::string port = std::to_string(sentinel_.port());
  const std::string targets[] = {
      sentinel_.url("/secret"),
      "http://localhost:" + port + "/secret",
      "http://localhost.:" + port + "/secret",
      "http://x.localhost:" + port + "/secret",
      "http://0x7f.1:" + port + "/secret",
      "http://2130706433:" + port + "/secret",
      "http://%31%32%37.0.0.1:" + port + "/secret",
      "http://１２７.０.０.１:" + port + "/secret",
      "http://[::ffff:127.0.0.1]:" + port + "/secret",
      "http://sentinel.test:" + port + "/secret",
      "http://both.test:" + std::to_string(web_.port()) + "/final",
      "http://user:pw@" + std::string(PUBLIC_FAKE) + ":" + std::to_string(web_.port()) + "/final",
      "file:///etc/passwd",
      "gopher://127.0.0.1:" + port + "/",
      "http://printer.local:" + port + "/",
      "http://[fe80::1%25lo]:" + port + "/",
  };
  web_.page("/final", {200, "text/html", "<title>should not be reached</title>"});
  auto web = research();
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string path = "/hop" + std::to_string(i);
    web_.redirect(path, targets[i]);
    const auto rows = web->fetch_many({web_.url(path)}, 100);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["ok"], false);
    EXPECT_EQ(rows[0]["error"], std::string(REDIRECT_NOT_PUBLIC_MESSAGE));
  }
  EXPECT_TRUE(sentinel_.requests().empty());
  EXPECT_EQ(web_.count("/final"), 0u);
}

TEST_F(WebResearchTest, RedirectLoopEnds) {
  web_.redirect("/loop", "/loop");
  const auto rows = research()->fetch_many({web_.url("/loop")}, 100);
  EXPECT_EQ(rows[0]["ok"], false);
  EXPECT_NE(rows[0]["error"].get<std::string>().find("TooManyRedirects"), std::string::npos);
  EXPECT_EQ(web_.count("/loop"), static_cast<std::size_t>(MAX_REDIRECTS + 1));
}

// The second layer on its own: a check that wrongly let a local address
// through (as a name that changed its answer would) is still stopped when
// the socket is about to open, and the peer never sees a packet.
TEST_F(WebResearchTest, ConnectTimeJudgeRefusesWhatTheFirstLayerMissed) {
  FixedResolver resolver({});
  const PublicAddressTest test(resolver, {*net::IpAddress::parse(PUBLIC_FAKE)});
  UrlCheck forged;
  forged.verdict = Verdict::Allowed;
  forged.url = "http://rebinding.test:" + std::to_string(sentinel_.port()) + "/secret";
  forged.host = "rebinding.test";
  forged.port = sentinel_.port();
  forged.addresses = {*net::IpAddress::parse(PUBLIC_FAKE), *net::IpAddress::parse("127.0.0.1")};
  // The public address has no listener on the sentinel's port; the
  // connection moves on to 127.0.0.1, which the judge refuses.
  web_.page("/secret", {200, "text/plain", "wrong server"});
  try {
    (void)get_public(forged, test, FetchOptions{}, {});
    FAIL() << "the fetch went through";
  } catch (const AddressRefusedError& error) {
    EXPECT_EQ(std::string(error.what()), NOT_PUBLIC_MESSAGE);
    EXPECT_NE(error.reason().find("127.0.0.1"), std::string::npos) << error.reason();
  } catch (const http::TransportError& error) {
    FAIL() << error.what();
  }
  EXPECT_TRUE(sentinel_.requests().empty());
  EXPECT_EQ(resolver.lookups(), 0);
}

TEST_F(WebResearchTest, HttpClientNeverFallsBackToTheSystemResolver) {
  http::Request request;
  request.url = "http://unpinned.invalid:1/";
  request.system_resolver = false;
  request.connect_timeout = 2;
  try {
    (void)http::send(request);
    FAIL() << "an unpinned name was resolved";
  } catch (const http::TransportError& error) {
    EXPECT_EQ(error.transport_kind(), http::TransportKind::ConnectError) << error.what();
  }
}

TEST_F(WebResearchTest, BodyIsCutAtTheLimitAndTheFetchEndsAtTheTotalTime) {
  FixedResolver resolver({});
  const PublicAddressTest test(resolver, {*net::IpAddress::parse(PUBLIC_FAKE)});
  const auto huge = test.check(web_.url("/huge?bytes=" + std::to_string(3 * MAX_PAGE_BYTES)));
  const http::Response response = get_public(huge, test, FetchOptions{}, {});
  EXPECT_TRUE(response.truncated);
  EXPECT_EQ(response.body.size(), MAX_PAGE_BYTES);

  FetchOptions short_total;
  short_total.total_seconds = 0.5;
  const auto trickle = test.check(web_.url("/trickle?seconds=5"));
  try {
    (void)get_public(trickle, test, short_total, {});
    FAIL() << "a trickling page outlived the total time";
  } catch (const http::TransportError& error) {
    EXPECT_EQ(error.transport_kind(), http::TransportKind::ReadTimeout) << error.what();
  }

  const auto rows = research()->fetch_many({web_.url("/huge?bytes=" + std::to_string(3 * MAX_PAGE_BYTES))}, 10);
  EXPECT_EQ(rows[0]["ok"], true);
  EXPECT_EQ(rows[0]["text"], "filler tex");
}

TEST_F(WebResearchTest, FetchManyKeepsDistinctPublicAddressesUpToEight) {
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) {
    web_.page("/p" + std::to_string(i), {200, "text/plain", "page " + std::to_string(i), {},
                                         std::chrono::milliseconds(150)});
    urls.push_back(web_.url("/p" + std::to_string(i)));
  }
  auto web = research();
  const auto first = web->fetch_many({urls[0], sentinel_.url("/x"), urls[0], "http://10.0.0.5/", urls[1]}, 100);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["text"], "page 0");
  EXPECT_EQ(first[1]["text"], "page 1");
  EXPECT_TRUE(web->fetch_many({sentinel_.url("/x"), "http://192.168.1.1/"}, 100).empty());

  const auto rows = web->fetch_many(urls, 100);
  ASSERT_EQ(rows.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i]["text"], "page " + std::to_string(i));
  EXPECT_EQ(web_.count("/p8"), 0u);
  EXPECT_LE(web->limit().peak(), 4);
  EXPECT_GE(web->limit().peak(), 2);
  EXPECT_TRUE(sentinel_.requests().empty());
}

// Resolves "public.test" to the public fake and nothing else, counting the
// lookups and asking for a stop at the chosen one.
class CountingResolver : public net::Resolver {
 public:
  explicit CountingResolver(int stop_at = 0) : stop_at_(stop_at) {}

  std::vector<net::IpAddress> resolve(const std::string& host) const override {
    if (++lookups_ == stop_at_) stop_.request_stop();
    if (host == "public.test") return {*net::IpAddress::parse(PUBLIC_FAKE)};
    throw net::ResolveError(host + ": not in the test table");
  }

  int lookups() const { return lookups_; }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  const int stop_at_;
  mutable std::atomic<int> lookups_{0};
  mutable std::stop_source stop_;
};

// The list comes from the model: a long one costs a bounded number of
// lookups, repeats cost none, and a stop between two lookups ends the batch.
TEST_F(WebResearchTest, FetchManyBoundsItsLookups) {
  web_.page("/p", {200, "text/plain", "page p"});
  web_.page("/q", {200, "text/plain", "page q"});
  const auto client = [](std::unique_ptr<CountingResolver> resolver) {
    WebResearchOptions options;
    options.resolver = std::move(resolver);
    options.treated_as_public = {*net::IpAddress::parse(PUBLIC_FAKE)};
    return std::make_unique<WebResearch>(std::move(options));
  };

  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("http://host" + std::to_string(i) + ".test/");
  many.push_back(named("public.test", "/p"));
  auto owned = std::make_unique<CountingResolver>();
  const CountingResolver& counted = *owned;
  EXPECT_TRUE(client(std::move(owned))->fetch_many(many, 100).empty());
  EXPECT_EQ(counted.lookups(), MAX_PAGE_CANDIDATES);
  EXPECT_EQ(web_.count("/p"), 0u);

  std::vector<std::string> repeated = {named("public.test", "/p")};
  for (int i = 0; i < 1000; ++i) repeated.push_back("http://same.test/");
  repeated.push_back(named("public.test", "/q"));
  owned = std::make_unique<CountingResolver>();
  const CountingResolver& repeats = *owned;
  const auto rows = client(std::move(owned))->fetch_many(repeated, 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["text"], "page q");
  EXPECT_EQ(repeats.lookups(), 3);

  owned = std::make_unique<CountingResolver>(3);
  const CountingResolver& stopping = *owned;
  const auto web = client(std::move(owned));
  EXPECT_THROW((void)web->fetch_many(many, 100, stopping.stop_token()), CancelledError);
  EXPECT_EQ(stopping.lookups(), 3);
}

// A page whose parse outgrows its limits (formatting elements rebuilt in
// every paragraph): a stop ends the batch while the page is being read.
TEST_F(WebResearchTest, AStopEndsTheReadingOfAPage) {
  std::string page = "<p>";
  for (int i = 0; i < 250; ++i) page += "<b id=" + std::to_string(i) + ">";
  while (page.size() + 4 <= MAX_PAGE_BYTES) page += "<p>x";
  web_.page("/hostile", {200, "text/html", page});
  auto web = research();
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  EXPECT_THROW((void)web->fetch_many({web_.url("/hostile")}, 100, source.get_token()), CancelledError);
  EXPECT_EQ(web->limit().in_use(), 0);
}

TEST(ConcurrencyLimit, StopTokenEndsTheWait) {
  ConcurrencyLimit limit(1);
  const auto held = limit.acquire({});
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  EXPECT_THROW((void)limit.acquire(source.get_token()), CancelledError);
  EXPECT_EQ(limit.in_use(), 1);
}

// ----- searching -----

SearchOptions options(std::optional<std::string> recency = std::nullopt, std::vector<std::string> domains = {},
                      int max_results = 6, bool official_only = false) {
  SearchOptions options;
  options.recency = std::move(recency);
  options.domains = std::move(domains);
  options.max_results = max_results;
  options.official_only = official_only;
  return options;
}

std::vector<Json> sample_hits(const FakeWebServer& web) {
  return {
      {{"url", "http://93.184.216.34/one"}, {"title", "One"}, {"description", "first"}, {"age", "2 days ago"}},
      {{"url", web.url("/local")}, {"title", "Not public here"}, {"description", "x"}},  // untreated in search
      {{"url", "http://10.0.0.5/intranet"}, {"title", "Intranet"}, {"description", "private"}},
      {{"url", "https://docs.example.org/guide"}, {"description", "docs"}, {"page_age", "ignored"}},
      {{"title", "no address"}},
      {{"url", "ftp://93.184.216.34/file"}, {"title", "ftp"}},
      {{"url", "https://[2606:4700::1111]/two"}, {"title", "Two"}, {"description", ""}, {"published", "2026"}},
  };
}

TEST_F(WebResearchTest, BraveRequestIsExactlyAsDocumented) {
  home_.set_env("BRAVE_SEARCH_API_KEY", "secret-key");
  web_.search_hits({});
  auto web = research({});
  (void)web->search("إصدار جديد", options("w", {}, 50));
  (void)web->search("release notes", options("year", {"https://Docs.Example.org/guide/", " b.org/ ", "  "}, 0));
  (void)web->search("plain", options("fortnight", {}, -3));
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/res/v1/web/search?q=%D8%A5%D8%B5%D8%AF%D8%A7%D8%B1%20%D8%AC%D8%AF%D9%8A%D8%AF&count=10"
            "&safesearch=moderate&search_lang=ar&freshness=pw");
  EXPECT_EQ(requests[1].target,
            "/res/v1/web/search?q=release%20notes%20site%3Adocs.example.org%20OR%20site%3Ab.org&count=1"
            "&safesearch=moderate&search_lang=en&freshness=py");
  EXPECT_EQ(requests[2].target, "/res/v1/web/search?q=plain&count=1&safesearch=moderate&search_lang=en");
  EXPECT_EQ(requests[0].headers.at("X-Subscription-Token"), "secret-key");
  EXPECT_EQ(requests[0].headers.at("Accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("Api-Version"), "2023-01-01");
}

TEST_F(WebResearchTest, BraveHitsBecomeRowsOfPublicAddressesOnly) {
  home_.set_env("BRAVE_SEARCH_API_KEY", "k");
  web_.search_hits(sample_hits(web_));
  auto web = research({});
  const auto rows = web->search("q", {});
  ASSERT_EQ(rows.size(), 3u);
  Json first = rows[0];
  EXPECT_TRUE(time::parse_iso(first["retrieved_at"].get<std::string>()).has_value());
  first.erase("retrieved_at");
  EXPECT_EQ(first.dump(), Json({{"title", "One"},
                                {"url", "http://93.184.216.34/one"},
                                {"snippet", "first"},
                                {"published", "2 days ago"},
                                {"domain", "93.184.216.34"},
                                {"provider", "brave"}})
                              .dump());
  EXPECT_EQ(rows[1]["title"], std::string(UNTITLED));
  EXPECT_EQ(rows[1]["domain"], "docs.example.org");
  EXPECT_TRUE(rows[1]["published"].is_null());
  EXPECT_EQ(rows[2]["published"], "2026");
  EXPECT_EQ(rows[2]["domain"], "2606:4700::1111");
  EXPECT_EQ(web->search("q", options(std::nullopt, {}, 1)).size(), 1u);

  const auto only_docs = web->search("q", options(std::nullopt, {"example.org"}));
  ASSERT_EQ(only_docs.size(), 1u);
  EXPECT_EQ(only_docs[0]["url"], "https://docs.example.org/guide");
  EXPECT_TRUE(web->search("q", options(std::nullopt, {"xample.org"})).empty());
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST_F(WebResearchTest, BraveFailuresPropagateAndMarkOnlyTheirGroup) {
  home_.set_env("BRAVE_SEARCH_API_KEY", "k");
  web_.search_hits(sample_hits(web_));
  web_.brave_reply({401, "application/json", "{\"error\": \"bad key\"}"}, "unauthorised");
  web_.brave_reply({429, "application/json", "{}"}, "limited");
  web_.brave_reply({500, "text/plain", "boom"}, "broken");
  web_.brave_reply({200, "text/html", "<html>not json</html>"}, "garbled");
  web_.brave_reply({200, "application/json", "{\"web\": {}}"}, "empty");
  web_.brave_reply({302, "text/plain", "", {{"Location", sentinel_.url("/steal")}}}, "moved");
  auto web = research({});
  EXPECT_THROW((void)web->search("unauthorised", {}), http::HttpStatusError);
  EXPECT_THROW((void)web->search("garbled", {}), ValidationError);
  EXPECT_TRUE(web->search("empty", {}).empty());
  // No redirect is followed, so the key never leaves for another host.
  EXPECT_THROW((void)web->search("moved", {}), ValidationError);

  const auto groups = web->search_many({"unauthorised", "fine", "limited", "broken", "garbled"}, {});
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[1]["query"], "fine");
  EXPECT_EQ(groups[1]["results"].size(), 3u);
  EXPECT_FALSE(groups[1].contains("error"));
  for (const int i : {0, 2, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(groups[i]["results"].empty());
    EXPECT_FALSE(groups[i]["error"].get<std::string>().empty());
  }
  EXPECT_NE(groups[0]["error"].get<std::string>().find("401"), std::string::npos);
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST_F(WebResearchTest, BraveTimeOutMarksTheGroup) {
  home_.set_env("BRAVE_SEARCH_API_KEY", "k");
  web_.brave_reply({200, "application/json", "{}", {}, std::chrono::milliseconds(1500)}, "slow");
  WebResearchOptions options;
  options.resolver = std::make_unique<FixedResolver>(std::map<std::string, std::vector<std::string>>{});
  options.timeout_seconds = 0.5;
  options.brave_url = web_.url();
  const WebResearch web(std::move(options));
  const auto groups = web.search_many({"slow"}, {});
  EXPECT_NE(groups[0]["error"].get<std::string>().find("ReadTimeout"), std::string::npos) << groups[0];
}

TEST_F(WebResearchTest, MetasearchFallbackWithoutAKey) {
  web_.search_hits(sample_hits(web_));
  auto web = research({});
  // The engine's page holds seven hits; the fallback takes the first six
  // (the number asked for), of which two are public.
  const auto rows = web->search("zorvik agent", options("m"));
  ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
  EXPECT_EQ(rows[0]["url"], "http://93.184.216.34/one");
  EXPECT_EQ(rows[0]["title"], "One");
  EXPECT_EQ(rows[0]["snippet"], "first");
  EXPECT_TRUE(rows[0]["published"].is_null());
  EXPECT_EQ(rows[0]["provider"], std::string(METASEARCH_PROVIDER_ID));
  EXPECT_EQ(rows[1]["url"], "https://docs.example.org/guide");
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/html/?q=zorvik%20agent&kl=wt-wt&kp=-1&df=m");
  EXPECT_EQ(web_.count("/res/v1/web/search"), 0u);
}

// Searches and pages go straight to their hosts whatever proxy the
// environment names (here one on this machine, given as an address).
TEST_F(WebResearchTest, ProxyVariablesAreNotUsed) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    home_.set_env(name, sentinel_.url());
  }
  home_.set_env("NO_PROXY", std::nullopt);
  home_.set_env("no_proxy", std::nullopt);
  web_.search_hits(sample_hits(web_));
  web_.page("/article", {200, "text/plain", "article text"});
  auto web = research();

  const auto fallback = web->search("zorvik", options());
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(fallback[0]["provider"], std::string(METASEARCH_PROVIDER_ID));
  home_.set_env("BRAVE_SEARCH_API_KEY", "k");
  const auto groups = web->search_many({"zorvik"}, options());
  EXPECT_FALSE(groups[0].contains("error")) << groups[0];
  EXPECT_FALSE(groups[0]["results"].empty());
  const auto pages = web->fetch_many({web_.url("/article")}, 100);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["text"], "article text");
  EXPECT_TRUE(sentinel_.requests().empty());
}

TEST(MetasearchPage, HitsUnwrappedAdsLeftOut) {
  const auto hits = parse_metasearch_page(FakeWebServer::metasearch_page(
      {{{"url", "https://a.example/x?y=1&z=%20"}, {"title", "A & B"}, {"description", "about <a>"}}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dump(), Json({{"href", "https://a.example/x?y=1&z=%20"}, {"title", "A & B"}, {"body", "about <a>"}}).dump());
  EXPECT_TRUE(parse_metasearch_page("<html>nothing</html>").empty());
}

TEST_F(WebResearchTest, SearchRefusals) {
  auto web = research({});
  try {
    (void)web->search("   ", {});
    FAIL();
  } catch (const ResearchError& error) {
    EXPECT_EQ(std::string(error.what()), EMPTY_QUERY_MESSAGE);
  }
  try {
    (void)web->search("q", options(std::nullopt, {" / ", ""}, 6, true));
    FAIL();
  } catch (const ResearchError& error) {
    EXPECT_EQ(std::string(error.what()), OFFICIAL_DOMAIN_MESSAGE);
  }
  EXPECT_THROW((void)web->search_many({"", "  "}, {}), ResearchError);
  EXPECT_TRUE(web_.requests().empty());

  web_.search_hits({});
  const auto groups = web->search_many({"a", "a ", "", "b", "c", "d", "e", "f", "g"}, {});
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[0]["query"], "a");
  EXPECT_EQ(groups[5]["query"], "f");
}

TEST(CleanDomain, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://Docs.Example.org/path", "docs.example.org"},
      {".example.org/", "example.org"},
      {"  Example.ORG  ", "example.org"},
      {"http://", ""},
      {"/", ""},
      {"ftp://files.example.net:21/x", "files.example.net"},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(clean_domain(input), expected);
  }
  EXPECT_TRUE(has_arabic("what is مرحبا"));
  EXPECT_FALSE(has_arabic("hello ݐ"));  // U+0750 lies outside U+0600..U+06FF
}

}  // namespace
}  // namespace zorvik::research
