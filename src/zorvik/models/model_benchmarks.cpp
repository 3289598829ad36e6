/*
 * Keeps a JSON file of local model benchmark results and reads back the newest result per model
 * for one hardware class. Each result belongs to a series, which is one model on one hardware key
 * under one harness version. record() folds a new observation into its series' row as a running
 * mean of the timings and a running success rate. latest() filters by hardware key and the current
 * harness version and keeps the newest row per model. Both operations hold the store's mutex and
 * re-read the file every time; record() rewrites the whole file through an atomic write.
 */
#include "zorvik/models/model_benchmarks.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "zorvik/models/hardware.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// Keys are the first 16 hex characters of a SHA-256 digest.
constexpr std::size_t HARDWARE_KEY_CHARS = 16;
constexpr const char* MEAN_FIELDS[] = {"tokens_per_second", "first_token_seconds", "total_seconds"};

struct RateField {
  const char* rate;
  const char* outcome;
};
constexpr RateField RATE_FIELDS[] = {{"tool_call_success_rate", "tool_call_success"},
                                     {"structured_output_success_rate", "structured_output_success"}};

Json optional_json(const std::optional<long long>& value) { return value ? Json(*value) : Json(nullptr); }

// Rounded to whole GiB, so for example 16.4 GiB enters the hardware key as 16.
long long whole_gib(std::uint64_t bytes) {
  return static_cast<long long>(numbers::round_decimal(static_cast<double>(bytes) / static_cast<double>(GIB), 0));
}

std::string text_member(const Json& row, const char* key) { return json::string_or(row, key); }

bool is_number(const Json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_number();
}

// The row's sample count as a weight: at least 1, 1 when missing or not a
// number.
long long sample_weight(const Json& row) {
  if (!is_number(row, "samples")) return 1;
  const double samples = row.at("samples").get<double>();
  if (!std::isfinite(samples) || samples < 1.0) return 1;
  // The 1e15 cap keeps the cast within long long; NaN, infinity and counts below 1 all weigh 1.
  return static_cast<long long>(std::min(samples, 1e15));
}

// A row's success rate; a row without one counts its last outcome.
double old_rate(const Json& row, const RateField& field) {
  if (is_number(row, field.rate)) return row.at(field.rate).get<double>();
  return json::boolean_or(row, field.outcome) ? 1.0 : 0.0;
}

Json merged_row(Json incoming, const Json& old) {
  const long long weight = sample_weight(old);
  const long long samples = std::min(weight + 1, ModelBenchmarkStore::MAX_SAMPLES);
  for (const char* field : MEAN_FIELDS) {
    // A missing old mean counts as 0, weighted by the old sample count.
    const double previous = is_number(old, field) ? old.at(field).get<double>() : 0.0;
    const double current = json::number_or(incoming, field);
    // An old mean of 20 tokens/s over 3 samples plus a new 28 gives (20 * 3 + 28) / 4 = 22.0. The
    // divisor is weight + 1 even after samples reaches the cap.
    incoming[field] =
        numbers::round_decimal((previous * static_cast<double>(weight) + current) / static_cast<double>(weight + 1), 4);
  }
  incoming["samples"] = samples;
  for (const RateField& field : RATE_FIELDS) {
    // The old rate stands for samples - 1 outcomes: the same as the old
    // count until the cap, and at the cap it keeps the rate within 0..1
    // while the new outcome weighs 1 / ModelBenchmarkStore::MAX_SAMPLES.
    const double outcome = json::boolean_or(incoming, field.outcome) ? 1.0 : 0.0;
    // An old rate of 0.5, a new sample count of 4 and a success give (0.5 * 3 + 1) / 4 = 0.625.
    const double rate =
        (old_rate(old, field) * static_cast<double>(samples - 1) + outcome) / static_cast<double>(samples);
    incoming[field.rate] = numbers::round_decimal(rate, 4);
  }
  return incoming;
}

Json first_row(Json incoming) {
  // A new series starts with one sample and rates of exactly 0 or 1, taken from its single
  // outcome.
  incoming["samples"] = 1;
  for (const RateField& field : RATE_FIELDS) {
    incoming[field.rate] = json::boolean_or(incoming, field.outcome) ? 1.0 : 0.0;
  }
  return incoming;
}

// Newest first by "measured_at" compared as text; equal times keep their
// order.
void sort_newest_first(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& left, const Json& right) {
    return text_member(left, "measured_at") > text_member(right, "measured_at");
  });
}

// A change of harness version starts new series instead of mixing its results with older ones.
bool same_series(const Json& row, const BenchmarkObservation& observation) {
  return text_member(row, "model") == observation.model &&
         text_member(row, "hardware_key") == observation.hardware_key &&
         text_member(row, "harness_version") == observation.harness_version;
}

Json store_document(const std::vector<Json>& rows) {
  return Json{{"schema_version", ModelBenchmarkStore::SCHEMA_VERSION},
              {"harness_version", ModelBenchmarkStore::HARNESS_VERSION},
              {"results", rows}};
}

}  // namespace

Json BenchmarkObservation::to_json() const {
  return Json{{"model", model},
              {"hardware_key", hardware_key},
              {"tokens_per_second", tokens_per_second},
              {"first_token_seconds", first_token_seconds},
              {"total_seconds", total_seconds},
              {"prompt_tokens", prompt_tokens},
              {"generated_tokens", generated_tokens},
              {"tool_call_success", tool_call_success},
              {"structured_output_success", structured_output_success},
              {"context_length", optional_json(context_length)},
              {"resident_vram_bytes", optional_json(resident_vram_bytes)},
              {"measured_at", measured_at},
              {"harness_version", harness_version}};
}

std::string hardware_class_key(const HardwareProfile& profile) {
  // nlohmann::json (not the ordered kind) keeps object keys sorted, which is
  // what the fingerprint needs at every level.
  nlohmann::json gpus = nlohmann::json::array();
  for (const GPUDevice& gpu : profile.gpus) {
    std::vector<std::string> backends = gpu.backends;
    // Back-ends are sorted, so their order does not change the key. The GPU array keeps the
    // profile's order, so the same adapters listed in another order give another key.
    std::sort(backends.begin(), backends.end());
    gpus.push_back({{"name", gpu.name},
                    {"memory_gb", gpu.total_memory_bytes ? whole_gib(*gpu.total_memory_bytes) : 0},
                    {"backends", backends}});
  }
  const nlohmann::json key{{"architecture", profile.architecture},
                           {"logical_cores", profile.logical_cores},
                           {"memory_gb", whole_gib(profile.total_memory_bytes)},
                           {"gpus", std::move(gpus)}};
  // Compact output with non-ASCII escaped; invalid UTF-8 is replaced instead of throwing.
  const std::string text = key.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return hashing::sha256_hex(text).substr(0, HARDWARE_KEY_CHARS);
}

ModelBenchmarkStore::ModelBenchmarkStore(std::filesystem::path path) : path_(std::move(path)) {}

Json ModelBenchmarkStore::load_rows() const {
  Json rows = Json::array();
  std::error_code error;
  // A missing, unreadable or unparsable file, or one with another schema version, reads as no
  // rows. The next record() then rewrites the file with only its own rows.
  if (!std::filesystem::is_regular_file(path_, error)) return rows;
  const auto bytes = fs::try_read_file(path_);
  if (!bytes) return rows;
  const auto document = json::try_parse(*bytes);
  if (!document || !document->is_object()) return rows;
  const auto version = document->find("schema_version");
  if (version == document->end() || !version->is_number() || *version != Json(SCHEMA_VERSION)) return rows;
  const auto results = document->find("results");
  if (results == document->end() || !results->is_array()) return rows;
  // A row that is not an object has no model or time; it is left out, and
  // dropped by the next write.
  for (const Json& row : *results) {
    if (row.is_object()) rows.push_back(row);
  }
  return rows;
}

std::map<std::string, Json> ModelBenchmarkStore::latest(std::string_view hardware_key) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> matching;
  for (const Json& row : load_rows()) {
    // Rows from other harness versions stay in the file but are never returned.
    if (text_member(row, "hardware_key") == hardware_key && text_member(row, "harness_version") == HARNESS_VERSION) {
      matching.push_back(row);
    }
  }
  sort_newest_first(matching);
  std::map<std::string, Json> newest;
  for (Json& row : matching) {
    const std::string model = text_member(row, "model");
    // After sorting, try_emplace keeps the newest row per model; rows without a model name are
    // skipped.
    if (!model.empty()) newest.try_emplace(model, std::move(row));
  }
  return newest;
}

Json ModelBenchmarkStore::record(const BenchmarkObservation& observation) {
  std::lock_guard lock(mutex_);
  Json incoming = observation.to_json();
  // An observation without a time is stamped now, so it sorts as the newest.
  if (observation.measured_at.empty()) incoming["measured_at"] = time::now_iso();

  std::vector<Json> rows;
  for (Json& row : load_rows()) rows.push_back(std::move(row));
  const auto existing =
      std::find_if(rows.begin(), rows.end(), [&observation](const Json& row) { return same_series(row, observation); });
  Json stored;
  if (existing != rows.end()) {
    stored = merged_row(std::move(incoming), *existing);
    // The old row is erased before the merged one is added, which keeps one row per series.
    rows.erase(existing);
  } else {
    stored = first_row(std::move(incoming));
  }
  rows.push_back(stored);
  sort_newest_first(rows);
  // The cap applies to all hardware keys and models together; after sorting, the oldest rows are
  // dropped.
  if (rows.size() > MAX_HARDWARE_RESULTS) rows.resize(MAX_HARDWARE_RESULTS);
  fs::atomic_write_json(path_, store_document(rows));
  // The returned row is what was stored, with its merged means, sample count and rates.
  return stored;
}

}  // namespace zorvik
