// The reviewed catalog of local models that ships with the program, and the
// compatibility engine that judges, with explicit safety margins, whether
// and how each model can run on this machine (on the GPU, shared between GPU
// and RAM, on the CPU, tightly, or not at all). Local benchmark results nudge
// the ranking by a small, confidence-weighted amount.
//
// Records are plain values; ModelCatalog is immutable after construction and
// safe to share between threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

struct HardwareProfile;

// Free disk space a download must leave over its own size, in GiB.
inline constexpr double DISK_MARGIN_GB = 2.0;

struct ModelDescriptor {
  std::string id;  // the name the local Ollama server knows it by
  std::string name;
  std::string family;
  std::string publisher;
  std::string source;
  std::string source_url;
  std::string license;
  double parameters_b = 0;
  std::optional<double> active_parameters_b;
  std::string quantization;
  double download_size_gb = 0;
  double min_system_memory_gb = 0;
  double recommended_vram_gb = 0;
  long long context_length = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, double>> task_scores;
  std::string description_ar;
  std::string description_en;
  bool curated = true;
  std::string deployment_tier = "desktop";
  std::optional<std::string> minimum_runtime;

  // Throws ValidationError for a missing required key, an unexpected key or
  // a value of the wrong type, naming the model and the key.
  static ModelDescriptor from_json(const Json& object);
  Json to_json() const;

  std::optional<double> task_score(std::string_view task_type) const;
  bool has_capability(std::string_view capability) const;
  bool speaks(std::string_view language) const;
};

struct CompatibilityResult {
  std::string model_id;
  std::string status;     // "excellent", "good", "acceptable", "risky", "incompatible"
  std::string execution;  // "gpu", "hybrid", "cpu", "none"
  double score = 0;       // 0..100, one decimal
  std::string reason_ar;
  std::string reason_en;
  double estimated_memory_gb = 0;
  double memory_headroom_gb = 0;
  bool disk_ok = false;

  bool compatible() const { return status != "incompatible"; }
  Json to_json() const;
};

class CompatibilityEngine {
 public:
  static CompatibilityResult assess(const HardwareProfile& profile, const ModelDescriptor& model,
                                    std::string_view task_type = "coding");
};

// The base score nudged by a benchmark row ("samples", "tokens_per_second",
// "first_token_seconds", "tool_call_success_rate",
// "structured_output_success_rate"); the base unchanged without one.
double adaptive_score(double base, const Json* benchmark);

class ModelCatalog {
 public:
  // The given models, or the packaged catalog when none are given. Throws
  // FileNotFoundError, JsonParseError or ValidationError for a missing or
  // malformed catalog.
  explicit ModelCatalog(std::vector<ModelDescriptor> models = {});

  // Reads a catalog file: an object whose "models" is a list of descriptors.
  static std::vector<ModelDescriptor> read_file(const std::filesystem::path& path);
  static std::filesystem::path packaged_path();

  const std::vector<ModelDescriptor>& models() const { return models_; }
  const ModelDescriptor* find(std::string_view id) const;

  // Ranked recommendation rows: each descriptor's JSON form plus
  // "installed", "compatibility", "benchmark", "adaptive_score",
  // "capability_match" and "strategy_score"; compatible models first, then
  // by strategy score, then by download size.
  std::vector<Json> recommendations(const HardwareProfile& profile, const std::set<std::string>& installed = {},
                                    std::string_view task_type = "coding",
                                    const std::map<std::string, Json>& benchmarks = {},
                                    const std::vector<std::string>& required_capabilities = {}) const;

 private:
  std::vector<ModelDescriptor> models_;
};

}  // namespace zorvik
