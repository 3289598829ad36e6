// Pulls a model from the fake model server whose pull stream carries 200,000
// progress lines (by default), sent as fast as the server can, through the
// model manager with a progress listener, and times `curl -sN` reading the
// same stream to /dev/null in the same run. Also counts the progress
// callbacks that reach the listener in any one second, and times a cancel
// of a pull whose server has stalled (from the stop request to the pull's
// return).
//
//   model_pull_bench [--lines N] [--runs R]
//
// Goals: the pull at most 1.25 times curl's time; at most ten progress
// callbacks a second; a cancel on a stalled stream within 0.5 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/models/model_manager.hpp"

namespace {

using zorvik::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

zorvik::ModelManager manager_for(const zorvik::testing::FakeModelServer& server, const std::filesystem::path& store) {
  zorvik::ModelManagerOptions options;
  options.model_store = store;
  options.free_space = [](const std::filesystem::path&) { return std::uint64_t{1} << 50; };
  return zorvik::ModelManager(server.url(), options);
}

double time_curl(const zorvik::testing::FakeModelServer& server) {
  const std::string command = "curl -s -N -o /dev/null -X POST -H 'Content-Type: application/json' "
                              "--data '{\"model\":\"bench:7b\",\"stream\":true}' " +
                              server.url() + "/api/pull";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return seconds_since(start);
}

// The most callbacks that fell into any one-second window.
std::size_t busiest_second(const std::vector<Clock::time_point>& times) {
  std::size_t most = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= std::chrono::seconds(1)) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

double time_pull(const zorvik::testing::FakeModelServer& server, const std::filesystem::path& store,
                 std::size_t& callbacks, std::size_t& busiest) {
  std::vector<Clock::time_point> times;
  const auto start = Clock::now();
  const Json result = manager_for(server, store).pull("bench:7b", [&](const Json&) { times.push_back(Clock::now()); });
  const double elapsed = seconds_since(start);
  if (result["percent"] != 100.0) {
    std::cerr << "the pull did not finish\n";
    std::exit(1);
  }
  callbacks = times.size();
  busiest = busiest_second(times);
  return elapsed;
}

double time_cancel_on_stall(zorvik::testing::FakeModelServer& server, const std::filesystem::path& store) {
  server.set_pull_fault(zorvik::testing::PullFault::Stall, 1);
  std::stop_source cancel;
  std::atomic<bool> started{false};
  std::atomic<long long> returned_at{0};
  std::jthread puller([&] {
    try {
      manager_for(server, store).pull("stalled:1b", [&](const Json&) { started = true; }, cancel.get_token());
    } catch (const std::exception&) {
    }
    returned_at = Clock::now().time_since_epoch().count();
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stop_at = Clock::now();
  cancel.request_stop();
  puller.join();
  return std::chrono::duration<double>(Clock::time_point(Clock::duration(returned_at.load())) - stop_at).count();
}

double best_of(int runs, const auto& measure) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) best = std::min(best, measure());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  long long lines = 200000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--lines") lines = std::max(2LL, std::atoll(argv[i + 1]));
    if (name == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  zorvik::testing::TempDir store;
  zorvik::testing::FakeModelServer server;
  zorvik::testing::PullScript script;
  script.layer_bytes = {4'000'000'000, 1'000'000'000};
  script.lines_per_layer = lines / 2;
  server.set_pull_script(script);
  std::printf("pull stream: %lld progress lines over %zu layers, best of %d runs\n", lines, script.layer_bytes.size(),
              runs);

  const double curl = best_of(runs, [&] { return time_curl(server); });
  std::size_t callbacks = 0;
  std::size_t busiest = 0;
  std::size_t worst_busiest = 0;
  const double ours = best_of(runs, [&] {
    const double elapsed = time_pull(server, store.path(), callbacks, busiest);
    worst_busiest = std::max(worst_busiest, busiest);
    return elapsed;
  });
  double slowest_cancel = 0;
  for (int run = 0; run < 5; ++run) slowest_cancel = std::max(slowest_cancel, time_cancel_on_stall(server, store.path()));

  std::printf("curl -sN to /dev/null            %8.3f s\n", curl);
  std::printf("model manager pull + listener    %8.3f s  (%zu callbacks)\n", ours, callbacks);
  std::printf("ratio to curl                    %8.2f    (goal: at most 1.25)\n", ours / curl);
  std::printf("callbacks in the busiest second  %8zu    (goal: at most 10)\n", worst_busiest);
  std::printf("cancel on a stalled stream       %8.3f s  slowest of 5 (goal: at most 0.5 s)\n", slowest_cancel);

  const std::string size = std::to_string(lines / 1000) + "k lines";
  zorvik::bench::ratio_at_most("model pull " + size + ": manager + listener", ours, "s", {"curl -sN", curl}, 1.25);
  zorvik::bench::at_most("model pull: progress callbacks in any second", static_cast<double>(worst_busiest), "", 10);
  zorvik::bench::at_most("model pull: cancel on a stalled stream", slowest_cancel, "s", 0.5);
  return 0;
}
