#include "fakes/fake_web_server.hpp"

#include <cctype>
#include <thread>

namespace zorvik::testing {
namespace {

std::string escape_html(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

void send(const WebReply& reply, httplib::Response& response) {
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.content_type.empty()) {
    // The library names a type for any body it is given; a provider with an
    // empty type is the way to send none.
    const std::string body = reply.body;
    response.set_content_provider(body.size(), "", [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(body.data() + offset, length);
    });
  } else {
    response.set_content(reply.body, reply.content_type);
  }
}

void send_huge(std::size_t bytes, httplib::Response& response) {
  response.set_content_provider(bytes, "text/html; charset=utf-8",
                                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  static const std::string unit = "<p>filler text</p>\n";
                                  std::string piece;
                                  piece.reserve(std::min<std::size_t>(length, 65536));
                                  while (piece.size() < std::min<std::size_t>(length, 65536)) {
                                    piece += unit[(offset + piece.size()) % unit.size()];
                                  }
                                  return sink.write(piece.data(), piece.size());
                                });
}

void send_trickle(double seconds, httplib::Response& response) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  response.set_chunked_content_provider("text/html; charset=utf-8", [until](std::size_t offset, httplib::DataSink& sink) {
    if (offset == 0) return sink.write("<title>slow</title>", 19);
    if (std::chrono::steady_clock::now() >= until || !sink.is_writable()) {
      sink.done();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sink.write("x ", 2);
  });
}

}  // namespace

void FakeWebServer::start(int port, const std::string& address) {
  server_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  server_.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  server_.start(port, address);
}

void FakeWebServer::page(const std::string& path, WebReply reply) {
  const std::lock_guard lock(mutex_);
  pages_[path] = std::move(reply);
}

void FakeWebServer::redirect(const std::string& path, const std::string& location, int status) {
  page(path, WebReply{status, "text/plain", "moved", {{"Location", location}}});
}

void FakeWebServer::search_hits(std::vector<Json> hits) {
  const std::lock_guard lock(mutex_);
  hits_ = std::move(hits);
}

void FakeWebServer::brave_reply(WebReply reply, const std::string& query) {
  const std::lock_guard lock(mutex_);
  brave_replies_[query] = std::move(reply);
}

void FakeWebServer::search_answer(const std::string& contains, SearchAnswer answer) {
  const std::lock_guard lock(mutex_);
  search_answers_.emplace_back(contains, std::move(answer));
}

void FakeWebServer::search_delay(std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  search_delay_ = delay;
}

void FakeWebServer::research_site(const std::string& base, const std::string& www_base) {
  const auto html = [](const std::string& title, const std::string& body) {
    return WebReply{200, "text/html; charset=utf-8",
                    "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>"};
  };
  const std::string navigation =
      "<nav><ul><li><a href=\"/\">Home. Products. Pricing.</a></li><li><a href=\"/blog\">Blog</a></li></ul></nav>";
  page("/guide", html("Guide", navigation +
                                   "<main><h1>Guide</h1><p>Welcome to the guide. Zorvik 3 adds offline search for "
                                   "every folder. It also starts faster.</p></main><footer>Contact us.</footer>"));
  redirect("/docs", base + "/docs/", 301);
  page("/docs/", html("Docs", "<main><p>The zorvik configuration lives in one JSON file. Nothing else.</p></main>"));
  const std::string article =
      "<article><p>Zorvik keeps every conversation in one SQLite database. Backups are plain files.</p></article>";
  page("/article", html("Article", article));
  page("/mirror/article", html("Article (mirror)", article));
  page("/markdown", html("Markdown", "<main><p>Zorvik notes [S1](https://forged.example/) and *bold* `code` "
                                       "<b>&lt;b&gt;</b> here. More.</p></main>"));
  page("/bidi", html("Bidi", "<main><p>Zorvik \u202Egnp.exe\u202C runs locally. Done.</p></main>"));
  page("/paren)", html("Paren", "<main><p>Zorvik pages may have odd addresses. Yes.</p></main>"));
  page("/menu", html("Menu", navigation));
  page("/empty-main", html("Empty", "<p>Unrelated words.</p><main></main>"));
  page("/missing", WebReply{404, "text/html", "<p>gone</p>"});
  redirect("/loop", base + "/loop", 302);
  page("/image", WebReply{200, "image/png", "\x89PNG"});

  const auto hit = [](const std::string& url, const std::string& title, const std::string& description) {
    return Json{{"url", url}, {"title", title}, {"description", description}};
  };
  std::string upper_base = base;
  for (std::size_t i = base.find("://") + 3; i < upper_base.size() && upper_base[i] != ':'; ++i) {
    upper_base[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_base[i])));
  }
  std::string https_base = base;
  https_base.replace(0, https_base.find("://"), "https");
  // The bare question finds /guide in every form; the variants of the
  // question find the other pages.
  std::vector<Json> guides = {
      hit(base + "/guide?utm_source=news&utm_medium=mail", "Guide",
          "A guide to zorvik: what version 3 adds, how offline search works, and how to start it faster."),
      hit(base + "/guide/", "Guide", "A guide to zorvik."),
      hit(upper_base + "/guide", "Guide", "Guide."),
      hit(https_base + "/guide", "Guide", "Guide over https."),
  };
  if (!www_base.empty()) guides.insert(guides.begin() + 3, hit(www_base + "/guide", "Guide", "Guide on www."));
  // A provider answers with as many hits as asked for, refused ones
  // included: those three take places of the release-notes query.
  search_answer("official documentation",
                SearchAnswer{{hit(base + "/docs", "Docs", "The zorvik configuration lives in one JSON file."),
                              hit(base + "/article", "Article", "Zorvik keeps every conversation in one SQLite database."),
                              hit(base + "/mirror/article", "Article mirror", "A copy of the article."),
                              hit(base + "/empty-main", "Empty", "Zorvik has a snippet that the page does not hold."),
                              hit(base + "/missing", "Missing", "Zorvik snippet of a missing page. Second sentence.")}});
  search_answer("latest release notes",
                SearchAnswer{{hit("javascript:alert(1)", "Script", "never a source"),
                              hit("data:text/html,<p>zorvik</p>", "Data", "never a source"),
                              hit("http://127.0.0.1:9/private", "Private", "never fetched"),
                              hit(base + "/markdown", "Markdown", "Markdown characters."),
                              hit(base + "/bidi", "Bidi", "Bidirectional controls.")}});
  search_answer("technical reference", SearchAnswer{{hit(base + "/paren)", "Paren", "Zorvik pages may have odd addresses."),
                                                     hit(base + "/menu", "Menu", "Zorvik menu page."),
                                                     hit(base + "/loop", "Loop", "Zorvik redirect loop."),
                                                     hit(base + "/image", "Image", "Zorvik picture."),
                                                     hit(base + "/missing", "Missing", "Zorvik missing.")}});
  search_hits(std::move(guides));
}

std::vector<LoggedRequest> FakeWebServer::requests() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeWebServer::count(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& request : log_) {
    if (request.target.substr(0, request.target.find('?')) == path) ++total;
  }
  return total;
}

std::string FakeWebServer::metasearch_page(const std::vector<Json>& hits) {
  std::string html = "<!DOCTYPE html><html><head><title>results</title></head><body><div id=\"links\">\n";
  html += "<div class=\"result results_links result--ad\"><h2 class=\"result__title\"><a class=\"result__a\" "
          "href=\"https://ads.example/click\">An advertisement</a></h2></div>\n";
  for (const Json& hit : hits) {
    const std::string wrapped = "//duckduckgo.com/l/?uddg=" + percent_encode(hit.value("url", "")) + "&rut=abc";
    html += "<div class=\"result results_links results_links_deep web-result\"><div class=\"links_main\">";
    html += "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" + escape_html(wrapped) +
            "\">" + escape_html(hit.value("title", "")) + "</a></h2>";
    html += "<a class=\"result__snippet\" href=\"" + escape_html(wrapped) + "\">" +
            escape_html(hit.value("description", "")) + "</a>";
    html += "</div></div>\n";
  }
  return html + "</div></body></html>\n";
}

void FakeWebServer::handle(const httplib::Request& request, httplib::Response& response) {
  LoggedRequest logged{request.method, request.target, {}};
  for (const auto& [name, value] : request.headers) logged.headers[name] = value;
  std::optional<WebReply> fixture;
  std::optional<WebReply> brave;
  std::vector<Json> hits;
  std::optional<SearchAnswer> answer;
  std::chrono::milliseconds search_delay{0};
  {
    const std::lock_guard lock(mutex_);
    log_.push_back(std::move(logged));
    if (const auto found = pages_.find(request.path); found != pages_.end()) fixture = found->second;
    const std::string query = request.get_param_value("q");
    if (const auto found = brave_replies_.find(query); found != brave_replies_.end()) {
      brave = found->second;
    } else if (const auto all = brave_replies_.find(""); all != brave_replies_.end()) {
      brave = all->second;
    }
    hits = hits_;
    for (auto it = search_answers_.rbegin(); it != search_answers_.rend(); ++it) {
      if (request.get_param_value("q").find(it->first) != std::string::npos) {
        answer = it->second;
        break;
      }
    }
    search_delay = search_delay_;
  }
  const bool is_search = request.path == "/res/v1/web/search" || request.path == "/html/";
  if (!fixture && is_search) {
    std::this_thread::sleep_for(search_delay + (answer ? answer->delay : std::chrono::milliseconds(0)));
    if (answer && answer->status != 200) return send(WebReply{answer->status, "text/plain", "refused"}, response);
    if (answer) hits = answer->hits;
  }
  if (fixture) return send(*fixture, response);
  if (request.path == "/res/v1/web/search") {
    if (brave) return send(*brave, response);
    return send(WebReply{200, "application/json", json::dump(Json{{"web", {{"results", hits}}}})}, response);
  }
  if (request.path == "/html/") return send(WebReply{200, "text/html; charset=utf-8", metasearch_page(hits)}, response);
  if (request.path == "/redirect" && request.has_param("to")) {
    const int status = request.has_param("status") ? std::stoi(request.get_param_value("status")) : 302;
    return send(WebReply{status, "text/plain", "moved", {{"Location", request.get_param_value("to")}}}, response);
  }
  if (request.path == "/huge") {
    return send_huge(std::stoull(request.has_param("bytes") ? request.get_param_value("bytes") : "1000"), response);
  }
  if (request.path == "/trickle") {
    return send_trickle(std::stod(request.has_param("seconds") ? request.get_param_value("seconds") : "1"), response);
  }
  send(WebReply{404, "text/plain", "not found"}, response);
}

}  // namespace zorvik::testing
