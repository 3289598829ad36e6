// Times the desktop bridge in browser mode over loopback HTTP, each against
// the same exchange without the bridge:
//   - `get_locale_catalog` against a static fetch of a file holding the same
//     answer from the same server (goal: at most 2x);
//   - a call carrying a 2 MiB Arabic argument (`open_external`, which
//     refuses so long an address at once, so the bridge's transport and
//     decoding are what is timed) against a bare server that takes the same
//     body and gives the same answer (goal: at most 2x), and one that also
//     reads it as JSON;
//   - `bootstrap` in a fresh home with no model server, runtime built by the
//     call (goal: at most 0.5 s).
//
//   desktop_bench [--runs N]
//
// Prints medians next to the goals; a benchmark never fails.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/desktop/browser_server.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/platform/json.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "bench-token";

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()); }

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::vector<double> time_runs(int runs, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

void compare(const std::string& name, const std::vector<double>& bridge, const std::vector<double>& bare,
             const std::string& bare_name) {
  const double ours = median(bridge);
  const double theirs = median(bare);
  std::cout << name << ": median " << ours << " ms, " << bare_name << " " << theirs << " ms, ratio "
            << (theirs > 0 ? ours / theirs : 0) << " (goal: at most 2)\n";
}

httplib::Headers api_headers(int port) {
  return {{"Authorization", std::string("Bearer ") + TOKEN}, {"Host", "127.0.0.1:" + std::to_string(port)}};
}

std::string two_mib_arabic() {
  std::string text;
  while (text.size() < 2 * 1024 * 1024) text += "مرحبا بالعالم ";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::TempHome home;
  home.write("config/zorvik.json",
             json::dump({{"schema_version", 14},
                         {"models", {{"ollama_url", dead_url()}, {"llama_cpp_url", dead_url() + "/v1"},
                                     {"vllm_url", dead_url() + "/v1"}}}}));
  home.set_env("PATH", "/usr/bin:/bin");

  DesktopOptions options;
  options.ollama_probe_url = dead_url() + "/api/version";
  options.ollama_start.attempts = 1;
  DesktopAPI api(options);

  const std::string catalog = json::dump({{"result", api.call("get_locale_catalog", Json::array({"en"}))}});
  home.write("ui/index.html", "<!doctype html>");
  home.write("ui/catalog.json", catalog);
  BrowserServerOptions server_options;
  server_options.ui_root = home.path() / "ui";
  server_options.token = TOKEN;
  BrowserServer server(api, server_options);
  std::thread serving([&] { server.run(); });

  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto headers = api_headers(server.port());
  const auto bridge_call = [&] { client.Post("/api/get_locale_catalog", headers, "[\"en\"]", "application/json"); };
  const auto static_fetch = [&] { client.Get("/catalog.json", headers); };
  bridge_call();
  static_fetch();
  compare("get_locale_catalog in browser mode", time_runs(runs, bridge_call), time_runs(runs, static_fetch),
          "static fetch of the same bytes");

  // The same 2 MiB body to the bridge (decoded, checked, normalised) and to
  // a bare server that only takes it.
  const std::string big = json::dump(Json::array({two_mib_arabic()}));
  const std::string refused = json::dump({{"result", api.call("open_external", Json::array({two_mib_arabic()}))}});
  httplib::Server bare;
  bare.Post("/echo", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(refused, "application/json");
  });
  bare.set_tcp_nodelay(true);
  // The same with the body read as JSON, the least any receiver must do.
  bare.Post("/parse", [&](const httplib::Request& request, httplib::Response& response) {
    const Json parsed = Json::parse(request.body, nullptr, false);
    response.set_content(parsed.is_discarded() ? "" : refused, "application/json");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_serving([&] { bare.listen_after_bind(); });
  httplib::Client bare_client("127.0.0.1", bare_port);
  bare_client.set_keep_alive(true);
  bare_client.set_tcp_nodelay(true);
  const int big_runs = std::max(1, runs / 10);
  const auto big_call = [&] { client.Post("/api/open_external", headers, big, "application/json"); };
  const auto big_echo = [&] { bare_client.Post("/echo", big, "application/json"); };
  const auto big_parse = [&] { bare_client.Post("/parse", big, "application/json"); };
  big_call();
  big_echo();
  big_parse();
  const auto big_times = time_runs(big_runs, big_call);
  compare("2 MiB Arabic argument in browser mode", big_times, time_runs(big_runs, big_echo), "bare server");
  compare("2 MiB Arabic argument in browser mode", big_times, time_runs(big_runs, big_parse),
          "bare server parsing the JSON");
  bare.stop();
  bare_serving.join();
  server.stop();
  serving.join();

  // bootstrap in a fresh home each time, no model server answering.
  std::vector<double> bootstraps;
  for (int i = 0; i < std::max(1, runs / 40); ++i) {
    testing::TempHome fresh;
    fresh.write("config/zorvik.json", json::dump({{"schema_version", 14},
                                                  {"models", {{"ollama_url", dead_url()},
                                                              {"llama_cpp_url", dead_url() + "/v1"},
                                                              {"vllm_url", dead_url() + "/v1"}}}}));
    fresh.set_env("PATH", "/usr/bin:/bin");
    DesktopAPI cold(options);
    const auto start = Clock::now();
    cold.call("bootstrap", nullptr);
    bootstraps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::cout << "bootstrap, fresh home, no model server: median " << median(bootstraps) << " ms over "
            << bootstraps.size() << " runs (goal: at most 500 ms)\n";
  return 0;
}
