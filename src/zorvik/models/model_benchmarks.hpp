// The benchmark store: measurements of local models on this machine, kept in
// one small JSON file under the application home ("data/model-benchmarks.json").
// Observations are merged per model, hardware class and harness version into
// running averages and success rates; the file holds a bounded number of
// rows, newest first, and every write replaces it atomically, so a reader
// sees the old content or the new, never a mix.
//
// A hardware class is a short fingerprint of non-secret hardware facts
// (architecture, cores, rounded memory, GPU names, memory and back-ends), so
// that results measured on other hardware are not mixed in.
//
// Thread-safety: one store object serialises its own read-modify-write
// sequences with a re-entrant lock. Separate objects over the same file do
// not exclude each other (the program runs one benchmark at a time).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

struct HardwareProfile;
struct BenchmarkObservation;

class ModelBenchmarkStore {
 public:
  // Layout version of the file; a file with another version reads as empty.
  static constexpr int SCHEMA_VERSION = 1;
  // The measuring harness whose results count; rows of other harnesses are
  // neither returned nor merged.
  static constexpr std::string_view HARNESS_VERSION = "2";
  // Rows kept in the file, over all hardware classes together.
  static constexpr std::size_t MAX_HARDWARE_RESULTS = 64;
  // A row's sample count stops growing here.
  static constexpr long long MAX_SAMPLES = 10000;

  // A store over the file at `path` (model_benchmarks_path of the home). The
  // file need not exist.
  explicit ModelBenchmarkStore(std::filesystem::path path);
  ModelBenchmarkStore(const ModelBenchmarkStore&) = delete;
  ModelBenchmarkStore& operator=(const ModelBenchmarkStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Each model's newest row for the hardware class and the current harness,
  // keyed by model id. A result row is an observation's JSON form followed by
  // "samples", "tool_call_success_rate" and "structured_output_success_rate".
  // A missing, damaged or foreign file gives none; never throws for the
  // file's content.
  std::map<std::string, Json> latest(std::string_view hardware_key) const;

  // Merges the observation into its row (same model, hardware class and
  // harness), keeps the newest MAX_HARDWARE_RESULTS rows and rewrites the
  // file; returns the stored row. A damaged or foreign file is replaced
  // without its old rows. Throws OsError when the file cannot be written; the
  // previous file then stays as it was.
  Json record(const BenchmarkObservation& observation);

 private:
  Json load_rows() const;

  const std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;
};

// One measurement of one model on one hardware class.
struct BenchmarkObservation {
  std::string model;
  std::string hardware_key;
  double tokens_per_second = 0.0;
  double first_token_seconds = 0.0;
  double total_seconds = 0.0;
  long long prompt_tokens = 0;
  long long generated_tokens = 0;
  bool tool_call_success = false;
  bool structured_output_success = false;
  std::optional<long long> context_length;
  std::optional<long long> resident_vram_bytes;
  std::string measured_at;  // ISO 8601 UTC; empty: filled with the time of recording
  std::string harness_version = std::string(ModelBenchmarkStore::HARNESS_VERSION);

  // The fields in this order under their names, absent values as null.
  Json to_json() const;
};

// The 16 lower-case hexadecimal characters that name the profile's hardware
// class. Free memory, disk and driver versions do not enter it.
std::string hardware_class_key(const HardwareProfile& profile);

}  // namespace zorvik
