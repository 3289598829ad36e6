#include "zorvik/models/provider_factory.hpp"

#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/models/openai_compatible.hpp"

namespace zorvik {
namespace {

[[noreturn]] void unknown(std::string_view provider_id) {
  throw ValidationError("provider: must be one of ollama, llama_cpp, vllm, cloud (got '" +
                        std::string(provider_id) + "')");
}

}  // namespace

std::unique_ptr<ModelProvider> make_provider(const Settings& settings, std::string_view provider_id) {
  const auto& models = settings.models;
  if (provider_id == "ollama") return std::make_unique<OllamaProvider>(models.ollama_url, models.timeout_seconds);
  if (provider_id == "llama_cpp") return std::make_unique<LlamaCppProvider>(models.llama_cpp_url, models.timeout_seconds);
  if (provider_id == "vllm") return std::make_unique<VllmProvider>(models.vllm_url, models.timeout_seconds);
  if (provider_id != "cloud") unknown(provider_id);
  if (models.cloud_provider == "deepseek") {
    return std::make_unique<DeepSeekProvider>(models.timeout_seconds, models.cloud_base_url);
  }
  return std::make_unique<OpenAICompatibleProvider>(models.cloud_base_url, models.timeout_seconds);
}

std::string configured_model(const Settings& settings, std::string_view provider_id) {
  const auto& models = settings.models;
  if (provider_id == "ollama") return models.local_model;
  if (provider_id == "llama_cpp") return models.llama_cpp_model;
  if (provider_id == "vllm") return models.vllm_model;
  if (provider_id == "cloud") return models.cloud_model;
  unknown(provider_id);
}

}  // namespace zorvik
