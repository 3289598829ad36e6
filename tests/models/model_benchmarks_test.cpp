/*
 * Tests two things: hardware_class_key, and the JSON file of averaged benchmark rows kept by
 * ModelBenchmarkStore. The key is the first 16 hex digits of a SHA-256 over compact, key-sorted
 * JSON of architecture, logical cores, rounded memory and GPUs; free memory, free disk and driver
 * are left out. record merges an observation into the row of the same model, hardware key and
 * harness version, keeping running means and success rates. It caps samples at 10000 and rows at
 * 64, with the newest row written first. latest returns, per model, the newest current-harness row
 * of a class. Damaged or foreign files read as empty, a failed write leaves the old file, and
 * concurrent records on one store all count.
 */
#include "zorvik/models/model_benchmarks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/file_size_limit.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// Timing and token fields are fixed, so only speed, outcomes and time vary between calls. An empty
// measured_at leaves the timestamp to the store, which the first-row test expects to be non-empty.
BenchmarkObservation observation(std::string model, std::string key, double tokens_per_second, bool tool_call,
                                 bool structured, std::string measured_at = "") {
  BenchmarkObservation result;
  result.model = std::move(model);
  result.hardware_key = std::move(key);
  result.tokens_per_second = tokens_per_second;
  result.first_token_seconds = 1.0;
  result.total_seconds = 4.0;
  result.prompt_tokens = 120;
  result.generated_tokens = 80;
  result.tool_call_success = tool_call;
  result.structured_output_success = structured;
  result.measured_at = std::move(measured_at);
  return result;
}

// Timestamps that sort in the order of `second`.
std::string at(int second) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-03-01T10:%02d:%02d.000001+00:00", second / 60, second % 60);
  return text;
}

class ModelBenchmarkStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.path() / "data" / "model-benchmarks.json"; }
  void write_file(const std::string& text) const { home_.write("data/model-benchmarks.json", text); }
  // Wraps rows in the same envelope the store writes, with schema version 1 and harness "2", so
  // the rows count as current.
  void write_rows(const Json& rows) const {
    write_file(json::file_text(Json{{"schema_version", 1}, {"harness_version", "2"}, {"results", rows}}));
  }
  Json read_file() const { return json::parse(fs::read_file(file())); }

  testing::TempHome home_;
};

TEST(HardwareClassKeyTest, DocumentedExample) {
  HardwareProfile profile;
  profile.architecture = "AMD64";
  profile.logical_cores = 16;
  profile.total_memory_bytes = 32 * GIB;
  // The key is the first 16 hex digits of the SHA-256 of the compact, key-sorted text checked on
  // the next line. With no GPUs the list is empty, and 32 GiB becomes memory_gb 32.
  EXPECT_EQ(hardware_class_key(profile), "1f506033e3870668");
  EXPECT_EQ(
      hashing::sha256_hex(R"({"architecture":"AMD64","gpus":[],"logical_cores":16,"memory_gb":32})").substr(0, 16),
      "1f506033e3870668");

  // Free memory, disk and driver do not enter the key.
  profile.available_memory_bytes = 3 * GIB;
  profile.disk_free_bytes = 77;
  EXPECT_EQ(hardware_class_key(profile), "1f506033e3870668");
}

TEST(HardwareClassKeyTest, GpusSortedKeysEscapedNamesAndRounding) {
  HardwareProfile profile;
  profile.architecture = "x86_64";
  profile.logical_cores = 8;
  profile.total_memory_bytes = 16 * GIB + GIB / 2;  // 16.5 rounds to 16 (ties to even)
  GPUDevice card;
  card.name = "Carte é";
  card.total_memory_bytes = 24 * GIB;
  card.free_memory_bytes = 3 * GIB;
  card.driver = "1.0";
  // Given unsorted, the backends appear sorted in the expected text. A GPU with no memory set,
  // like the shared one, enters as memory_gb 0.
  card.backends = {"vulkan", "cuda"};
  GPUDevice shared;
  shared.name = "iGPU";
  shared.backends = {"vulkan"};
  profile.gpus = {card, shared};
  const std::string expected_text =
      R"({"architecture":"x86_64","gpus":[{"backends":["cuda","vulkan"],"memory_gb":24,"name":"Carte \u00e9"},)"
      R"({"backends":["vulkan"],"memory_gb":0,"name":"iGPU"}],"logical_cores":8,"memory_gb":16})";
  const std::string key = hardware_class_key(profile);
  EXPECT_EQ(key, hashing::sha256_hex(expected_text).substr(0, 16));

  // Changing the driver or free GPU memory leaves the key unchanged, so rows measured on the same
  // machine keep matching.
  profile.gpus[0].driver = "2.0";
  profile.gpus[0].free_memory_bytes = GIB;
  EXPECT_EQ(hardware_class_key(profile), key);
  profile.total_memory_bytes = 17 * GIB + GIB / 2;  // 17.5 rounds to 18
  EXPECT_NE(hardware_class_key(profile), key);
}

TEST_F(ModelBenchmarkStoreTest, FirstObservationWritesTheFile) {
  ModelBenchmarkStore store(file());
  // A first row has samples 1. Each rate is its boolean outcome as 1.0 or 0.0, and an unset
  // context length is stored as null.
  const Json row = store.record(observation("qwen", "k1", 20.0, true, false));
  EXPECT_EQ(row["samples"], 1);
  EXPECT_EQ(row["tool_call_success_rate"], 1.0);
  EXPECT_EQ(row["structured_output_success_rate"], 0.0);
  EXPECT_FALSE(row["measured_at"].get<std::string>().empty());
  EXPECT_TRUE(row["context_length"].is_null());
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  // The row's key order is fixed: the observation fields, then harness_version, samples and the
  // two rates. The file text depends on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hardware_key", "tokens_per_second", "first_token_seconds",
                                            "total_seconds", "prompt_tokens", "generated_tokens", "tool_call_success",
                                            "structured_output_success", "context_length", "resident_vram_bytes",
                                            "measured_at", "harness_version", "samples", "tool_call_success_rate",
                                            "structured_output_success_rate"}));

  const std::string text = fs::read_file(file());
  // The file is exactly the envelope's file_text with the one row. The directory must hold only
  // this file afterwards.
  EXPECT_EQ(text, json::file_text(Json{{"schema_version", 1}, {"harness_version", "2"}, {"results", {row}}}));
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path(), file());  // no temporary file stayed behind
  }
  const auto latest = store.latest("k1");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest.at("qwen"), row);
  // A hardware key with no rows gives an empty map, not an error.
  EXPECT_TRUE(store.latest("other").empty());
}

TEST_F(ModelBenchmarkStoreTest, SecondObservationMergesIntoRunningAverages) {
  ModelBenchmarkStore store(file());
  store.record(observation("qwen", "k1", 20.0, true, true, at(1)));
  // A different hardware key gets its own row and is not merged into k1's.
  store.record(observation("qwen", "k2", 99.0, false, false, at(2)));  // another hardware class
  BenchmarkObservation second = observation("qwen", "k1", 30.0, false, true, at(3));
  second.first_token_seconds = 2.0;
  second.context_length = 8192;
  // Means are (20 + 30) / 2 = 25 and (1 + 2) / 2 = 1.5, and the tool rate is (1 + 0) / 2 = 0.5.
  // The outcome booleans, context length and measured_at are taken from the newest observation.
  const Json row = store.record(second);
  EXPECT_EQ(row["samples"], 2);
  EXPECT_EQ(row["tokens_per_second"], 25.0);
  EXPECT_EQ(row["first_token_seconds"], 1.5);
  EXPECT_EQ(row["tool_call_success_rate"], 0.5);
  EXPECT_EQ(row["structured_output_success_rate"], 1.0);
  EXPECT_EQ(row["tool_call_success"], false);
  EXPECT_EQ(row["context_length"], 8192);
  EXPECT_EQ(row["measured_at"], at(3));

  const Json results = read_file()["results"];
  ASSERT_EQ(results.size(), 2u);
  // The merged row is moved to the front of the file, ahead of k2's.
  EXPECT_EQ(results[0], row);  // newest first
  EXPECT_EQ(results[1]["hardware_key"], "k2");
  EXPECT_EQ(store.latest("k2").at("qwen")["samples"], 1);

  // A third sample rounds the means to four decimals.
  const Json third = store.record(observation("qwen", "k1", 10.0, true, true, at(4)));
  EXPECT_EQ(third["samples"], 3);
  EXPECT_EQ(third["tokens_per_second"], 20.0);
  EXPECT_EQ(third["first_token_seconds"], 1.3333);
  EXPECT_EQ(third["tool_call_success_rate"], 0.6667);
}

TEST_F(ModelBenchmarkStoreTest, OlderRowsAndRowsOfOtherHarnesses) {
  // qwen has a newer harness "1" row and two harness "2" rows at seconds 10 and 20. The two llama
  // rows share one time, and the last row has an empty model name.
  write_rows(Json::array({
      Json{{"model", "qwen"},
           {"hardware_key", "k"},
           {"harness_version", "1"},
           {"measured_at", at(50)},
           {"tokens_per_second", 500.0},
           {"samples", 9}},
      Json{{"model", "qwen"},
           {"hardware_key", "k"},
           {"harness_version", "2"},
           {"measured_at", at(10)},
           {"tokens_per_second", 1.0},
           {"samples", 1}},
      Json{{"model", "qwen"},
           {"hardware_key", "k"},
           {"harness_version", "2"},
           {"measured_at", at(20)},
           {"tokens_per_second", 2.0},
           {"samples", 1}},
      Json{{"model", "llama"},
           {"hardware_key", "k"},
           {"harness_version", "2"},
           {"measured_at", at(5)},
           {"tokens_per_second", 3.0},
           {"samples", 1}},
      Json{{"model", "llama"},
           {"hardware_key", "k"},
           {"harness_version", "2"},
           {"measured_at", at(5)},
           {"tokens_per_second", 4.0},
           {"samples", 1}},
      Json{{"model", ""}, {"hardware_key", "k"}, {"harness_version", "2"}, {"measured_at", at(59)}},
  }));
  ModelBenchmarkStore store(file());
  const auto latest = store.latest("k");
  // Only qwen and llama come back: the row with an empty model name is not listed.
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at("qwen")["tokens_per_second"], 2.0);   // newest time, harness 1 ignored
  EXPECT_EQ(latest.at("llama")["tokens_per_second"], 3.0);  // equal times: file order

  // The harness 1 row is never merged with; the first harness 2 row is.
  const Json row = store.record(observation("gemma", "k", 10.0, true, true, at(30)));
  EXPECT_EQ(row["samples"], 1);
  BenchmarkObservation old_harness = observation("qwen", "k", 10.0, true, true, at(31));
  old_harness.harness_version = "1";
  // An observation stamped harness "1" merges into the harness "1" row: 9 + 1 = 10 samples. latest
  // still skips that row, so qwen's speed stays 2.0.
  EXPECT_EQ(store.record(old_harness)["samples"], 10);
  EXPECT_EQ(store.latest("k").at("qwen")["tokens_per_second"], 2.0);
}

TEST_F(ModelBenchmarkStoreTest, RowWithoutRatesUsesItsLastOutcome) {
  // This row has samples 3 and outcome booleans, but no rates and no speed mean.
  write_rows(Json::array({Json{{"model", "m"},
                               {"hardware_key", "k"},
                               {"harness_version", "2"},
                               {"measured_at", at(1)},
                               {"samples", 3},
                               {"tool_call_success", true},
                               {"structured_output_success", false}}}));
  ModelBenchmarkStore store(file());
  const Json row = store.record(observation("m", "k", 8.0, false, true, at(2)));
  EXPECT_EQ(row["samples"], 4);
  // Missing rates are taken from the stored booleans as if every sample had that outcome. The tool
  // rate is (1 * 3 + 0) / 4 = 0.75 and the structured rate is (0 * 3 + 1) / 4 = 0.25.
  EXPECT_EQ(row["tokens_per_second"], 2.0);  // missing old mean counts 0
  EXPECT_EQ(row["tool_call_success_rate"], 0.75);
  EXPECT_EQ(row["structured_output_success_rate"], 0.25);
}

TEST_F(ModelBenchmarkStoreTest, SampleCountStopsAtTheCapAndRatesStayWithinOne) {
  write_rows(Json::array({Json{{"model", "m"},
                               {"hardware_key", "k"},
                               {"harness_version", "2"},
                               {"measured_at", at(1)},
                               {"samples", 10000},
                               {"tokens_per_second", 10.0},
                               {"tool_call_success_rate", 1.0},
                               {"structured_output_success_rate", 1.0}}}));
  ModelBenchmarkStore store(file());
  const Json row = store.record(observation("m", "k", 20.0, true, false, at(2)));
  // At the cap the old mean still weighs 10000 samples. The structured rate is (1 * 10000 + 0) /
  // 10001 = 0.99990..., shown as 0.9999, while the all-success tool rate stays exactly 1.0.
  EXPECT_EQ(row["samples"], 10000);
  EXPECT_EQ(row["tokens_per_second"], 10.001);  // (10 * 10000 + 20) / 10001
  EXPECT_EQ(row["tool_call_success_rate"], 1.0);
  EXPECT_EQ(row["structured_output_success_rate"], 0.9999);
}

TEST_F(ModelBenchmarkStoreTest, SixtyFifthRowPushesOutTheOldestOfAnyClass) {
  Json rows = Json::array();
  // Each of the 64 rows is a different model, so none merge. m7 is the only row of another class
  // and carries the earliest time, at(0); the others run at(1) to at(64), skipping 8.
  for (int i = 0; i < 64; ++i) {
    Json row =
        observation("m" + std::to_string(i), i == 7 ? "other-class" : "k", 1.0, true, true, at(i == 7 ? 0 : i + 1))
            .to_json();
    row["samples"] = 1;
    rows.push_back(row);
  }
  write_rows(rows);
  ModelBenchmarkStore store(file());
  // The 65th row evicts the row with the oldest measured_at whatever its class, not the last row
  // in the file. That removes m7 and leaves its class with no rows.
  store.record(observation("new", "k", 1.0, true, true, at(100)));
  const Json results = read_file()["results"];
  ASSERT_EQ(results.size(), 64u);
  EXPECT_EQ(results[0]["model"], "new");
  for (const Json& row : results) EXPECT_NE(row["model"], "m7");
  EXPECT_TRUE(store.latest("other-class").empty());
}

TEST_F(ModelBenchmarkStoreTest, DamagedOrForeignFilesReadAsEmptyAndAreReplaced) {
  const std::string valid_row =
      R"({"model":"m","hardware_key":"k","harness_version":"2","measured_at":"2026-01-01T00:00:00+00:00","samples":5})";
  struct Case {
    std::string label;
    std::string content;
  };
  // Each case must read as empty, and the next record must write a fresh version-1 envelope
  // holding only the new row.
  const Case cases[] = {
      {"not JSON", "this is not json"},
      {"truncated", R"({"schema_version":1,"harness_version":"2","results":[)" + valid_row.substr(0, 30)},
      {"empty", ""},
      {"a list", "[" + valid_row + "]"},
      {"schema version 2", R"({"schema_version":2,"harness_version":"2","results":[)" + valid_row + "]}"},
      {"no schema version", R"({"harness_version":"2","results":[)" + valid_row + "]}"},
      {"results not a list", R"({"schema_version":1,"results":{"m":)" + valid_row + "}}"},
      {"bytes that are not UTF-8", "\xff\xfe{\x80"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    write_file(row.content);
    ModelBenchmarkStore store(file());
    EXPECT_TRUE(store.latest("k").empty());
    const Json stored = store.record(observation("m", "k", 5.0, true, true));
    EXPECT_EQ(stored["samples"], 1);
    const Json document = read_file();
    EXPECT_EQ(document["schema_version"], 1);
    EXPECT_EQ(document["results"].size(), 1u);
  }

  // Rows that are not objects are left out; the others still count.
  write_file(R"({"schema_version":1,"harness_version":"2","results":[7,"x",null,)" + valid_row + "]}");
  ModelBenchmarkStore store(file());
  EXPECT_EQ(store.latest("k").at("m")["samples"], 5);
  EXPECT_EQ(store.record(observation("m", "k", 5.0, true, true))["samples"], 6);
  EXPECT_EQ(read_file()["results"].size(), 1u);

  // A directory where the file should be reads as empty.
  std::filesystem::remove(file());
  // Reading a directory fails, and latest reports that as an empty result rather than throwing.
  std::filesystem::create_directories(file());
  EXPECT_TRUE(ModelBenchmarkStore(file()).latest("k").empty());
}

TEST_F(ModelBenchmarkStoreTest, FailedWriteLeavesTheOldFileIntact) {
  ModelBenchmarkStore store(file());
  store.record(observation("m", "k", 5.0, true, true, at(1)));
  const std::string before = fs::read_file(file());
  {
    // The disk "fills up" while the new text is written.
    testing::FileSizeLimit limit(16);
    EXPECT_THROW(store.record(observation("m", "k", 50.0, false, false, at(2))), OsError);
  }
  EXPECT_EQ(fs::read_file(file()), before);
  EXPECT_EQ(store.latest("k").at("m")["samples"], 1);

  // A parent that is a file: nothing can be written at all.
  home_.write("blocked", "file");
  // Creating the data file under a regular file fails, and the error reaches the caller as
  // OsError.
  EXPECT_THROW(ModelBenchmarkStore(home_.path() / "blocked" / "model-benchmarks.json")
                   .record(observation("m", "k", 5.0, true, true)),
               OsError);
}

TEST_F(ModelBenchmarkStoreTest, ConcurrentRecordsOnOneStoreAreNotLost) {
  ModelBenchmarkStore store(file());
  constexpr int PER_THREAD = 15;
  {
    // The threads join at the end of this block, before the count is checked. Each of the 30
    // records must read, merge and write without losing another's sample.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&store] {
        for (int i = 0; i < PER_THREAD; ++i) store.record(observation("m", "k", 10.0, true, true, at(1)));
      });
    }
  }
  // 2 * 15 = 30, far below the 10000 cap, so every record must show up in the count.
  EXPECT_EQ(store.latest("k").at("m")["samples"], 2 * PER_THREAD);
}

}  // namespace
}  // namespace zorvik
