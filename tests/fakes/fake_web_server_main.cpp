// Runs the fake web server by hand:
//   build/tests/fakes/fake_web_server [--address 127.0.0.1] [--port 8088]
// It serves a few fixture pages, answers Brave's search path and the
// metasearch results page with two public hits and two private ones, and
// prints every request it receives. To try the web tools against it:
//   ZORVIK_BRAVE_SEARCH_URL=http://127.0.0.1:8088 BRAVE_SEARCH_API_KEY=any zorvik tool web_search '{"query": "zorvik"}'
//   ZORVIK_METASEARCH_URL=http://127.0.0.1:8088/html/ zorvik tool web_search '{"query": "zorvik"}'
// The search keeps the public hits and drops the private ones; fetching
// http://127.0.0.1:8088/article is refused and nothing reaches the log.
//
// With --research it serves the deep research site instead (see
// FakeWebServer::research_site), its hits naming this server's address; for
// `zorvik research` to fetch its pages the address must be a public one, for
// example 93.184.216.34 added to the loopback interface of a private network
// namespace (unshare -n). --search-delay-ms N delays every search answer.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/fake_web_server.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 8088;
  bool research = false;
  int delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--research") == 0) research = true;
    if (i + 1 < argc && std::strcmp(argv[i], "--address") == 0) address = argv[++i];
    if (i + 1 < argc && std::strcmp(argv[i], "--port") == 0) port = std::stoi(argv[++i]);
    if (i + 1 < argc && std::strcmp(argv[i], "--search-delay-ms") == 0) delay_ms = std::stoi(argv[++i]);
  }
  zorvik::testing::FakeWebServer server;
  server.page("/article", {200, "text/html; charset=utf-8",
                           "<html><head><title>An article</title><meta property=\"article:published_time\" "
                           "content=\"2026-01-02\"></head><body><h1>Heading</h1><script>var x;</script>"
                           "<p>Body text.</p></body></html>"});
  server.page("/arabic-1256", {200, "text/html; charset=windows-1256",
                               "<html><head><title>\xe3\xd1\xcd\xc8\xc7</title></head><body>\xe3\xd1\xcd\xc8\xc7</body></html>"});
  server.page("/image.png", {200, "image/png", "\x89PNG\r\n"});
  server.start(port, address);
  const std::string self = server.url();
  server.search_delay(std::chrono::milliseconds(delay_ms));
  if (research) {
    server.research_site(self);
  } else {
    server.search_hits({
        {{"url", "http://93.184.216.34/public-one"}, {"title", "A public page"}, {"description", "kept"}, {"age", "2 days ago"}},
        {{"url", self + "/article"}, {"title", "This server"}, {"description", "dropped: loopback"}},
        {{"url", "http://10.0.0.5/intranet"}, {"title", "Intranet"}, {"description", "dropped: private-use"}},
        {{"url", "https://[2606:4700::1111]/public-two"}, {"title", "Another public page"}, {"description", "kept"}},
    });
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "fake web server on " << self << " (Brave: " << self << ", metasearch: " << self << "/html/)"
            << std::endl;
  std::size_t printed = 0;
  while (stopping == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto requests = server.requests();
    for (; printed < requests.size(); ++printed) {
      std::cout << requests[printed].method << " " << requests[printed].target << std::endl;
    }
  }
  return 0;
}
