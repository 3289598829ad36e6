// The agent's own share of a chat turn, and the timing of hedged requests.
//
// Turns: a database the size of a well-used installation (10,000 messages in
// 200 conversations, 1,000 memories), the real store, policy and registry,
// and a fake Ollama server that answers at once; each turn continues one of
// the stored conversations, so history, recall, excerpts, compaction,
// routing, auditing and the stored answer all take part. Prints the median
// and 95th percentile of the whole turn, and beside them (interleaved, turn
// by turn) the floor of the same turn: the provider's two loopback exchanges
// alone (health probe and the streamed answer) against the same fake.
// Goals: median at most 2.5 ms, 95th percentile at most 5 ms.
//
// Hedging: two scripted requests against the fake server through the Ollama
// provider — a 5 s primary against a 1 s fallback with a 2 s delay, and a
// primary that fails after 0.5 s — and how long the loser takes to end.
// Goals: done within 2 ms of the ideal 3 s, the loser ended within 10 ms of
// the winner's reply, the fallback started within 1 ms of the failure.
//
//   build-bench/bench/agent_turn_bench [turns]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "fakes/fake_model_server.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/hedged.hpp"
#include "zorvik/agent/model_call.hpp"
#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string sentence(std::mt19937& random, int count) {
  static const std::vector<std::string> words{"python", "deploy",  "script", "backup", "server", "report",
                                              "meeting", "budget", "ملف",    "مجلد",   "تقرير",  "خادم",
                                              "الإعدادات", "خطأ",   "تحديث",  "اجتماع", "المشروع", "اختبار"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + words[pick(random)];
  return out;
}

std::vector<std::string> populate(MemoryStore& store) {
  std::mt19937 random(7);
  std::vector<std::string> conversations;
  for (int c = 0; c < 200; ++c) {
    const std::string id = store.new_conversation(sentence(random, 4));
    for (int m = 0; m < 50; ++m) store.add_message(id, m % 2 ? "assistant" : "user", sentence(random, 40));
    conversations.push_back(id);
  }
  for (int m = 0; m < 1000; ++m) store.remember(sentence(random, 12));
  return conversations;
}

void bench_turns(int turns) {
  char pattern[] = "/tmp/zorvik-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  testing::FakeModelServer server;
  Settings settings;
  settings.project_root = home;
  settings.memory.database = home / "data" / "zorvik.db";
  settings.memory.audit_log = home / "logs" / "audit.jsonl";
  settings.models.ollama_url = server.url();
  const auto store = MemoryStore::open(MemoryStoreOptions::from_settings(settings));
  const auto conversations = populate(*store);
  const PolicyEngine policy(settings.policy);
  ToolRegistry registry(settings, policy, *store);
  ZorvikAgent agent(settings, *store, registry);
  agent.set_hardware_candidate_source([](const std::string&) { return std::nullopt; });

  // The floor: what the model exchanges alone cost on this machine.
  const OllamaProvider provider(server.url());
  EventBus floor_events;
  const char* const prompt = "كيف أصلح سكربت النشر deploy script الذي يفشل؟";

  std::vector<double> times;
  std::vector<double> floors;
  for (int i = 0; i < turns; ++i) {
    server.enqueue("/api/chat", testing::ollama::stream({"تم، "}, {}, 10, 2));
    TurnRequest request;
    request.prompt = prompt;
    request.conversation_id = conversations[static_cast<std::size_t>(i) % conversations.size()];
    auto started = Clock::now();
    agent.ask(request);
    times.push_back(milliseconds(Clock::now() - started));

    server.enqueue("/api/chat", testing::ollama::stream({"تم، "}, {}, 10, 2));
    started = Clock::now();
    provider.healthy();
    call_provider(provider, settings.models.local_model, {Message::user(prompt)}, {}, request.conversation_id,
                  floor_events);
    floors.push_back(milliseconds(Clock::now() - started));
  }
  std::printf("turn (%d turns over 10,000 messages and 1,000 memories): median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              turns, percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0));
  std::printf("floor (health probe + streamed answer alone): median %.2f ms, p95 %.2f ms\n", percentile(floors, 0.5),
              percentile(floors, 0.95));
  const char* const floor_name = "model exchanges alone";
  bench::at_most("agent turn p50 (10k messages, 1k memories)", percentile(times, 0.5), "ms", 2.5,
                 {floor_name, percentile(floors, 0.5)});
  bench::at_most("agent turn p95 (10k messages, 1k memories)", percentile(times, 0.95), "ms", 5,
                 {floor_name, percentile(floors, 0.95)});
  std::filesystem::remove_all(home);
}

void bench_hedging() {
  testing::FakeModelServer primary_server;
  testing::FakeModelServer fallback_server;
  const OllamaProvider primary(primary_server.url(), 30);
  const OllamaProvider fallback(fallback_server.url(), 30);
  const std::vector<Message> messages{Message::user("hello")};
  // As in a running agent, each provider has answered before: its first
  // request for a model outside the catalog also asks the server about the
  // model (/api/show), which is not the hedge's cost.
  for (auto* server : {&primary_server, &fallback_server}) {
    server->enqueue("/api/chat", testing::ollama::chat("warm"));
  }
  primary.chat("m", messages, {}, {});
  fallback.chat("m", messages, {}, {});

  // A slow primary loses to a fallback that starts after the delay.
  testing::ScriptedReply slow = testing::ollama::chat("primary");
  slow.delay_before = std::chrono::milliseconds(5000);
  testing::ScriptedReply quick = testing::ollama::chat("fallback");
  quick.delay_before = std::chrono::milliseconds(1000);
  primary_server.enqueue("/api/chat", slow);
  fallback_server.enqueue("/api/chat", quick);
  Clock::time_point winner_started;
  Clock::time_point winner_done;
  const auto started = Clock::now();
  const auto result = hedged_request<ModelReply>(
      [&](std::stop_token stop) { return primary.chat("m", messages, {}, stop); },
      [&](std::stop_token stop) {
        winner_started = Clock::now();
        auto reply = fallback.chat("m", messages, {}, stop);
        winner_done = Clock::now();
        return reply;
      },
      2.0);
  const auto returned = Clock::now();
  const double hedged = milliseconds(returned - started);
  const double loser = milliseconds(returned - winner_done);
  std::printf("hedge 5 s vs 1 s after 2 s: winner %d after %.1f ms (3000 ideal); loser ended %.2f ms after the "
              "winner's reply\n",
              result.winner, hedged, loser);

  // The fallback's request alone, for what the hedge itself adds.
  fallback_server.enqueue("/api/chat", quick);
  const auto alone_started = Clock::now();
  fallback.chat("m", messages, {}, {});
  const double alone = milliseconds(Clock::now() - alone_started);
  std::printf("the fallback's 1 s request alone: %.1f ms (so the hedge adds %.2f ms over 2 s + that); in the hedge "
              "it started at %.2f ms and took %.1f ms\n",
              alone, hedged - 2000.0 - alone, milliseconds(winner_started - started),
              milliseconds(winner_done - winner_started));

  // A primary that fails early hands over to the fallback at once.
  testing::ScriptedReply failing = testing::ScriptedReply::body(400, R"({"error":"bad"})");
  failing.delay_before = std::chrono::milliseconds(500);
  primary_server.enqueue("/api/chat", failing);
  Clock::time_point primary_failed;
  Clock::time_point fallback_started;
  hedged_request<ModelReply>(
      [&](std::stop_token stop) {
        try {
          return primary.chat("m", messages, {}, stop);
        } catch (...) {
          primary_failed = Clock::now();
          throw;
        }
      },
      [&](std::stop_token stop) {
        fallback_started = Clock::now();
        return fallback.chat("m", messages, {}, stop);
      },
      2.0);
  const double handover = milliseconds(fallback_started - primary_failed);
  std::printf("hedge with a primary failing at 0.5 s: fallback started %.3f ms after the failure\n", handover);

  if (result.winner != 1) {
    bench::report_skipped("hedge: 5 s primary vs 1 s fallback after 2 s", "the primary won");
  } else {
    bench::over_at_most("hedge: 5 s primary vs 1 s fallback after 2 s", hedged, "ms", {"ideal", 3000.0}, 2);
  }
  bench::at_most("hedge: loser ended after the winner's reply", loser, "ms", 10);
  bench::at_most("hedge: fallback start after a primary failure", handover, "ms", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  bench_turns(turns);
  bench_hedging();
  return 0;
}
