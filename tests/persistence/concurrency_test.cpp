#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_home.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

constexpr int THREADS = 8;
constexpr int ENTRIES_PER_THREAD = 300;

// Eight threads (like chat turns, tasks and team steps running together)
// write messages, refresh working contexts and audit through two stores on
// one database and one audit file. Nothing may be lost, no writer may give
// up with "database is locked", and every audit line must be whole.
TEST(ConcurrentWritersTest, EightThreadsLoseNothingAndNeverSeeALockedDatabase) {
  testing::TempHome home;
  MemoryStoreOptions options;
  options.database = home.path() / "data" / "zorvik.db";
  options.audit_log = home.path() / "logs" / "audit.jsonl";
  auto first = MemoryStore::open(options);
  auto second = MemoryStore::open(options);

  std::vector<std::string> conversations;
  for (int thread = 0; thread < THREADS; ++thread) conversations.push_back(first->new_conversation());

  // Long payloads make torn or interleaved lines likely if appends overlap.
  const std::string padding(6000, 'p');
  std::atomic<int> failures{0};
  std::vector<std::string> errors(THREADS);
  {
    std::vector<std::jthread> workers;
    for (int thread = 0; thread < THREADS; ++thread) {
      workers.emplace_back([&, thread] {
        MemoryStore& store = thread % 2 == 0 ? *first : *second;
        try {
          for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
            const std::string tag = std::to_string(thread) + ":" + std::to_string(entry);
            store.add_message(conversations[thread], entry % 2 == 0 ? "user" : "assistant", "message " + tag);
            store.audit("tool_call", Json{{"entry", tag}, {"padding", padding}});
            if (entry % 25 == 0) store.update_working_context(conversations[thread]);
          }
        } catch (const std::exception& error) {
          ++failures;
          errors[thread] = error.what();
        }
      });
    }
  }
  for (int thread = 0; thread < THREADS; ++thread) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    EXPECT_EQ(errors[thread], "");
  }
  ASSERT_EQ(failures.load(), 0);

  for (int thread = 0; thread < THREADS; ++thread) {
    const auto messages = first->get_messages(conversations[thread], 10 * ENTRIES_PER_THREAD);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(ENTRIES_PER_THREAD));
    for (int entry = 0; entry < ENTRIES_PER_THREAD; ++entry) {
      EXPECT_EQ(messages[entry].content, "message " + std::to_string(thread) + ":" + std::to_string(entry));
    }
    EXPECT_TRUE(first->get_working_context(conversations[thread]).has_value());
  }

  auto database = Database::open(options.database);
  auto rows = database.prepare("SELECT COUNT(*), COUNT(DISTINCT payload) FROM audit");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.integer(0), THREADS * ENTRIES_PER_THREAD);
  EXPECT_EQ(rows.integer(1), THREADS * ENTRIES_PER_THREAD);

  const std::string content = fs::read_file(options.audit_log);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::set<std::string> entries;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const auto line = json::try_parse(std::string_view(content).substr(start, end - start));
    ASSERT_TRUE(line.has_value()) << "line " << lines << " is not one whole JSON object";
    EXPECT_EQ((*line)["payload"]["padding"], padding);
    entries.insert((*line)["payload"]["entry"].get<std::string>());
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(THREADS * ENTRIES_PER_THREAD));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(THREADS * ENTRIES_PER_THREAD));
}

}  // namespace
}  // namespace zorvik
