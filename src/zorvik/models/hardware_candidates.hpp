// Hardware-aware local candidates for the router: the installed catalog
// models that this machine runs well (ranked with local benchmarks), plus
// the llama.cpp and vLLM servers when they are configured and answer.
//
// The builder keeps two caches for its lifetime — the hardware profile and
// the installed Ollama models — filled on first use under one mutex; build()
// may be called from several turns at once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/models/router.hpp"

namespace zorvik {

class ModelProvider;

// The candidates from ranked recommendation rows: installed rows whose
// status is "excellent", "good" or "acceptable", with quality, latency, fit
// and samples taken from the row, its benchmark and its compatibility.
std::vector<HardwareCandidate> catalog_candidates(const std::vector<Json>& recommendations,
                                                  const std::string& task_type);

struct LocalProviders {
  const ModelProvider& ollama;
  const ModelProvider& llama_cpp;
  const ModelProvider& vllm;
};

class HardwareCandidateBuilder {
 public:
  // `home` is the application home: its volume is the disk measured, and its
  // benchmark file is read. The providers must outlive the builder.
  HardwareCandidateBuilder(Settings settings, LocalProviders providers, std::filesystem::path home,
                           HardwareInspector inspector);

  // The candidates for a task type; nothing when the profile cannot be
  // inspected or no candidate is found.
  std::optional<std::vector<HardwareCandidate>> build(const std::string& task_type);

 private:
  std::optional<HardwareProfile> profile();
  std::set<std::string> installed_catalog_models(const std::set<std::string>& catalog_ids);
  std::optional<HardwareCandidate> server_candidate(const ModelProvider& provider, const std::string& configured,
                                                    const char* provider_id, double quality, double latency,
                                                    double fit) const;

  const Settings settings_;
  const LocalProviders providers_;
  const std::filesystem::path home_;
  const HardwareInspector inspector_;

  std::mutex mutex_;
  bool inspected_ = false;
  std::optional<HardwareProfile> profile_;
  std::optional<std::vector<std::string>> ollama_models_;
};

}  // namespace zorvik
