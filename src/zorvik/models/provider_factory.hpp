// Builds a provider object from the settings, one per target id, as the
// runtime and the command line use them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zorvik/core/config.hpp"
#include "zorvik/models/provider.hpp"

namespace zorvik {

// The provider for "ollama", "llama_cpp", "vllm" or "cloud" at its configured
// address with `models.timeout_seconds`. "cloud" is DeepSeek when
// `models.cloud_provider` is "deepseek" (at `models.cloud_base_url`, which
// the settings loader sets to DeepSeek's own address; tests point it at a
// fake), else the custom endpoint (which reports itself unhealthy while the
// cloud is disabled). Throws ValidationError for any other id. The caller
// owns the result. The agent builds its providers here too.
std::unique_ptr<ModelProvider> make_provider(const Settings& settings, std::string_view provider_id);

// The configured model of that provider (possibly empty for the optional
// servers and the cloud).
std::string configured_model(const Settings& settings, std::string_view provider_id);

}  // namespace zorvik
