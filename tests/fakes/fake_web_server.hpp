// A web server on loopback standing in for the public web and the two search
// providers: fixture pages, redirects to a given Location, any content type
// and character set, slow, trickling and huge bodies, the Brave Search API's
// JSON answer and the metasearch fallback's HTML results page. It logs every
// request, so a test can show that nothing reached an address.
//
// Routes besides the fixture pages:
//   GET /res/v1/web/search   Brave: {"web": {"results": hits}} (or the reply
//                            set with brave_reply)
//   GET /html/               the metasearch results page of the same hits
//   GET /redirect?to=URL     302 to URL (status=N for another status)
//   GET /huge?bytes=N        N bytes of HTML, sent in pieces
//   GET /trickle?seconds=S   HTML, one small piece every 100 ms for S seconds
// Both search routes answer a query with the hits of the last search_answer
// whose text it contains (or that answer's status), else with search_hits.
// research_site() installs a small site for deep research.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::testing {

struct WebReply {
  WebReply() = default;
  WebReply(int status, std::string content_type, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), content_type(std::move(content_type)), body(std::move(body)), headers(std::move(headers)),
        delay(delay) {}

  int status = 200;
  // Left out of the reply when empty.
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

// The answer of both search routes for some queries.
struct SearchAnswer {
  std::vector<Json> hits;
  int status = 200;  // another status answers with that status and no hits
  std::chrono::milliseconds delay{0};
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;
};

class FakeWebServer {
 public:
  FakeWebServer() = default;
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  // Binds `address` (a loopback address) on `port` (0: any free one).
  void start(int port = 0, const std::string& address = "127.0.0.1");
  std::string url(const std::string& path = "") const { return server_.url() + path; }
  const std::string& address() const { return server_.address(); }
  int port() const { return server_.port(); }

  // Serves `reply` at `path` (without query) for every method.
  void page(const std::string& path, WebReply reply);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // The hits both search routes answer with: {"url", "title",
  // "description", "age"} objects as Brave writes them.
  void search_hits(std::vector<Json> hits);
  // Replaces Brave's answer (a status, a body that is not JSON, a delay):
  // for every query, or only for the query whose `q` is `query`.
  void brave_reply(WebReply reply, const std::string& query = "");

  // The answer for queries containing `contains` (the last one added that
  // matches wins).
  void search_answer(const std::string& contains, SearchAnswer answer);
  // A delay before every search answer.
  void search_delay(std::chrono::milliseconds delay);

  // A site for deep research, its pages addressed under `base` (this
  // server's address as the hits name it, "http://HOST:PORT"); `www_base`,
  // when given, is the same server under a "www." name. Serves:
  //   /guide            navigation before <main>, the main text about zorvik
  //   /docs             redirects to /docs/ (the trailing-slash form)
  //   /article, /mirror/article   one article at two addresses
  //   /markdown         text with a forged citation and Markdown characters
  //   /bidi             text with a right-to-left override
  //   /paren)           an address with an unbalanced ")"
  //   /menu             navigation only
  //   /empty-main       an empty <main> (its snippet is not on the page)
  //   /missing          404
  //   /loop             a redirect to itself
  //   /image            image/png
  // and answers with hits on them that depend on the query (the variants of
  // a question are told apart by their English suffixes): the bare question
  // finds /guide in five forms (utm_ parameters with the longest snippet, a
  // trailing slash, an upper-case host, www., https); "official
  // documentation" /docs, /article, /mirror/article, /empty-main and
  // /missing; "latest release notes" javascript:, data: and 127.0.0.1
  // addresses (never to be fetched), /markdown and /bidi; "technical
  // reference" (not asked when scoped to official sites) /paren), /menu,
  // /loop, /image and /missing again.
  void research_site(const std::string& base, const std::string& www_base = "");

  std::vector<LoggedRequest> requests() const;
  // How many requests had this path (query ignored).
  std::size_t count(const std::string& path) const;

  // The metasearch results page for hits, links wrapped as the engine does.
  static std::string metasearch_page(const std::vector<Json>& hits);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, WebReply> pages_;
  std::vector<Json> hits_;
  std::map<std::string, WebReply> brave_replies_;  // by query; "" for all
  std::vector<std::pair<std::string, SearchAnswer>> search_answers_;
  std::chrono::milliseconds search_delay_{0};
  std::vector<LoggedRequest> log_;
};

}  // namespace zorvik::testing
