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
  std::vector<LoggedRequest> log_;
};

}  // namespace zorvik::testing
