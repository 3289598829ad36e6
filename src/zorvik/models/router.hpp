// The model router: for each request, the task type, whether it is private
// (private requests never leave the machine), the candidate targets filtered
// by mode, privacy, profile and cost ceiling, and the ranked decision with
// its Arabic explanation.
//
// Pure computation over the settings it holds; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/core/schemas.hpp"

namespace zorvik {

struct Candidate {
  std::string provider;
  std::string model;
  bool local = true;
  double estimated_cost_usd = 0.0;
  double default_quality = 0.0;
  double default_latency = 0.0;
  double hardware_fit = 0.5;
  long long benchmark_samples = 0;
};

// Measured history of one task type, provider and model.
struct MetricRow {
  std::string provider;
  std::string model;
  long long samples = 0;
  long long successes = 0;
  double total_latency_seconds = 0.0;
  double total_cost_usd = 0.0;
  long long quality_samples = 0;
  double total_quality = 0.0;

  // From a stored row's object form; missing members count 0.
  static MetricRow from_json(const Json& row);
};

// A local target built from the installed models and this machine's
// hardware; missing figures take the router's defaults.
struct HardwareCandidate {
  std::string provider;
  std::string model;
  std::optional<double> quality;
  std::optional<double> latency;
  std::optional<double> fit;
  std::optional<long long> benchmark_samples;
};

// The configured local runtime's provider and its quick and deep models.
struct LocalTarget {
  std::string provider;
  std::string quick_model;
  std::string deep_model;
};

class ModelRouter {
 public:
  explicit ModelRouter(Settings settings);

  // "coding", "research", "reasoning" or "general".
  std::string classify(std::string_view prompt) const;

  // True when the lower-cased prompt holds any private-content hint.
  static bool mentions_private_content(std::string_view prompt);

  LocalTarget configured_local_target() const;
  Candidate configured_local_candidate(const std::string& model, const std::string& task_type) const;

  // The decision for one request. `requested` is the turn's mode (absent:
  // models.mode); `metrics` are the stored rows, later rows winning over
  // earlier ones for the same target.
  RouteDecision route(std::string_view prompt, const std::optional<std::string>& requested, bool has_local_context,
                      const std::vector<MetricRow>& metrics,
                      const std::optional<std::vector<HardwareCandidate>>& local_candidates) const;

  // The score of one candidate under the routing profile.
  double score(const Candidate& candidate, const MetricRow* metric) const;

 private:
  std::vector<Candidate> candidates(const std::string& task_type,
                                    const std::optional<std::vector<HardwareCandidate>>& local_candidates) const;

  const Settings settings_;
};

}  // namespace zorvik
