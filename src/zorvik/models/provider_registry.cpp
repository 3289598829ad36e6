#include "zorvik/models/provider_registry.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "zorvik/models/openai_compatible.hpp"
#include "zorvik/models/provider.hpp"

namespace zorvik {
namespace {

// llama.cpp and vLLM are only ever reached on this machine; an address
// elsewhere is named as the problem whatever the probe said.
bool is_remote_local_server(const ModelProvider& provider) {
  const auto* server = dynamic_cast<const LlamaCppProvider*>(&provider);
  return server != nullptr && !server->is_loopback();
}

bool probe_health(const ModelProvider& provider, std::stop_token stop) {
  try {
    return provider.healthy(stop);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Json provider_status(const ProviderCapabilities& capabilities, bool healthy, const std::vector<std::string>& models,
                     const std::optional<std::string>& error) {
  Json status = Json::object();
  status["id"] = std::string(capabilities.provider_id);
  status["label"] = std::string(capabilities.label_ar);
  status["local"] = capabilities.local;
  status["healthy"] = healthy;
  status["models"] = models;
  status["capabilities"] = capabilities.to_dict();
  status["error"] = error ? Json(*error) : Json(nullptr);
  return status;
}

ProviderRegistry::ProviderRegistry(std::vector<ProviderPointer> providers) {
  for (auto& provider : providers) {
    const std::string_view id = provider->capabilities().provider_id;
    const auto same_id = [id](const ProviderPointer& held) { return held->capabilities().provider_id == id; };
    const auto found = std::find_if(providers_.begin(), providers_.end(), same_id);
    if (found != providers_.end()) {
      *found = std::move(provider);
    } else {
      providers_.push_back(std::move(provider));
    }
  }
}

const ModelProvider& ProviderRegistry::get(std::string_view provider_id) const { return *share(provider_id); }

ProviderRegistry::ProviderPointer ProviderRegistry::share(std::string_view provider_id) const {
  for (const auto& provider : providers_) {
    if (provider->capabilities().provider_id == provider_id) return provider;
  }
  throw ProviderError("مزود النموذج غير مدعوم: " + std::string(provider_id));
}

std::vector<std::string> ProviderRegistry::ids() const {
  std::vector<std::string> ids;
  for (const auto& provider : providers_) ids.emplace_back(provider->capabilities().provider_id);
  return ids;
}

std::vector<Json> ProviderRegistry::statuses(bool local_only, std::stop_token stop) const {
  std::vector<const ModelProvider*> probed;
  for (const auto& provider : providers_) {
    if (!local_only || provider->capabilities().local) probed.push_back(provider.get());
  }
  std::vector<Json> statuses(probed.size());
  std::vector<std::exception_ptr> failures(probed.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(probed.size());
    for (std::size_t index = 0; index < probed.size(); ++index) {
      probes.emplace_back([&, index] {
        try {
          statuses[index] = status_of(*probed[index], stop);
        } catch (...) {
          failures[index] = std::current_exception();
        }
      });
    }
  }  // every probe joined here
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return statuses;
}

Json ProviderRegistry::status_of(const ModelProvider& provider, std::stop_token stop) {
  const ProviderCapabilities& capabilities = provider.capabilities();
  bool healthy = probe_health(provider, stop);
  std::vector<std::string> models;
  std::optional<std::string> error;
  if (healthy && capabilities.model_listing) {
    // Any failed listing (a ProviderError, but also an HTTP status, an HTML
    // page or a cut body from a server that answered its health probe) is
    // this provider's problem, never the whole report's.
    try {
      models = provider.models(stop);
    } catch (const std::exception&) {
      if (stop.stop_requested()) throw CancelledError();
      healthy = false;
      error = MODEL_LIST_FAILED_ERROR;
    }
  }
  if (stop.stop_requested()) throw CancelledError();
  if (is_remote_local_server(provider)) error = NOT_LOCAL_ADDRESS_ERROR;
  return provider_status(capabilities, healthy, models, error);
}

}  // namespace zorvik
