// Streams a long chat-completions reply (200,000 events by default) from the
// fake model server through the llama.cpp provider and the agent's provider
// call with its delta batching, and times plain curl reading the same stream
// to /dev/null in the same run. Also times the stream parser alone in memory
// (the per-event parsing cost) and, for comparison, decoding every event as a
// whole JSON document.
//
//   stream_bench [--events N] [--runs R]
//
// Prints one line per measurement, the ratio to curl and the per-event costs.
// Goals: the provider path at most 1.25 times curl's time, parsing under 1 us
// per event. A benchmark never fails: the goals are printed next to the
// figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "zorvik/agent/model_call.hpp"
#include "zorvik/models/openai_compatible.hpp"

namespace {

using zorvik::Json;
using Clock = std::chrono::steady_clock;
namespace cc = zorvik::testing::chat_completions;

constexpr std::size_t BLOCK_BYTES = 64 * 1024;
constexpr const char* WORDS[] = {"The ", "stream ", "carries ", "a ", "long ", "answer ", "word ", "by ", "word; "};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stream {
  std::string body;
  std::string text;  // the answer it carries
  std::vector<std::string> values;  // the data values, for the whole-document comparison
};

// A stream shaped like a real server's: every event with id, object, created,
// model and one choice.
Stream build_stream(std::size_t events) {
  Stream stream;
  for (std::size_t i = 0; i < events; ++i) {
    const std::string word = WORDS[i % std::size(WORDS)];
    const std::string value = zorvik::json::dump(cc::delta_event(Json::object({{"content", word}})));
    stream.body += "data: " + value + "\n\n";
    stream.text += word;
    stream.values.push_back(value);
  }
  stream.body += cc::event(cc::delta_event(Json::object(), "stop"));
  stream.body += cc::event(cc::usage_event(cc::usage(12, static_cast<int>(events))));
  stream.body += "data: [DONE]\n\n";
  return stream;
}

zorvik::testing::ScriptedReply reply_of(const Stream& stream) {
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < stream.body.size(); at += BLOCK_BYTES) blocks.push_back(stream.body.substr(at, BLOCK_BYTES));
  return cc::raw_stream(std::move(blocks));
}

double time_curl(zorvik::testing::FakeModelServer& server, const Stream& stream) {
  server.enqueue("/v1/chat/completions", reply_of(stream));
  const std::string command = "curl -s -N -o /dev/null -X POST -H 'Content-Type: application/json' "
                              "--data '{\"model\":\"bench\",\"messages\":[],\"stream\":true}' " +
                              server.url() + "/v1/chat/completions";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return seconds_since(start);
}

double time_provider(zorvik::testing::FakeModelServer& server, const Stream& stream, std::size_t& deltas) {
  server.enqueue("/v1/chat/completions", reply_of(stream));
  const zorvik::LlamaCppProvider provider(server.url());
  zorvik::EventBus bus;
  deltas = 0;
  bus.subscribe([&deltas](const zorvik::AgentEvent&) { ++deltas; });
  const auto start = Clock::now();
  const auto reply = zorvik::call_provider(provider, "bench", {zorvik::Message::user("go")}, {}, "bench", bus);
  const double elapsed = seconds_since(start);
  if (reply.message.content != stream.text) {
    std::cerr << "the streamed reply does not match the stream\n";
    std::exit(1);
  }
  return elapsed;
}

double time_parser(const Stream& stream) {
  std::size_t chunks = 0;
  zorvik::ChatStreamParser parser("error", [&chunks](const zorvik::ModelStreamChunk&) { ++chunks; });
  const auto start = Clock::now();
  for (std::size_t at = 0; at < stream.body.size(); at += BLOCK_BYTES) {
    parser.feed(std::string_view(stream.body).substr(at, BLOCK_BYTES));
  }
  parser.finish();
  return seconds_since(start);
}

double time_whole_documents(const Stream& stream) {
  std::size_t letters = 0;
  const auto start = Clock::now();
  for (const auto& value : stream.values) {
    const auto decoded = zorvik::json::try_parse(value);
    letters += (*decoded)["choices"][0]["delta"]["content"].get_ref<const std::string&>().size();
  }
  const double elapsed = seconds_since(start);
  if (letters == 0) std::cerr << "nothing decoded\n";
  return elapsed;
}

double best_of(int runs, const auto& measure) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) best = std::min(best, measure());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = 200000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--events") events = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  const Stream stream = build_stream(events);
  zorvik::testing::FakeModelServer server;
  std::printf("stream: %zu events, %.1f MB, best of %d runs\n", events, stream.body.size() / 1e6, runs);

  const double curl = best_of(runs, [&] { return time_curl(server, stream); });
  std::size_t deltas = 0;
  const double provider = best_of(runs, [&] { return time_provider(server, stream, deltas); });
  const double parser = best_of(runs + 2, [&] { return time_parser(stream); });
  const double whole = best_of(runs, [&] { return time_whole_documents(stream); });

  const double per_event = 1e6 / static_cast<double>(events);
  std::printf("curl to /dev/null             %8.3f s\n", curl);
  std::printf("provider + delta batching     %8.3f s  (%zu answer.delta events)\n", provider, deltas);
  std::printf("ratio to curl                 %8.2f    (goal: at most 1.25)\n", provider / curl);
  std::printf("stream parser alone           %8.3f s  %.3f us per event (goal: under 1 us)\n", parser,
              parser * per_event);
  std::printf("whole JSON document per event %8.3f s  %.3f us per event (for comparison)\n", whole,
              whole * per_event);

  const std::string size = std::to_string(events / 1000) + "k events";
  zorvik::bench::ratio_at_most("stream " + size + ": provider + delta batching", provider, "s", {"curl", curl}, 1.25);
  zorvik::bench::at_most("stream parser per event", parser * per_event, "µs",
                         1, {"whole JSON document per event", whole * per_event});
  return 0;
}
