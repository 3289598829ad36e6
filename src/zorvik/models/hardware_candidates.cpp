/*
 * Turns the machine's hardware profile, the installed Ollama catalog models and the configured
 * llama.cpp and vLLM servers into scored router candidates. build() first takes the cached
 * profile, then ranks the installed catalog models through the catalog's recommendations, using
 * the newest local benchmarks for this hardware class, and converts those rows in
 * catalog_candidates. It then adds one candidate for each configured server that answers. The
 * profile and the Ollama model list are cached in the builder under mutex_, so a model pulled
 * after the first successful listing is not seen by this builder. A std::exception anywhere on the
 * Ollama path only drops the Ollama candidates.
 */
#include "zorvik/models/hardware_candidates.hpp"

#include <algorithm>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// Coding and reasoning count as deep tasks: they raise the server candidates' quality and make
// catalog quality depend on the benchmarked tool-call and structured-output reliability.
bool is_deep_task(const std::string& task_type) { return task_type == "coding" || task_type == "reasoning"; }

// Used when a row has no measured latency and chosen by the compatibility row's "execution"; any
// other value, including an absent one, gets 8 seconds.
double fallback_latency(const std::string& execution) {
  if (execution == "gpu") return 2.5;
  if (execution == "hybrid") return 6.0;
  if (execution == "cpu") return 12.0;
  return 8.0;
}

// Quality falls back from the task's own score to the "general" score and then to 0.75; a score
// that is present but not a number is skipped like an absent one.
double row_quality(const Json& row, const std::string& task_type) {
  const Json& scores = row.contains("task_scores") ? row["task_scores"] : Json::object();
  if (scores.contains(task_type) && scores[task_type].is_number()) return scores[task_type].get<double>();
  if (scores.contains("general") && scores["general"].is_number()) return scores["general"].get<double>();
  return 0.75;
}

}  // namespace

std::vector<HardwareCandidate> catalog_candidates(const std::vector<Json>& recommendations,
                                                  const std::string& task_type) {
  std::vector<HardwareCandidate> candidates;
  for (const auto& row : recommendations) {
    const Json& compatibility = row["compatibility"];
    const std::string status = json::string_or(compatibility, "status");
    // A row must be installed and rated acceptable or better; any other status, or none, drops it.
    if (!json::boolean_or(row, "installed") || (status != "good" && status != "excellent" && status != "acceptable")) {
      continue;
    }
    // A benchmark that is absent or is not an object becomes empty, so every figure read from it
    // falls to 0.
    const Json benchmark = row.contains("benchmark") && row["benchmark"].is_object() ? row["benchmark"] : Json::object();
    const double speed = json::number_or(benchmark, "tokens_per_second", 0.0);
    // Latency is the time to the first token plus the time for 16 more tokens; for example, 0.5 s
    // at 32 tokens per second gives 0.5 + 16 / 32 = 1.0 s. A zero speed adds nothing instead of
    // dividing by zero.
    double latency = json::number_or(benchmark, "first_token_seconds", 0.0) + (speed != 0.0 ? 16.0 / speed : 0.0);
    double quality = row_quality(row, task_type);
    if (!benchmark.empty() && is_deep_task(task_type)) {
      const double reliability = (json::number_or(benchmark, "tool_call_success_rate", 0.0) +
                                  json::number_or(benchmark, "structured_output_success_rate", 0.0)) /
                                 2.0;
      // Quality 0.8 with rates 1.0 and 0.5 gives reliability 0.75, a factor of 0.975 and quality
      // 0.78; the clamp keeps the factor within 0.9..1.0.
      quality *= 0.9 + 0.1 * std::clamp(reliability, 0.0, 1.0);
    }
    // A zero latency means nothing was measured (no benchmark, or zero figures), so the guess
    // based on execution replaces it.
    if (latency == 0.0) latency = fallback_latency(json::string_or(compatibility, "execution"));
    HardwareCandidate candidate;
    candidate.provider = "ollama";
    candidate.model = json::string_or(row, "id");
    candidate.quality = quality;
    candidate.latency = latency;
    // The compatibility score is on a 0..100 scale, so a score of 85 gives a fit of 0.85.
    candidate.fit = json::number_or(compatibility, "score", 0.0) / 100.0;
    candidate.benchmark_samples = static_cast<long long>(json::number_or(benchmark, "samples", 0.0));
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

HardwareCandidateBuilder::HardwareCandidateBuilder(Settings settings, LocalProviders providers,
                                                   std::filesystem::path home, HardwareInspector inspector)
    : settings_(std::move(settings)),
      providers_(providers),
      home_(std::move(home)),
      inspector_(std::move(inspector)) {}

std::optional<HardwareProfile> HardwareCandidateBuilder::profile() {
  // The lock is held through inspect(), so callers arriving at the same time wait for one
  // inspection instead of starting several.
  std::lock_guard lock(mutex_);
  if (!inspected_) {
    // Set before inspecting, so a failed inspection is cached as nothing and is never retried
    // during this builder's lifetime.
    inspected_ = true;
    try {
      profile_ = inspector_.inspect();
    } catch (const std::exception&) {
      profile_.reset();
    }
  }
  return profile_;
}

std::set<std::string> HardwareCandidateBuilder::installed_catalog_models(const std::set<std::string>& catalog_ids) {
  std::optional<std::vector<std::string>> listed;
  {
    std::lock_guard lock(mutex_);
    // The cache is copied under the lock and fetched outside it. Two callers that arrive before
    // the first fetch ends may both query the server, and the later store wins.
    listed = ollama_models_;
  }
  if (!listed) {
    // Throws when the server does not answer; the list is kept only once a
    // fetch has succeeded.
    listed = providers_.ollama.models();
    std::lock_guard lock(mutex_);
    ollama_models_ = listed;
  }
  std::set<std::string> installed;
  for (const auto& name : *listed) {
    // Only names that exactly match a catalog id count; other installed models are ignored.
    if (catalog_ids.contains(name)) installed.insert(name);
  }
  return installed;
}

std::optional<HardwareCandidate> HardwareCandidateBuilder::server_candidate(const ModelProvider& provider,
                                                                            const std::string& configured,
                                                                            const char* provider_id, double quality,
                                                                            double latency, double fit) const {
  // An unhealthy server, an empty model list or a ProviderError gives no candidate. Exceptions of
  // other types from models() are not caught here.
  if (!provider.healthy()) return std::nullopt;
  std::vector<std::string> listed;
  try {
    listed = provider.models();
  } catch (const ProviderError&) {
    return std::nullopt;
  }
  if (listed.empty()) return std::nullopt;
  const bool has_configured = std::find(listed.begin(), listed.end(), configured) != listed.end();
  HardwareCandidate candidate;
  candidate.provider = provider_id;
  // The configured model is used when the server lists it; otherwise the server's first listed
  // model is used, which is always the case for an empty configured name.
  candidate.model = has_configured ? configured : listed.front();
  candidate.quality = quality;
  candidate.latency = latency;
  candidate.fit = fit;
  candidate.benchmark_samples = 0;
  return candidate;
}

std::optional<std::vector<HardwareCandidate>> HardwareCandidateBuilder::build(const std::string& task_type) {
  const auto machine = profile();
  // Without a profile there are no candidates at all, not even the server ones.
  if (!machine) return std::nullopt;
  const auto& models = settings_.models;
  std::vector<HardwareCandidate> candidates;
  if (models.local_runtime == "auto" || models.local_runtime == "ollama") {
    try {
      const ModelCatalog catalog;
      std::set<std::string> ids;
      for (const auto& model : catalog.models()) ids.insert(model.id);
      const std::set<std::string> installed = installed_catalog_models(ids);
      if (!installed.empty()) {
        // Only measurements taken on hardware with the same class key feed the ranking.
        const auto benchmarks =
            ModelBenchmarkStore(model_benchmarks_path(home_)).latest(hardware_class_key(*machine));
        const auto rows = catalog.recommendations(*machine, installed, task_type, benchmarks);
        candidates = catalog_candidates(rows, task_type);
      }
    } catch (const std::exception&) {
      // No catalog or no model list this turn: no Ollama candidates.
    }
  }
  const bool deep = is_deep_task(task_type);
  // An explicit "llama_cpp" runtime always queries the server, while "auto" queries it only when a
  // model is configured; the vLLM branch below follows the same rule.
  if (models.local_runtime == "llama_cpp" || (models.local_runtime == "auto" && !models.llama_cpp_model.empty())) {
    if (auto candidate = server_candidate(providers_.llama_cpp, models.llama_cpp_model, "llama_cpp",
                                          deep ? 0.8 : 0.76, 5.0, 0.7)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  if (models.local_runtime == "vllm" || (models.local_runtime == "auto" && !models.vllm_model.empty())) {
    if (auto candidate =
            server_candidate(providers_.vllm, models.vllm_model, "vllm", deep ? 0.83 : 0.78, 4.0, 0.72)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  // An empty list is reported as nothing, the same as a failed inspection.
  if (candidates.empty()) return std::nullopt;
  return candidates;
}

}  // namespace zorvik
