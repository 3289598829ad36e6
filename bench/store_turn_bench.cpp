// The memory store's share of one chat turn, over a database the size of a
// well-used installation: 10,000 messages in 200 conversations and 1,000
// memories.
//
// BM_ChatTurn runs the store operations of one turn (recall, working
// context, excerpts of other conversations, context_messages, the user's
// message, ten audit entries, one routing metric, the assistant's answer),
// one turn per repetition, so its "median" line is the median turn. The
// BM_Op_* benchmarks time each operation alone to show what dominates.
// Goal: the median turn at most 5 ms in the program's setting (mode 0).
// Each runs with three connection modes:
//   0  pooled connections with cached statements, commits not flushed (the
//      program's setting)
//   1  a fresh connection for every operation (the literal short-lived form)
//   2  pooled connections, every commit flushed to the disk
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "collecting_reporter.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/time.hpp"

namespace {

using zorvik::Json;
using zorvik::MemoryStore;
using zorvik::MemoryStoreOptions;

constexpr int CONVERSATIONS = 200;
constexpr int MESSAGES_PER_CONVERSATION = 50;
constexpr int MEMORIES = 1000;
constexpr int TURN_REPETITIONS = 300;

const char* const PROMPT = "كيف أصلح سكربت النشر python deploy script الذي يفشل في مجلد backup؟";
const char* const ANSWER =
    "جرّب تشغيل الأمر مع الخيار --verbose ثم راجع السجل. The deploy script fails because the backup folder is "
    "missing; create it first and rerun the script.";

const std::vector<std::string>& words() {
  static const std::vector<std::string> list{
      "python",  "deploy",   "script", "backup", "folder", "server",  "config", "error",  "install", "update",
      "report",  "meeting",  "budget", "invoice", "travel", "weather", "music",  "recipe", "garden",  "network",
      "ملف",     "مجلد",     "تقرير",  "النشر",  "خادم",   "الإعدادات", "خطأ",   "تحديث", "ميزانية", "اجتماع",
      "السفر",   "الطقس",    "البرنامج", "النسخ", "الاحتياطي", "المشروع", "كود",  "اختبار", "قاعدة",  "بيانات",
  };
  return list;
}

std::string sentence(std::mt19937& random, int word_count) {
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::string out;
  for (int index = 0; index < word_count; ++index) {
    if (index > 0) out += ' ';
    out += words()[pick(random)];
  }
  return out;
}

std::filesystem::path make_temp_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Builds the database once per process with one bulk transaction (setup is
// not measured), then opens a store on it per connection mode.
class Corpus {
 public:
  Corpus() : folder_(make_temp_directory()) {
    base_.database = folder_ / "data" / "zorvik.db";
    base_.audit_log = folder_ / "logs" / "audit.jsonl";
    MemoryStore::open(base_);
    fill();
  }
  ~Corpus() {
    stores_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  MemoryStore& store(int mode) {
    auto& slot = stores_[mode];
    if (!slot) {
      MemoryStoreOptions options = base_;
      if (mode == 1) options.idle_connections = 0;
      if (mode == 2) options.durability = zorvik::Durability::Full;
      slot = MemoryStore::open(options);
    }
    return *slot;
  }

  const std::string& conversation(std::size_t turn) const { return conversations_[turn % conversations_.size()]; }

 private:
  void fill() {
    std::mt19937 random(20260101);
    std::uniform_int_distribution<int> length(8, 60);
    auto database = zorvik::Database::open(base_.database);
    zorvik::Transaction transaction(database);
    for (int index = 0; index < CONVERSATIONS; ++index) {
      const std::string id = zorvik::ids::uuid4();
      conversations_.push_back(id);
      const std::string now = zorvik::time::now_iso();
      database.prepare("INSERT INTO conversations(id, created_at, updated_at, title) VALUES (?1, ?2, ?2, ?3)")
          .bind_all(id, now, sentence(random, 4))
          .run();
      for (int message = 0; message < MESSAGES_PER_CONVERSATION; ++message) {
        database
            .prepare("INSERT INTO messages(conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)")
            .bind_all(id, message % 2 == 0 ? "user" : "assistant", sentence(random, length(random)),
                      zorvik::time::now_iso())
            .run();
      }
    }
    for (int index = 0; index < MEMORIES; ++index) {
      database.prepare("INSERT INTO memories(text, tags, created_at) VALUES (?1, '', ?2)")
          .bind_all(sentence(random, length(random) / 2 + 3), zorvik::time::now_iso())
          .run();
    }
    transaction.commit();
  }

  std::filesystem::path folder_;
  MemoryStoreOptions base_;
  std::vector<std::string> conversations_;
  std::map<int, std::unique_ptr<MemoryStore>> stores_;
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

// An audit payload the size of a typical event's JSON form.
Json event_payload(int index) {
  Json payload = Json::object();
  payload["id"] = zorvik::ids::uuid4();
  payload["type"] = "tool.completed";
  payload["created_at"] = zorvik::time::now_iso();
  payload["conversation_id"] = nullptr;
  payload["task_id"] = nullptr;
  payload["payload"] = Json{{"tool", "search_files"}, {"ok", true}, {"index", index}, {"duration_ms", 12.5}};
  return payload;
}

void run_turn(MemoryStore& store, const std::string& conversation) {
  benchmark::DoNotOptimize(store.recall(PROMPT, 5));
  benchmark::DoNotOptimize(store.get_working_context(conversation));
  benchmark::DoNotOptimize(store.recall_conversation_messages(PROMPT, conversation, 4));
  benchmark::DoNotOptimize(MemoryStore::is_acknowledgement(PROMPT));
  benchmark::DoNotOptimize(store.context_messages(conversation, 80, 60000));
  store.add_message(conversation, "user", PROMPT);
  for (int index = 0; index < 10; ++index) store.audit("tool.completed", event_payload(index));
  store.record_model_metric("coding", "ollama", "qwen3.5:9b", 1.25, true, 0.0, 0.8);
  store.add_message(conversation, "assistant", ANSWER);
}

void BM_ChatTurn(benchmark::State& state) {
  MemoryStore& store = corpus().store(static_cast<int>(state.range(0)));
  static std::size_t turn = 0;
  for (auto _ : state) run_turn(store, corpus().conversation(turn++));
}
BENCHMARK(BM_ChatTurn)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Repetitions(TURN_REPETITIONS)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// One operation of the turn, repeated; it gets the store and a conversation
// that changes from call to call.
using Operation = void (*)(MemoryStore&, const std::string&);

void BM_Op(benchmark::State& state, Operation operation) {
  MemoryStore& store = corpus().store(static_cast<int>(state.range(0)));
  std::size_t turn = 0;
  for (auto _ : state) operation(store, corpus().conversation(turn++));
}

void recall(MemoryStore& store, const std::string&) { benchmark::DoNotOptimize(store.recall(PROMPT, 5)); }
void get_working_context(MemoryStore& store, const std::string& conversation) {
  benchmark::DoNotOptimize(store.get_working_context(conversation));
}
void recall_conversation_messages(MemoryStore& store, const std::string& conversation) {
  benchmark::DoNotOptimize(store.recall_conversation_messages(PROMPT, conversation, 4));
}
void context_messages(MemoryStore& store, const std::string& conversation) {
  benchmark::DoNotOptimize(store.context_messages(conversation, 80, 60000));
}
void add_message(MemoryStore& store, const std::string& conversation) { store.add_message(conversation, "user", PROMPT); }
void audit(MemoryStore& store, const std::string&) { store.audit("tool.completed", event_payload(0)); }
void record_model_metric(MemoryStore& store, const std::string&) {
  store.record_model_metric("coding", "ollama", "qwen3.5:9b", 1.25, true);
}
void update_working_context(MemoryStore& store, const std::string& conversation) {
  store.update_working_context(conversation);
}

// The readers run before the writers so they see the corpus at its size.
#define ZORVIK_OPERATION(name) \
  BENCHMARK_CAPTURE(BM_Op, name, &name)->DenseRange(0, 2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)
ZORVIK_OPERATION(recall);
ZORVIK_OPERATION(get_working_context);
ZORVIK_OPERATION(recall_conversation_messages);
ZORVIK_OPERATION(context_messages);
ZORVIK_OPERATION(add_message);
ZORVIK_OPERATION(audit);
ZORVIK_OPERATION(record_model_metric);
ZORVIK_OPERATION(update_working_context);

}  // namespace

int main(int argc, char** argv) {
  zorvik::bench::CollectingReporter reporter;
  if (!zorvik::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // The program's setting, next to the literal form (a fresh connection for
  // every operation).
  if (const auto turn = reporter.real_time("BM_ChatTurn/0_median")) {
    zorvik::bench::at_most("store: one turn's operations (median)", *turn, "ms", 5,
                           {"fresh connection per operation", reporter.real_time("BM_ChatTurn/1_median")});
  }
  return 0;
}
