// The chat's two promises a person feels:
//   - Stop: from the cancel_turn call to the turn's end, with the model's
//     stream cut (the turn ends only once its connection is closed), while
//     the fake model server is still streaming (goal: p50 ≤ 100 ms);
//   - conversation search over 10,000 conversations of four messages each,
//     titles and contents, with the match cut out (goal: p50 ≤ 20 ms).
//
//   chat_bench [--runs N]
//
// Prints medians next to the goals; a benchmark never fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sorts a copy and truncates the index rather than rounding: with 10 runs, share 0.5 gives index 4
// (from 4.5), the fifth of ten, and share 1.0 gives the last; main keeps runs at 1 or more, so the
// vector is never empty.
double percentile(std::vector<double> runs, double share) {
  std::sort(runs.begin(), runs.end());
  return runs[static_cast<std::size_t>(share * static_cast<double>(runs.size() - 1))];
}

// Counts the streamed deltas that reach the page.
class CountingPage : public PageChannel {
 public:
  // Refuses every approval request and counts only "answer.delta" events; the counter is atomic
  // because the main thread polls it while the turn runs on another thread.
  bool ask_approval(const Json&) override { return false; }
  void publish(const Json& event) override {
    if (event.value("type", "") == "answer.delta") ++deltas;
  }
  std::atomic<int> deltas{0};
};

// Points a provider URL at a loopback port the helper reports unused, so the fake Ollama server is
// the only one listening.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()); }

void stop_latency(int runs) {
  testing::TempHome home;
  testing::FakeModelServer model;
  Json settings = Json::object();
  settings["schema_version"] = 14;
  settings["models"] = Json::object({{"ollama_url", model.url()},
                                     {"llama_cpp_url", dead_url() + "/v1"},
                                     {"vllm_url", dead_url() + "/v1"}});
  home.write("config/zorvik.json", json::dump_indented(settings, 2));
  CountingPage page;
  DesktopOptions options;
  options.page = &page;
  options.ollama_probe_url = model.url() + "/api/version";
  DesktopAPI api(options);
  std::vector<std::string> pieces(200, "word ");
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    testing::ScriptedReply slow = testing::ollama::stream(pieces);
    slow.delay_between = 50ms;  // ten seconds in all
    model.enqueue("/api/chat", slow);
    // Reset for each run, so the wait below counts only this turn's deltas.
    page.deltas = 0;
    // Lets the wait loop stop even when the turn ends before three deltas arrive, which keeps it
    // from spinning for the rest of the run.
    std::atomic<bool> ended{false};
    Clock::time_point ended_at;
    std::thread turn([&] {
      api.call("send_message", Json::array({"hello there"}));
      ended_at = Clock::now();
      ended = true;
    });
    while (page.deltas < 3 && !ended) std::this_thread::sleep_for(1ms);
    // Taken just before cancel_turn; ended_at is read only after join, once the turn thread has
    // written it. A turn that ended before the cancel gives a negative time.
    const auto stopped_at = Clock::now();
    api.call("cancel_turn", nullptr);
    turn.join();
    times.push_back(std::chrono::duration<double, std::milli>(ended_at - stopped_at).count());
  }
  const double p50 = percentile(times, 0.5);
  std::cout << "stop to turn ended: p50 " << p50 << " ms, max " << percentile(times, 1.0) << " ms (" << runs
            << " runs)\n";
  bench::report({"chat: stop to stream closed and turn ended (p50)", p50, "ms", {"goal", 100.0}, "≤ 100 ms",
                 p50 <= 100.0});
}

const char* const WORDS[] = {"budget", "holiday", "recipe", "python", "garden", "meeting", "ميزانية", "رحلة",
                             "وصفة", "حديقة", "اجتماع", "ملاحظات", "report", "invoice", "music", "travel"};

// The word index is (seed × 31 + i × 7) mod 16, so text depends only on the seed: seed 1 starts
// "travel ميزانية …" (31 mod 16 = 15, then 38 mod 16 = 6). Each word is followed by a space,
// including the last.
std::string sentence(std::size_t seed, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += WORDS[(seed * 31 + i * 7) % std::size(WORDS)];
    out += ' ';
  }
  return out;
}

void search_latency(int runs) {
  testing::TempHome home;
  auto store = MemoryStore::open({.database = home.path() / "data" / "zorvik.db",
                                  .audit_log = home.path() / "logs" / "audit.jsonl"});
  // 40,000 messages in all; message seeds c × 4 + m differ for every message.
  constexpr std::size_t CONVERSATIONS = 10000;
  for (std::size_t c = 0; c < CONVERSATIONS; ++c) {
    const std::string id = store->new_conversation(sentence(c, 4));
    for (std::size_t m = 0; m < 4; ++m) {
      store->add_message(id, m % 2 == 0 ? "user" : "assistant", sentence(c * 4 + m, 30));
    }
  }
  const std::vector<std::string> queries = {"budget", "ميزانية", "garden party", "zzz-nothing", "INVOICE", "وصفة"};
  std::vector<double> times;
  std::size_t found = 0;
  // Each run times all six queries, so times holds six values per run.
  for (int run = 0; run < runs; ++run) {
    for (const auto& query : queries) {
      const auto start = Clock::now();
      // Results are capped at 50 per query; the sum is kept only to be printed beside the timings.
      found += store->find_conversations(query, 50).size();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  const double p50 = percentile(times, 0.5);
  std::cout << "search over " << CONVERSATIONS << " conversations: p50 " << p50 << " ms, p95 "
            << percentile(times, 0.95) << " ms (" << times.size() << " searches, " << found << " results)\n";
  bench::report({"chat: conversation search over 10,000 conversations (p50)", p50, "ms", {"goal", 20.0}, "≤ 20 ms",
                 p50 <= 20.0});
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  // A trailing "--runs" with no value is ignored; a value atoi cannot read gives 0, raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  stop_latency(runs);
  search_latency(runs);
  return 0;
}
