// Times the setup's inspection, which runs at every start: a fresh
// application home, nothing listening on the Ollama port, the machine's own
// search path (so the version commands of what is installed really run).
// For scale it also times one `git --version` alone.
//
//   setup_inspect_bench [--runs N]
//
// Prints the median, the fastest and the slowest run next to the goal; a
// benchmark never fails.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/installation/setup_manager.hpp"
#include "zorvik/platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  double median = 0;
  double fastest = 0;
  double slowest = 0;
};

template <typename Work>
Summary measure(int runs, Work&& work) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    work();
    times.push_back(milliseconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return Summary{times[times.size() / 2], times.front(), times.back()};
}

void print(const std::string& name, const Summary& summary) {
  std::cout << name << ": median " << summary.median << " ms, fastest " << summary.fastest << " ms, slowest "
            << summary.slowest << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  zorvik::testing::TempHome home;
  zorvik::Settings settings;
  settings.project_root = home.path();
  settings.models.ollama_url = "http://127.0.0.1:" + std::to_string(zorvik::testing::unused_loopback_port());
  const zorvik::SetupManager manager(settings);

  bool ready = true;
  const Summary inspect = measure(runs, [&] { ready = manager.inspect()["ready"].get<bool>(); });
  const auto git = zorvik::process::find_program("git");
  std::cout << "runs: " << runs << " (ready: " << (ready ? "yes" : "no") << ")\n";
  print("inspect", inspect);
  zorvik::bench::Peer peer{"git --version alone", std::nullopt};
  if (git) {
    const Summary alone = measure(runs, [&] { zorvik::process::run({git->string(), "--version"}); });
    print("git --version alone", alone);
    peer.value = alone.median;
  }
  std::cout << "goal: inspect median at most 250 ms\n" << std::flush;
  zorvik::bench::at_most("setup inspect median", inspect.median, "ms", 250, peer);
  return 0;
}
