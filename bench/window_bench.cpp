// The desktop window's costs, under a virtual display
// (xvfb-run -a -s "-screen 0 1400x900x24" build-bench/bench/window_bench):
//   - process start to the page's first painted frame (two animation frames
//     after the document is parsed), and the page's `bootstrap` on a fresh
//     home with no model server, which builds the runtime after the paint;
//     median of RUNS fresh processes each;
//   - round trips from the page's own transport: get_locale_catalog against
//     a bare echo through the same handler, and a 2 MiB Arabic argument
//     through the API against its echo; medians in milliseconds;
//   - the window process's resident memory after the page settled.
// The parent runs itself as a child once per measured start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/desktop/window.hpp"
#include "zorvik/platform/json.hpp"

namespace {

namespace stdfs = std::filesystem;
using zorvik::Json;
using Clock = std::chrono::steady_clock;

// Number of fresh child processes measured for start and bootstrap; with 7 the median is the
// fourth sorted value.
constexpr int RUNS = 7;
// The parent stamps its steady clock here just before launching, so the child's timings include
// process start, relying on the steady clock being shared across processes.
constexpr const char* SPAWNED = "ZORVIK_BENCH_SPAWNED_NS";

long long now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// "VmRSS:" is six characters; atol skips the spaces after it and stops at " kB", so "VmRSS:   5120
// kB" gives 5120. A missing line gives 0.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Injected into the page. It waits two animation frames before reporting the paint, then polls
// every 10 ms until the page marks itself ready. It optionally times round trips, then posts the
// results and closes the window. BENCH_ROUND_TRIPS is defined by the prefix run_child puts before
// it.
const char* SCRIPT = R"JS(
(async () => {
  const post = (method, args) => window.webkit.messageHandlers.zorvik.postMessage({method, args});
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await post("bench.painted", null);
  const wait = async () => { while (!document.documentElement.dataset.ready) await new Promise((r) => setTimeout(r, 10)); };
  await wait();
  // The page's clock is coarse (about a millisecond): the mean over many
  // calls in a row.
  const time = async (method, args, count) => {
    const start = performance.now();
    for (let i = 0; i < count; i += 1) await post(method, args);
    return (performance.now() - start) / count;
  };
  const result = {};
  if (BENCH_ROUND_TRIPS) {
    result.catalog = await time("get_locale_catalog", ["ar"], 1000);
    result.echo = await time("bench.echo", ["ar"], 1000);
    const big = "زورفيك ".repeat(Math.ceil((2 * 1024 * 1024) / 13));
    result.big_catalog = await time("get_locale_catalog", [big], 15);
    result.big_echo = await time("bench.echo", [big], 15);
  }
  await post("bench.done", result);
  window.close();
})();
)JS";

int run_child(bool round_trips) {
  // Stamp written by run_self into the environment before popen; every "_ms" value below is
  // measured from it.
  const long long spawned = std::atoll(std::getenv(SPAWNED));
  zorvik::testing::TempHome home;
  // The model URL points at port 9 on loopback, as does the probe below, so no model server
  // answers during bootstrap.
  home.write("config/zorvik.json",
             R"({"schema_version": 14, "models": {"ollama_url": "http://127.0.0.1:9", "local_runtime": "llama_cpp"}})");
  zorvik::DesktopOptions api_options;
  api_options.home = home.path();
  api_options.config_path = home.path() / "config" / "zorvik.json";
  api_options.ollama_probe_url = "http://127.0.0.1:9/api/version";
  zorvik::DesktopAPI api(api_options);
  Json report = Json::object();
  std::mutex mutex;
  zorvik::WindowHandlers handlers;
  handlers.attach = [](zorvik::WindowPage*) {};
  // Only the bench.* methods are answered here; every other method goes through the desktop API.
  // bench.echo returns its arguments unchanged, giving the transport's baseline for comparison.
  handlers.call = [&](const std::string& method, const Json& arguments) -> Json {
    if (method == "bench.echo") return arguments;
    if (method == "bench.painted") {
      std::lock_guard lock(mutex);
      report["paint_ms"] = (now_ns() - spawned) / 1e6;
      return nullptr;
    }
    if (method == "bench.done") {
      std::lock_guard lock(mutex);
      report["round_trips"] = arguments;
      // Taken when the page reports done, after its run has settled.
      report["rss_kib"] = resident_kib();
      return nullptr;
    }
    // Every API call is timed, but only bootstrap's duration is kept.
    const auto start = Clock::now();
    Json result = api.call(method, arguments);
    if (method == "bootstrap") {
      std::lock_guard lock(mutex);
      report["bootstrap_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return result;
  };
  handlers.closed = [&] { api.shutdown(); };
  zorvik::WindowOptions options;
  options.page_root = zorvik::materialized_resources() / "ui";
  options.data_directory = home.path() / "webview";
  options.test_script = std::string("const BENCH_ROUND_TRIPS = ") + (round_trips ? "true" : "false") + ";\n" + SCRIPT;
  // Taken before the window host starts, so it covers process start plus the temporary home and
  // API construction.
  report["window_opened_ms"] = (now_ns() - spawned) / 1e6;
  const int status = zorvik::run_window(options, handlers);
  // Printed as one JSON line after run_window returns; run_self reads the last line of output.
  std::cout << zorvik::json::dump(report) << std::endl;
  return status;
}

// The stamp is taken while building the command, so shell and env startup count toward the child's
// times. A missing or unparsable report yields an empty Json, which main treats as a run that
// reported nothing.
Json run_self(const std::string& self, bool round_trips) {
  const std::string command = "env " + std::string(SPAWNED) + "=" + std::to_string(now_ns()) + " '" + self + "' " +
                              (round_trips ? "--child-round-trips" : "--child");
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) pclose(pipe);
  // The report is the child's last line.
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto line = output.rfind('\n');
  return zorvik::json::try_parse(line == std::string::npos ? output : output.substr(line + 1)).value_or(Json());
}

// Sorts a copy. Even counts take the upper middle: {1,2,3,4} gives 3. Empty gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Child modes are handled before anything else, so a child never checks availability or spawns
  // children of its own.
  if (mode == "--child" || mode == "--child-round-trips") return run_child(mode == "--child-round-trips");
  if (const auto reason = zorvik::window_unavailable_reason()) {
    std::cerr << *reason << "\n";
    return 1;
  }
  // The children are started from this same executable.
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  std::vector<double> paints, bootstraps, opened;
  for (int run = 0; run < RUNS; ++run) {
    const Json report = run_self(self, false);
    // Runs missing either value are skipped, so medians may cover fewer than RUNS; the printed
    // count shows how many remain.
    if (!report.contains("paint_ms") || !report.contains("bootstrap_ms")) {
      std::cerr << "run " << run << " reported nothing\n";
      continue;
    }
    paints.push_back(report["paint_ms"].get<double>());
    opened.push_back(report["window_opened_ms"].get<double>());
    bootstraps.push_back(report["bootstrap_ms"].get<double>());
  }
  std::printf("start to first painted frame: median %.1f ms over %zu runs (goal <= 1000)\n", median(paints),
              paints.size());
  std::printf("  of which before the window host starts (home, API object): median %.1f ms\n", median(opened));
  std::printf("bootstrap, fresh home, no model server: median %.1f ms (goal <= 500)\n", median(bootstraps));
  zorvik::bench::at_most("window: start to first painted frame", median(paints), "ms", 1000);
  zorvik::bench::at_most("window: bootstrap, fresh home, no model server", median(bootstraps), "ms", 500);
  // One extra child runs the round trips; its own start timings are not used.
  const Json trips = run_self(self, true);
  if (!trips.contains("round_trips")) {
    std::cerr << "the round-trip run reported nothing\n";
    return 1;
  }
  const Json& r = trips["round_trips"];
  std::printf("get_locale_catalog round trip: mean %.3f ms; bare echo %.3f ms; ratio %.2f (goal <= 2)\n",
              r["catalog"].get<double>(), r["echo"].get<double>(),
              r["catalog"].get<double>() / std::max(r["echo"].get<double>(), 1e-6));
  std::printf("2 MiB Arabic argument: through the API %.1f ms; echo %.1f ms (means); ratio %.2f (goal <= 2)\n",
              r["big_catalog"].get<double>(), r["big_echo"].get<double>(),
              r["big_catalog"].get<double>() / std::max(r["big_echo"].get<double>(), 1e-6));
  // The value is in KiB, divided by 1024 to show MiB.
  std::printf("window process resident memory after the run: %.1f MiB (the web processes apart)\n",
              trips["rss_kib"].get<double>() / 1024.0);
  zorvik::bench::ratio_at_most("window: get_locale_catalog round trip", r["catalog"].get<double>(), "ms",
                               {"a bare echo", r["echo"].get<double>()}, 2);
  zorvik::bench::ratio_at_most("window: 2 MiB Arabic argument", r["big_catalog"].get<double>(), "ms",
                               {"its echo", r["big_echo"].get<double>()}, 2);
  zorvik::bench::shown("window: resident memory (web processes apart)", trips["rss_kib"].get<double>() / 1024.0,
                       "MiB");
  return 0;
}
