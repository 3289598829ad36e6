/*
 * Turns catalog JSON into model descriptors and then decides, for each descriptor, whether and how
 * it can run on a given hardware profile. DescriptorReader rejects any descriptor with a missing
 * key, an unknown key or a value of the wrong type. CompatibilityEngine::assess first estimates
 * the memory a model needs, then picks one fixed Outcome from the free disk, GPU memory and RAM,
 * and turns that Outcome plus the task quality into a 0..100 score. ModelCatalog::recommendations
 * runs assess on every model, adjusts each score with any benchmark row through adaptive_score,
 * weighs in how many of the required capabilities the model has, and sorts the rows.
 */
#include "zorvik/models/model_catalog.hpp"

#include <algorithm>
#include <cmath>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"

namespace zorvik {
namespace {

// Binary gigabyte (2^30 bytes). Byte counts from the hardware profile are divided by this to
// compare them with the catalog's GB figures.
constexpr double GIB_BYTES = 1073741824.0;

double round_to(double value, int decimals) { return numbers::round_decimal(value, decimals); }

// Rates from benchmark rows and the speed and latency ratios in adaptive_score pass through this,
// so an out-of-range value cannot push the adjustment further than a perfect or a worst value
// would.
double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Reads the descriptor's members strictly: every key known, every required
// key present, every value of its type.
class DescriptorReader {
 public:
  // A descriptor without a usable "id" is labelled "?" in error messages. The other checks still
  // run, so a missing id is reported as "id is required" with that label.
  explicit DescriptorReader(const Json& object) : object_(object) {
    if (!object.is_object()) throw ValidationError("models.json: every model must be an object");
    label_ = json::string_or(object, "id", "?");
  }

  // Every accessor records its key in seen_, and check_no_unknown_keys relies on that. A key
  // counts as known once it has been asked for, even if it was absent.
  const Json& required(const char* key) {
    seen_.insert(key);
    const auto found = object_.find(key);
    if (found == object_.end()) fail(key, "is required");
    return *found;
  }
  // Unlike required, an absent key is not an error here: nullptr tells the caller to keep the
  // descriptor's default.
  const Json* optional(const char* key) {
    seen_.insert(key);
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }
  std::string text(const char* key) {
    const Json& value = required(key);
    if (!value.is_string()) fail(key, "must be text");
    return value.get<std::string>();
  }
  double number(const char* key) {
    const Json& value = required(key);
    if (!value.is_number()) fail(key, "must be a number");
    return value.get<double>();
  }
  std::vector<std::string> texts(const char* key) {
    const Json& value = required(key);
    if (!value.is_array()) fail(key, "must be a list of text");
    std::vector<std::string> out;
    for (const auto& entry : value) {
      if (!entry.is_string()) fail(key, "must be a list of text");
      out.push_back(entry.get<std::string>());
    }
    return out;
  }
  // Must run after every key has been read. Any member not asked for so far is reported as
  // unknown, so calling it earlier would reject valid keys.
  void check_no_unknown_keys() {
    for (const auto& [key, value] : object_.items()) {
      if (!seen_.contains(key)) fail(key.c_str(), "is not a known key");
    }
  }
  // The message names the model label and the key, so a catalog author can find the bad entry.
  // ValidationError is the only exception this reader throws.
  [[noreturn]] void fail(const char* key, const std::string& problem) const {
    throw ValidationError("models.json: model '" + label_ + "': " + key + " " + problem);
  }

 private:
  const Json& object_;
  std::string label_;
  std::set<std::string> seen_;
};

// One fixed verdict per case in assess. fit feeds 30 % of the score, and the status and execution
// strings are copied into the result unchanged.
struct Outcome {
  const char* status;
  const char* execution;
  double fit;
  const char* reason_ar;
  const char* reason_en;
};

constexpr Outcome NO_DISK{"incompatible", "none", 0.0, "المساحة الحرة لا تكفي للتنزيل مع هامش أمان 2 GB",
                          "Free disk space is insufficient for the download and a 2 GB safety margin"};
constexpr Outcome FULL_GPU{"excellent", "gpu", 1.0, "يعمل كاملاً على GPU مع هامش ذاكرة مريح",
                           "Runs fully on the GPU with comfortable memory headroom"};
constexpr Outcome HYBRID{"good", "hybrid", 0.78, "ملائم بتوزيع الأوزان بين GPU وRAM؛ السرعة أقل من التشغيل الكامل",
                         "Fits by sharing weights between GPU and RAM; slower than full GPU execution"};
constexpr Outcome ON_CPU{"acceptable", "cpu", 0.52, "يمكن تشغيله على CPU مع هامش ذاكرة، لكن الاستجابة قد تكون أبطأ",
                         "Can run on CPU with memory headroom, but responses may be slower"};
constexpr Outcome TIGHT{"risky", "cpu", 0.25, "قد يعمل، لكن هامش الذاكرة ضيق ولا يُختار تلقائياً",
                        "May run, but memory headroom is tight and it will not be selected automatically"};
constexpr Outcome NO_MEMORY{"incompatible", "none", 0.0, "الذاكرة المتاحة أقل من التقدير المحافظ لتشغيل النموذج",
                            "Available memory is below the conservative estimate required to run this model"};

// Free GPU memory in GiB: the best GPU's free memory, else 80 % of its total,
// else nothing known.
double gpu_free_gib(const HardwareProfile& profile, bool& has_gpu) {
  const GPUDevice* gpu = profile.best_gpu();
  has_gpu = gpu != nullptr;
  if (gpu == nullptr) return 0.0;
  // A reported free figure is used as it stands. Without one, 80 % of the total is assumed free.
  // For an 8 GiB card that is floor(8589934592 × 0.8) = 6871947673 bytes, about 6.4 GiB.
  if (gpu->free_memory_bytes) return static_cast<double>(*gpu->free_memory_bytes) / GIB_BYTES;
  if (gpu->total_memory_bytes) {
    return std::floor(static_cast<double>(*gpu->total_memory_bytes) * 0.8) / GIB_BYTES;
  }
  return 0.0;
}

// A missing or non-numeric rate reads as 0, which counts as a failed probe rather than an unknown
// one.
double rate(const Json& benchmark, const char* key) { return clamp01(json::number_or(benchmark, key, 0.0)); }

}  // namespace

// Keys are read in a fixed order, so the first failing required key is the one reported.
ModelDescriptor ModelDescriptor::from_json(const Json& object) {
  DescriptorReader reader(object);
  ModelDescriptor model;
  model.id = reader.text("id");
  model.name = reader.text("name");
  model.family = reader.text("family");
  model.publisher = reader.text("publisher");
  model.source = reader.text("source");
  model.source_url = reader.text("source_url");
  model.license = reader.text("license");
  model.parameters_b = reader.number("parameters_b");
  // The key must be present but may be null, which leaves active_parameters_b empty. Any other
  // non-number is rejected.
  const Json& active = reader.required("active_parameters_b");
  if (!active.is_null() && !active.is_number()) reader.fail("active_parameters_b", "must be a number or null");
  if (active.is_number()) model.active_parameters_b = active.get<double>();
  model.quantization = reader.text("quantization");
  model.download_size_gb = reader.number("download_size_gb");
  model.min_system_memory_gb = reader.number("min_system_memory_gb");
  model.recommended_vram_gb = reader.number("recommended_vram_gb");
  // Has to be a JSON integer, not just any number, because it is read as long long and divided
  // later in the memory estimate.
  const Json& context = reader.required("context_length");
  if (!context.is_number_integer()) reader.fail("context_length", "must be an integer");
  model.context_length = context.get<long long>();
  model.capabilities = reader.texts("capabilities");
  model.languages = reader.texts("languages");
  const Json& scores = reader.required("task_scores");
  if (!scores.is_object()) reader.fail("task_scores", "must be an object");
  // Pairs are kept in the order the JSON object yields them. task_score returns the first match.
  for (const auto& [task, score] : scores.items()) {
    if (!score.is_number()) reader.fail("task_scores", "must map task types to numbers");
    model.task_scores.emplace_back(task, score.get<double>());
  }
  model.description_ar = reader.text("description_ar");
  model.description_en = reader.text("description_en");
  // The optional keys keep the struct defaults when absent: curated true, deployment_tier
  // "desktop", minimum_runtime empty. A null minimum_runtime counts the same as an absent one.
  if (const Json* curated = reader.optional("curated")) {
    if (!curated->is_boolean()) reader.fail("curated", "must be true or false");
    model.curated = curated->get<bool>();
  }
  if (const Json* tier = reader.optional("deployment_tier")) {
    if (!tier->is_string()) reader.fail("deployment_tier", "must be text");
    model.deployment_tier = tier->get<std::string>();
  }
  if (const Json* runtime = reader.optional("minimum_runtime")) {
    if (!runtime->is_null() && !runtime->is_string()) reader.fail("minimum_runtime", "must be text or null");
    if (runtime->is_string()) model.minimum_runtime = runtime->get<std::string>();
  }
  reader.check_no_unknown_keys();
  return model;
}

Json ModelDescriptor::to_json() const {
  Json scores = Json::object();
  for (const auto& [task, score] : task_scores) scores[task] = score;
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["family"] = family;
  out["publisher"] = publisher;
  out["source"] = source;
  out["source_url"] = source_url;
  out["license"] = license;
  out["parameters_b"] = parameters_b;
  out["active_parameters_b"] = active_parameters_b ? Json(*active_parameters_b) : Json(nullptr);
  out["quantization"] = quantization;
  out["download_size_gb"] = download_size_gb;
  out["min_system_memory_gb"] = min_system_memory_gb;
  out["recommended_vram_gb"] = recommended_vram_gb;
  out["context_length"] = context_length;
  out["capabilities"] = capabilities;
  out["languages"] = languages;
  out["task_scores"] = std::move(scores);
  out["description_ar"] = description_ar;
  out["description_en"] = description_en;
  out["curated"] = curated;
  out["deployment_tier"] = deployment_tier;
  out["minimum_runtime"] = minimum_runtime ? Json(*minimum_runtime) : Json(nullptr);
  return out;
}

// A linear search, with nullopt for an unscored task, so assess can fall back to the "general"
// score and then to 0.5.
std::optional<double> ModelDescriptor::task_score(std::string_view task_type) const {
  for (const auto& [task, score] : task_scores) {
    if (task == task_type) return score;
  }
  return std::nullopt;
}

bool ModelDescriptor::has_capability(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

bool ModelDescriptor::speaks(std::string_view language) const {
  return std::find(languages.begin(), languages.end(), language) != languages.end();
}

Json CompatibilityResult::to_json() const {
  Json out = Json::object();
  out["model_id"] = model_id;
  out["status"] = status;
  out["execution"] = execution;
  out["score"] = score;
  out["reason_ar"] = reason_ar;
  out["reason_en"] = reason_en;
  out["estimated_memory_gb"] = estimated_memory_gb;
  out["memory_headroom_gb"] = memory_headroom_gb;
  out["disk_ok"] = disk_ok;
  return out;
}

CompatibilityResult CompatibilityEngine::assess(const HardwareProfile& profile, const ModelDescriptor& model,
                                                std::string_view task_type) {
  // Memory estimate, traced for 7 B parameters, context 32768, a 4.4 GB download and an 8 GB
  // minimum. Runtime overhead is max(1.25, 0.56) = 1.25. Context overhead is min(4, 32768/65536 ×
  // max(0.5, 0.219)) = 0.25. The estimate is max(8, 4.4 + 1.25 + 0.25 = 5.9) = 8.00 GB.
  const double runtime_overhead = std::max(1.25, model.parameters_b * 0.08);
  const double context_overhead =
      std::min(4.0, static_cast<double>(model.context_length) / 65536.0 * std::max(0.5, model.parameters_b / 32.0));
  const double estimate =
      round_to(std::max(model.min_system_memory_gb, model.download_size_gb + runtime_overhead + context_overhead), 2);
  const double available_ram = static_cast<double>(profile.available_memory_bytes) / GIB_BYTES;
  const double free_disk = profile.disk_free_gb();
  bool has_gpu = false;
  const double gpu_free = gpu_free_gib(profile, has_gpu);
  // The download must leave DISK_MARGIN_GB free. A 4.4 GB model needs at least 6.4 GB of free
  // disk.
  const bool disk_ok = free_disk >= model.download_size_gb + DISK_MARGIN_GB;

  // The first branch that matches wins, and NO_MEMORY is the fallback. A disk shortage overrides
  // any memory verdict. With recommended_vram_gb 10, full GPU needs 11 GiB free. Hybrid needs
  // min(4, 3.5) = 3.5 GiB free on the GPU and RAM of at least 1.15 × the estimate. CPU needs 1.2 ×
  // the estimate. Tight needs at least the estimate itself.
  const Outcome* outcome = &NO_MEMORY;
  if (!disk_ok) {
    outcome = &NO_DISK;
  } else if (has_gpu && gpu_free >= model.recommended_vram_gb * 1.1) {
    outcome = &FULL_GPU;
  } else if (has_gpu && available_ram >= estimate * 1.15 && gpu_free >= std::min(4.0, model.recommended_vram_gb * 0.35)) {
    outcome = &HYBRID;
  } else if (available_ram >= estimate * 1.2) {
    outcome = &ON_CPU;
  } else if (available_ram >= estimate) {
    outcome = &TIGHT;
  }

  // Quality falls back from the requested task to "general" to 0.5.
  const double quality = model.task_score(task_type).value_or(model.task_score("general").value_or(0.5));
  // Weights: quality 62, fit 30, Arabic 4, tools 4. For quality 0.8 running fully on the GPU with
  // both extras: (0.496 + 0.3 + 0.04 + 0.04) × 100 = 87.6.
  double score = (quality * 0.62 + outcome->fit * 0.3 + (model.speaks("ar") ? 0.04 : 0.0) +
                  (model.has_capability("tools") ? 0.04 : 0.0)) *
                 100.0;
  // Both incompatible outcomes get 0 whatever the model's quality, and recommendations gives them
  // a strategy score of 0 as well.
  score = std::string_view(outcome->status) == "incompatible" ? 0.0 : round_to(score, 1);

  CompatibilityResult result;
  result.model_id = model.id;
  result.status = outcome->status;
  result.execution = outcome->execution;
  result.score = score;
  result.reason_ar = outcome->reason_ar;
  result.reason_en = outcome->reason_en;
  result.estimated_memory_gb = estimate;
  // Negative when the RAM available is below the estimate. The result keeps that value rather than
  // clamping it.
  result.memory_headroom_gb = round_to(available_ram - estimate, 2);
  result.disk_ok = disk_ok;
  return result;
}

// Without samples the base is returned as it stands, so a model with no benchmark ranks on
// hardware fit and quality alone.
double adaptive_score(double base, const Json* benchmark) {
  if (benchmark == nullptr || !benchmark->is_object()) return base;
  const double samples = json::number_or(*benchmark, "samples", 0.0);
  if (samples == 0.0) return base;
  // Full weight from three samples on. One sample counts for a third of the adjustment.
  const double confidence = std::min(samples / 3.0, 1.0);
  const double speed = clamp01(json::number_or(*benchmark, "tokens_per_second", 0.0) / 40.0);
  const double first_token_penalty = clamp01(json::number_or(*benchmark, "first_token_seconds", 0.0) / 10.0);
  const double reliability =
      (rate(*benchmark, "tool_call_success_rate") + rate(*benchmark, "structured_output_success_rate")) / 2.0;
  // Worked case: 2 samples give confidence 0.667. 20 tok/s gives speed 0.5. A 2 s first token
  // gives penalty 0.2. Rates of 1 and 0 give reliability 0.5. The adjustment is 0.667 × (1.5 − 0.3
  // + 0) = 0.8, so a base of 87.6 becomes 88.4. At full confidence the adjustment ranges from −3
  // to +4.5.
  const double adjustment = confidence * (speed * 3.0 - first_token_penalty * 1.5 + (reliability - 0.5) * 3.0);
  return round_to(std::clamp(base + adjustment, 0.0, 100.0), 1);
}

// An empty vector stands for "no models given", so the packaged file is read. A catalog cannot be
// built empty on purpose.
ModelCatalog::ModelCatalog(std::vector<ModelDescriptor> models) : models_(std::move(models)) {
  if (models_.empty()) models_ = read_file(packaged_path());
}

std::filesystem::path ModelCatalog::packaged_path() { return materialized_resources() / "content" / "models.json"; }

// The whole file is rejected at the first bad descriptor; no partial catalog is returned.
std::vector<ModelDescriptor> ModelCatalog::read_file(const std::filesystem::path& path) {
  const Json document = json::parse(fs::read_file(path));
  if (!document.is_object() || !document.contains("models") || !document["models"].is_array()) {
    throw ValidationError("models.json: expected an object with a \"models\" list");
  }
  std::vector<ModelDescriptor> models;
  for (const auto& entry : document["models"]) models.push_back(ModelDescriptor::from_json(entry));
  return models;
}

// The first model with exactly this id, compared as given. "name" and "name:latest" do not match
// each other here.
const ModelDescriptor* ModelCatalog::find(std::string_view id) const {
  for (const auto& model : models_) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

// Each model is assessed for the task, its benchmark row is looked up by id, and its JSON is
// extended with the verdicts.
std::vector<Json> ModelCatalog::recommendations(const HardwareProfile& profile,
                                                const std::set<std::string>& installed, std::string_view task_type,
                                                const std::map<std::string, Json>& benchmarks,
                                                const std::vector<std::string>& required_capabilities) const {
  struct Row {
    Json json;
    bool compatible;
    double strategy;
    double download;
  };
  std::vector<Row> rows;
  for (const auto& model : models_) {
    const CompatibilityResult result = CompatibilityEngine::assess(profile, model, task_type);
    const auto benchmark = benchmarks.find(model.id);
    const Json* benchmark_row = benchmark == benchmarks.end() ? nullptr : &benchmark->second;
    // Without required capabilities every model counts as a full match. Otherwise it is the
    // fraction held: one of two gives 0.5.
    double capability_match = 1.0;
    if (!required_capabilities.empty()) {
      const auto matched = std::count_if(required_capabilities.begin(), required_capabilities.end(),
                                         [&](const std::string& c) { return model.has_capability(c); });
      capability_match = static_cast<double>(matched) / static_cast<double>(required_capabilities.size());
    }
    const double adaptive = adaptive_score(result.score, benchmark_row);
    // Strategy is 82 % of the adaptive score plus up to 18 points for capabilities. An adaptive
    // score of 88.4 with a full match gives 72.488 + 18 = 90.5 after rounding. Incompatible models
    // get 0.
    const double strategy = result.compatible() ? round_to(adaptive * 0.82 + capability_match * 18.0, 1) : 0.0;
    Json row = model.to_json();
    row["installed"] = installed.contains(model.id);
    row["compatibility"] = result.to_json();
    row["benchmark"] = benchmark_row != nullptr ? *benchmark_row : Json(nullptr);
    row["adaptive_score"] = adaptive;
    row["capability_match"] = round_to(capability_match, 3);
    row["strategy_score"] = strategy;
    rows.push_back({std::move(row), result.compatible(), strategy, model.download_size_gb});
  }
  // Compatible rows come first, then higher strategy, then the smaller download. Models tied on
  // all three stay in catalog order because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.compatible != b.compatible) return a.compatible;
    if (a.strategy != b.strategy) return a.strategy > b.strategy;
    return a.download < b.download;
  });
  std::vector<Json> out;
  for (auto& row : rows) out.push_back(std::move(row.json));
  return out;
}

}  // namespace zorvik
