#include "zorvik/models/router.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

constexpr std::array<std::string_view, 12> PRIVATE_HINTS = {
    "ملف", "مجلد", "مشروعي", "جهازي", "خاص", "سري", "password", "secret", "file", "folder", "workspace", "local"};

struct TaskHints {
  std::string_view task_type;
  std::vector<std::string_view> hints;
};

const std::array<TaskHints, 3>& task_hints() {
  static const std::array<TaskHints, 3> table = {{
      {"coding", {"code", "bug", "refactor", "اختبار", "كود", "برمج", "مشروع", "repository"}},
      {"research", {"ابحث", "مصادر", "research", "latest", "وثائق", "citation"}},
      {"reasoning", {"حلل", "خطة", "معمارية", "architecture", "deep analysis", "مراجعة شاملة"}},
  }};
  return table;
}

struct ProfileWeights {
  double quality;
  double latency;
  double cost;
  double success;
};

ProfileWeights weights_for(std::string_view profile) {
  if (profile == "strict-local") return {0.5, 0.3, 0.0, 0.2};
  if (profile == "quality") return {0.72, 0.08, 0.05, 0.15};
  if (profile == "budget") return {0.34, 0.22, 0.32, 0.12};
  return {0.48, 0.27, 0.1, 0.15};
}

constexpr double CLOUD_COST = 0.03;
constexpr double CLOUD_QUALITY = 0.94;
constexpr double CLOUD_LATENCY = 2.2;
constexpr std::size_t REASONING_LENGTH = 3500;

double round_to(double value, int decimals) { return numbers::round_decimal(value, decimals); }

std::string number_text(long long value) { return std::to_string(value); }

}  // namespace

MetricRow MetricRow::from_json(const Json& row) {
  MetricRow metric;
  metric.provider = json::string_or(row, "provider");
  metric.model = json::string_or(row, "model");
  metric.samples = static_cast<long long>(json::number_or(row, "samples"));
  metric.successes = static_cast<long long>(json::number_or(row, "successes"));
  metric.total_latency_seconds = json::number_or(row, "total_latency_seconds");
  metric.total_cost_usd = json::number_or(row, "total_cost_usd");
  metric.quality_samples = static_cast<long long>(json::number_or(row, "quality_samples"));
  metric.total_quality = json::number_or(row, "total_quality");
  return metric;
}

ModelRouter::ModelRouter(Settings settings) : settings_(std::move(settings)) {}

std::string ModelRouter::classify(std::string_view prompt) const {
  const std::string lowered = text::to_lower(prompt);
  std::string_view best = "general";
  int best_count = 0;
  for (const auto& category : task_hints()) {
    const auto count = static_cast<int>(std::count_if(category.hints.begin(), category.hints.end(), [&](auto hint) {
      return lowered.find(hint) != std::string::npos;
    }));
    if (count > best_count) {
      best = category.task_type;
      best_count = count;
    }
  }
  if (best_count > 0) return std::string(best);
  return text::length(prompt) > REASONING_LENGTH ? "reasoning" : "general";
}

bool ModelRouter::mentions_private_content(std::string_view prompt) {
  const std::string lowered = text::to_lower(prompt);
  return std::any_of(PRIVATE_HINTS.begin(), PRIVATE_HINTS.end(),
                     [&](auto hint) { return lowered.find(hint) != std::string::npos; });
}

LocalTarget ModelRouter::configured_local_target() const {
  const auto& models = settings_.models;
  if (models.local_runtime == "llama_cpp" && !models.llama_cpp_model.empty()) {
    return {"llama_cpp", models.llama_cpp_model, models.llama_cpp_model};
  }
  if (models.local_runtime == "vllm" && !models.vllm_model.empty()) {
    return {"vllm", models.vllm_model, models.vllm_model};
  }
  return {"ollama", models.local_model, models.deep_local_model};
}

Candidate ModelRouter::configured_local_candidate(const std::string& model_name, const std::string& task_type) const {
  const LocalTarget target = configured_local_target();
  std::string model = model_name;
  if (target.provider != "ollama") {
    model = model_name == settings_.models.deep_local_model ? target.deep_model : target.quick_model;
  }
  const bool deep = model == target.deep_model;
  double quality = 0.78 + (task_type == "general" ? 0.04 : 0.0);
  if (deep) quality = (task_type == "coding" || task_type == "reasoning") ? 0.92 : 0.84;
  Candidate candidate;
  candidate.provider = target.provider;
  candidate.model = model;
  candidate.local = true;
  candidate.default_quality = quality;
  candidate.default_latency = deep ? 7.0 : 2.5;
  return candidate;
}

std::vector<Candidate> ModelRouter::candidates(
    const std::string& task_type, const std::optional<std::vector<HardwareCandidate>>& local_candidates) const {
  std::vector<Candidate> list;
  if (local_candidates && !local_candidates->empty()) {
    for (const auto& entry : *local_candidates) {
      Candidate candidate;
      candidate.provider = entry.provider.empty() ? "ollama" : entry.provider;
      candidate.model = entry.model;
      candidate.default_quality = entry.quality.value_or(0.75);
      candidate.default_latency = entry.latency.value_or(5.0);
      candidate.hardware_fit = entry.fit.value_or(0.5);
      candidate.benchmark_samples = entry.benchmark_samples.value_or(0);
      list.push_back(std::move(candidate));
    }
  } else {
    list.push_back(configured_local_candidate(settings_.models.local_model, task_type));
    list.push_back(configured_local_candidate(settings_.models.deep_local_model, task_type));
  }
  const auto& models = settings_.models;
  if (models.cloud_provider != "disabled" && !models.cloud_base_url.empty() && !models.cloud_model.empty()) {
    Candidate cloud;
    cloud.provider = models.cloud_provider == "deepseek" ? "deepseek" : "cloud";
    cloud.model = models.cloud_model;
    cloud.local = false;
    cloud.estimated_cost_usd = CLOUD_COST;
    cloud.default_quality = CLOUD_QUALITY;
    cloud.default_latency = CLOUD_LATENCY;
    list.push_back(std::move(cloud));
  }
  return list;
}

double ModelRouter::score(const Candidate& candidate, const MetricRow* metric) const {
  double quality = candidate.default_quality;
  double latency = candidate.default_latency;
  double success = 0.9;
  double cost = candidate.estimated_cost_usd;
  if (metric != nullptr && metric->samples != 0) {
    const auto samples = static_cast<double>(metric->samples);
    success = static_cast<double>(metric->successes) / samples;
    latency = metric->total_latency_seconds / samples;
    cost = metric->total_cost_usd / samples;
    if (metric->quality_samples != 0) quality = metric->total_quality / static_cast<double>(metric->quality_samples);
  }
  const double latency_score = 1.0 / (1.0 + std::max(0.0, latency));
  const double cost_score = std::max(0.0, 1.0 - cost / std::max(settings_.routing.max_cost_usd, 0.0001));
  const ProfileWeights weights = weights_for(settings_.routing.profile);
  const double base = weights.quality * quality + weights.latency * latency_score + weights.cost * cost_score +
                      weights.success * success;
  return 0.9 * base + 0.1 * candidate.hardware_fit;
}

RouteDecision ModelRouter::route(std::string_view prompt, const std::optional<std::string>& requested,
                                 bool has_local_context, const std::vector<MetricRow>& metrics,
                                 const std::optional<std::vector<HardwareCandidate>>& local_candidates) const {
  const std::string mode = requested.value_or(settings_.models.mode);
  const std::string& profile = settings_.routing.profile;
  const bool is_private = has_local_context || mentions_private_content(prompt);
  const std::string task_type = classify(prompt);
  std::vector<Candidate> list = candidates(task_type, local_candidates);
  const LocalTarget target = configured_local_target();

  const auto keep = [&list](auto predicate) { std::erase_if(list, [&](const Candidate& c) { return !predicate(c); }); };
  if (mode == "local") {
    keep([&](const Candidate& c) { return c.local && c.provider == target.provider && c.model == target.quick_model; });
  } else if (mode == "deep-local") {
    keep([&](const Candidate& c) { return c.local && c.provider == target.provider && c.model == target.deep_model; });
  } else if (mode == "cloud") {
    keep([](const Candidate& c) { return !c.local; });
  }
  if (is_private || profile == "strict-local") keep([](const Candidate& c) { return c.local; });
  keep([&](const Candidate& c) { return c.estimated_cost_usd <= settings_.routing.max_cost_usd; });
  if (list.empty()) list.push_back(configured_local_candidate(settings_.models.deep_local_model, task_type));

  std::map<std::pair<std::string, std::string>, MetricRow> by_target;
  for (const auto& row : metrics) by_target[{row.provider, row.model}] = row;
  const auto metric_of = [&](const Candidate& c) -> const MetricRow* {
    const auto found = by_target.find({c.provider, c.model});
    return found == by_target.end() ? nullptr : &found->second;
  };

  std::vector<std::pair<double, Candidate>> scored;
  for (auto& candidate : list) scored.emplace_back(score(candidate, metric_of(candidate)), std::move(candidate));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const auto& [selected_score, selected] = scored.front();
  const MetricRow* selected_metric = metric_of(selected);
  const long long measured = selected_metric != nullptr ? selected_metric->samples : 0;
  const bool used_hardware = local_candidates && !local_candidates->empty() && selected.local;

  std::string reason = "أفضل نتيجة لملف " + profile + " ومهمة " + task_type + " وفق الجودة والزمن والكلفة";
  if (used_hardware) reason += " وملاءمة العتاد";
  reason += " (" + number_text(measured) + " قياس فعلي";
  if (selected.benchmark_samples != 0) reason += "، " + number_text(selected.benchmark_samples) + " اختبار محلي";
  reason += ")";
  if (mode == "cloud" && is_private) {
    reason += "؛ مُنعت السحابة لأن السياق محلي";
  } else if (is_private) {
    reason += "؛ حُصر محلياً لحماية السياق";
  }

  RouteDecision decision;
  decision.provider = selected.provider;
  decision.model = selected.model;
  decision.reason = std::move(reason);
  decision.local_content_allowed = !is_private;
  decision.task_type = task_type;
  decision.profile = profile;
  decision.estimated_cost_usd = selected.estimated_cost_usd;
  decision.context_char_budget = settings_.routing.context_char_budget;
  for (std::size_t i = 1; i < scored.size(); ++i) {
    decision.fallbacks.push_back({scored[i].second.provider, scored[i].second.model});
  }
  decision.score = round_to(selected_score, 4);
  return decision;
}

}  // namespace zorvik
