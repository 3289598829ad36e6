/*
 * Checks how a model descriptor is judged against a machine, ranked in the catalog and turned into
 * routing candidates. Helpers build one 7B descriptor from JSON and synthetic hardware profiles
 * given in GiB. The compatibility, benchmark and ranking tests feed these to
 * CompatibilityEngine::assess, adaptive_score and ModelCatalog::recommendations. Descriptor tests
 * confirm that parsing is strict and that the packaged catalog's entries agree with each other.
 * The candidate tests pass recommendation rows through catalog_candidates, and a builder test
 * checks that the installed-model list is fetched from Ollama only once.
 */
#include "zorvik/models/model_catalog.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/models/hardware_candidates.hpp"
#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// Bytes in one GiB (2^30). The profile fields are in bytes, while the test cases are written in
// GiB.
constexpr std::uint64_t GIB_BYTES = 1073741824;

// Every key the descriptor reader expects is present here, because from_json refuses missing and
// unknown keys. Each strictness case below breaks exactly one field of this object.
Json seven_b_json() {
  return json::parse(R"({
    "id": "demo:7b", "name": "Demo 7B", "family": "demo", "publisher": "Demo", "source": "Ollama library",
    "source_url": "https://example.invalid/demo", "license": "MIT", "parameters_b": 7, "active_parameters_b": null,
    "quantization": "Q4_K_M", "download_size_gb": 4.7, "min_system_memory_gb": 8, "recommended_vram_gb": 6,
    "context_length": 32768, "capabilities": ["tools"], "languages": ["ar", "en"],
    "task_scores": {"coding": 0.8, "general": 0.7}, "description_ar": "نموذج", "description_en": "A model"})");
}

ModelDescriptor seven_b() { return ModelDescriptor::from_json(seven_b_json()); }

// RAM is reported as both available and total memory. A GPU is added only when a free-VRAM figure
// is given, so the default profile is CPU-only with 100 GiB of disk.
HardwareProfile machine(double ram_gib, std::optional<double> gpu_free_gib = std::nullopt, double disk_gib = 100) {
  HardwareProfile profile;
  // Multiplies and then truncates to whole bytes, so 7.9 GiB stays below the model's minimum of 8.
  profile.available_memory_bytes = static_cast<std::uint64_t>(ram_gib * GIB_BYTES);
  profile.total_memory_bytes = profile.available_memory_bytes;
  profile.disk_free_bytes = static_cast<std::uint64_t>(disk_gib * GIB_BYTES);
  if (gpu_free_gib) {
    GPUDevice gpu;
    gpu.name = "Test GPU";
    gpu.free_memory_bytes = static_cast<std::uint64_t>(*gpu_free_gib * GIB_BYTES);
    profile.gpus.push_back(gpu);
  }
  return profile;
}

// With min_system_memory_gb 8, the estimate is 8 in every case, so headroom is RAM minus 8: 16
// gives 8, 9 gives 1 and 7.9 gives -0.1. A GPU with 8 GiB free covers the 6 of recommended VRAM
// and runs on the GPU, 3 GiB free gives hybrid, and no GPU falls back to the CPU.
TEST(CompatibilityTest, OutcomesForASevenBillionParameterModel) {
  struct Case {
    const char* label;
    HardwareProfile profile;
    std::string status;
    std::string execution;
    double score;
    double headroom;
  };
  const Case cases[] = {
      {"16 GiB, no GPU", machine(16), "acceptable", "cpu", 73.2, 8.0},
      {"16 GiB, GPU 8 GiB free", machine(16, 8.0), "excellent", "gpu", 87.6, 8.0},
      {"16 GiB, GPU 3 GiB free", machine(16, 3.0), "good", "hybrid", 81.0, 8.0},
      {"9 GiB, no GPU", machine(9), "risky", "cpu", 65.1, 1.0},
      {"7.9 GiB, no GPU", machine(7.9), "incompatible", "none", 0.0, -0.1},
      {"little disk", machine(64, 24.0, 6.6), "incompatible", "none", 0.0, 56.0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const CompatibilityResult result = CompatibilityEngine::assess(row.profile, seven_b());
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.execution, row.execution);
    EXPECT_DOUBLE_EQ(result.score, row.score);
    EXPECT_DOUBLE_EQ(result.estimated_memory_gb, 8.0);
    EXPECT_NEAR(result.memory_headroom_gb, row.headroom, 0.011);
  }
  // The little-disk machine has 64 GiB of RAM and a 24 GiB GPU, yet 6.6 GiB of free disk is judged
  // too little for the 4.7 GB download. disk_ok alone therefore makes it incompatible, while its
  // headroom still reads 56.
  EXPECT_FALSE(CompatibilityEngine::assess(machine(64, 24.0, 6.6), seven_b()).disk_ok);
}

TEST(CompatibilityTest, BenchmarksNudgeTheScoreByConfidence) {
  const Json three = json::parse(R"({"samples": 3, "tokens_per_second": 20, "first_token_seconds": 1.0,
                                      "tool_call_success_rate": 1.0, "structured_output_success_rate": 0.5})");
  // Three samples lift 73.2 by 2.1, while one sample lifts it by only 0.7, a third as far, so the
  // pull toward measured results grows with the sample count. No benchmark leaves the score
  // unchanged, and results are capped at 100.
  EXPECT_DOUBLE_EQ(adaptive_score(73.2, &three), 75.3);
  Json one = three;
  one["samples"] = 1;
  EXPECT_DOUBLE_EQ(adaptive_score(73.2, &one), 73.9);
  EXPECT_DOUBLE_EQ(adaptive_score(73.2, nullptr), 73.2);
  EXPECT_DOUBLE_EQ(adaptive_score(99.5, &three), 100.0);

  const ModelCatalog catalog({seven_b()});
  // Arguments are the profile, the installed ids, the task, per-model benchmarks and the wanted
  // capabilities. The model offers tools but not vision, which gives the 0.5 match.
  const auto rows = catalog.recommendations(machine(16), {"demo:7b"}, "coding", {{"demo:7b", three}},
                                            {"tools", "vision"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0]["adaptive_score"].get<double>(), 75.3);
  EXPECT_DOUBLE_EQ(rows[0]["capability_match"].get<double>(), 0.5);
  // Worked: 75.3 × 0.82 × 10 = 617.46, plus 0.5 × 18 × 10 = 90, gives 707.46. That rounds to 707
  // and divides by 10 to give 70.7.
  EXPECT_DOUBLE_EQ(rows[0]["strategy_score"].get<double>(), round(75.3 * 0.82 * 10 + 0.5 * 18 * 10) / 10);
  EXPECT_TRUE(rows[0]["installed"].get<bool>());
}

TEST(CatalogTest, IncompatibleModelsRankLastWhateverTheirScore) {
  Json huge_json = seven_b_json();
  huge_json["id"] = "huge:70b";
  huge_json["min_system_memory_gb"] = 64;
  huge_json["task_scores"]["coding"] = 1.0;
  Json small_json = seven_b_json();
  small_json["id"] = "small:1b";
  small_json["task_scores"]["coding"] = 0.3;
  const ModelCatalog catalog({ModelDescriptor::from_json(huge_json), ModelDescriptor::from_json(small_json)});
  // huge:70b needs 64 GB on a 16 GiB machine, so it is incompatible. It sorts after small:1b
  // despite its 1.0 coding score, and its strategy score is forced to 0.
  const auto rows = catalog.recommendations(machine(16));
  EXPECT_EQ(rows[0]["id"], "small:1b");
  EXPECT_EQ(rows[1]["id"], "huge:70b");
  EXPECT_EQ(rows[1]["strategy_score"], 0.0);
}

TEST(CatalogTest, DescriptorsAreReadStrictly) {
  // Serialising a parsed descriptor returns the input plus three defaulted fields: curated true,
  // deployment tier desktop and a null minimum runtime.
  EXPECT_EQ(seven_b().to_json(), [] {
    Json expected = seven_b_json();
    expected["curated"] = true;
    expected["deployment_tier"] = "desktop";
    expected["minimum_runtime"] = nullptr;
    return expected;
  }());
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
  };
  // Each change breaks one rule, and the reader must then throw ValidationError rather than fill
  // in or coerce the value; a non-integer context length counts as such a break.
  const Case cases[] = {
      {"missing key", [](Json& j) { j.erase("license"); }},
      {"unknown key", [](Json& j) { j["flavour"] = "mint"; }},
      {"wrong type", [](Json& j) { j["parameters_b"] = "seven"; }},
      {"fractional context", [](Json& j) { j["context_length"] = 1.5; }},
      {"scores not numbers", [](Json& j) { j["task_scores"]["coding"] = "high"; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    Json broken = seven_b_json();
    row.change(broken);
    EXPECT_THROW(ModelDescriptor::from_json(broken), ValidationError);
  }
  testing::TempDir dir;
  // An object of the wrong shape is a ValidationError, while an absent file is reported separately
  // as FileNotFoundError.
  fs::atomic_write(dir.path() / "bad.json", R"({"entries": []})");
  EXPECT_THROW(ModelCatalog::read_file(dir.path() / "bad.json"), ValidationError);
  EXPECT_THROW(ModelCatalog::read_file(dir.path() / "missing.json"), FileNotFoundError);
}

TEST(CatalogTest, PackagedCatalogHoldsTheDefaultModels) {
  // A default-constructed catalog loads the packaged one. The default local and deep local models
  // from Settings must both be found in it.
  const ModelCatalog catalog;
  EXPECT_GE(catalog.models().size(), 10u);
  const Settings defaults;
  EXPECT_NE(catalog.find(defaults.models.local_model), nullptr);
  EXPECT_NE(catalog.find(defaults.models.deep_local_model), nullptr);
  std::set<std::string> ids;
  for (const auto& model : catalog.models()) {
    SCOPED_TRACE(model.id);
    EXPECT_TRUE(ids.insert(model.id).second);
    EXPECT_NE(model.id.find(':'), std::string::npos);  // a pullable name:tag
    for (const auto& [task, score] : model.task_scores) EXPECT_TRUE(score >= 0.0 && score <= 1.0);
    // Every entry must need more system memory than its download size.
    EXPECT_GT(model.min_system_memory_gb, model.download_size_gb);
  }
  // Small machines get something that runs, large ones get the big models.
  EXPECT_EQ(catalog.recommendations(machine(6))[0]["compatibility"]["status"], "acceptable");
  const auto big = catalog.recommendations(machine(64, 24.0), {}, "coding");
  EXPECT_EQ(big[0]["compatibility"]["execution"], "gpu");
}

// Two 24 GB cards or a 48 GB card, and an 80 GB card: models made for that
// much memory are offered as runnable (on the GPU, or shared with RAM where
// the engine's safety margin asks for it).
TEST(CatalogTest, LargeGpusGetModelsMadeForThem) {
  const ModelCatalog catalog;
  for (const double vram : {48.0, 80.0}) {
    SCOPED_TRACE(vram);
    std::vector<std::string> fitting;
    // 256 GiB of RAM and 1000 GiB of disk keep memory and disk out of the way, so only the VRAM
    // decides.
    for (const Json& row : catalog.recommendations(machine(256, vram, 1000), {}, "general")) {
      const double wanted = row["recommended_vram_gb"].get<double>();
      const Json& verdict = row["compatibility"];
      const bool runs = verdict["execution"] == "gpu" || verdict["execution"] == "hybrid";
      // Counts only models wanting more than 24 GB of VRAM, which a single 24 GB card cannot hold,
      // and no more than this card offers.
      if (wanted > 24.0 && wanted <= vram && verdict["status"] != "incompatible" && runs) fitting.push_back(row["id"]);
    }
    // 48 GiB admits two such models and 80 GiB admits four. A catalog change among models of those
    // sizes must update these counts.
    EXPECT_EQ(fitting.size(), vram == 48.0 ? 2u : 4u) << ::testing::PrintToString(fitting);
  }
}

TEST(HardwareCandidatesTest, RowsBecomeCandidates) {
  const Json benchmark = json::parse(R"({"samples": 2, "tokens_per_second": 16, "first_token_seconds": 0.5,
                                           "tool_call_success_rate": 1.0, "structured_output_success_rate": 0.0})");
  const ModelCatalog catalog({seven_b()});
  auto rows = catalog.recommendations(machine(16), {"demo:7b"}, "coding", {{"demo:7b", benchmark}});
  // The row is installed and runnable, so it becomes a candidate whose quality and latency come
  // from the task score and the benchmark.
  auto candidates = catalog_candidates(rows, "coding");
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].provider, "ollama");
  EXPECT_DOUBLE_EQ(*candidates[0].latency, 1.5);             // 0.5 + 16 / 16
  EXPECT_NEAR(*candidates[0].quality, 0.8 * 0.95, 1e-12);     // reliability 0.5
  EXPECT_NEAR(*candidates[0].fit, rows[0]["compatibility"]["score"].get<double>() / 100, 1e-12);
  EXPECT_EQ(*candidates[0].benchmark_samples, 2);

  // A second call without benchmarks, for the general task, shows the fallback values.
  rows = catalog.recommendations(machine(16), {"demo:7b"}, "general");
  candidates = catalog_candidates(rows, "general");
  EXPECT_DOUBLE_EQ(*candidates[0].latency, 12.0);  // on the CPU, nothing measured
  EXPECT_DOUBLE_EQ(*candidates[0].quality, 0.7);
  EXPECT_TRUE(catalog_candidates(catalog.recommendations(machine(16)), "general").empty());  // not installed
  EXPECT_TRUE(catalog_candidates(catalog.recommendations(machine(9), {"demo:7b"}), "general").empty());  // risky
}

TEST(HardwareCandidatesTest, BuilderUsesInstalledCatalogModelsOnce) {
  testing::TempHome home;
  testing::FakeModelServer server;
  // One installed model is in the catalog and one is not, and only the catalog one becomes a
  // candidate.
  server.set_models({"qwen3:4b", "not-in-catalog:1b"});
  Settings settings;
  settings.project_root = home.path();
  const OllamaProvider ollama(server.url(), 5);
  // A provider on a loopback port with nothing listening fills the other two provider slots.
  const OllamaProvider unused("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()), 1);
  HardwareProbes probes;
  // Every hardware probe command reports no output, so no real command runs during inspection.
  probes.run_command = [](const std::vector<std::string>&, std::chrono::seconds) -> std::optional<std::string> {
    return std::nullopt;
  };
  HardwareCandidateBuilder builder(settings, {ollama, unused, unused}, home.path(),
                                   HardwareInspector(home.path(), probes));
  const auto first = builder.build("general");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).model, "qwen3:4b");
  // A second build for another task reuses the model list fetched by the first build.
  builder.build("coding");
  EXPECT_EQ(server.requests_to("/api/tags").size(), 1u);  // the list is kept once fetched
}

}  // namespace
}  // namespace zorvik
