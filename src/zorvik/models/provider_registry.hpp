// The set of providers a front end works with, looked up by provider id, and
// their status reports: healthy or not, the models each offers, its
// capabilities and a user-facing problem text.
//
// A registry holds nothing but its providers and is cheap to build for each
// use; providers are shared because several registries (the agent's full set,
// the subset a health report probes) hold the same objects. Immutable after
// construction: any thread may call it.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

class ModelProvider;
struct ProviderCapabilities;

inline constexpr const char* MODEL_LIST_FAILED_ERROR = "تعذر قراءة قائمة النماذج";
inline constexpr const char* NOT_LOCAL_ADDRESS_ERROR = "العنوان غير محلي؛ استخدم localhost أو 127.0.0.1";

// A status object, keys in order: "id", "label", "local", "healthy",
// "models", "capabilities", "error" (null when there is none).
Json provider_status(const ProviderCapabilities& capabilities, bool healthy, const std::vector<std::string>& models,
                     const std::optional<std::string>& error);

class ProviderRegistry {
 public:
  using ProviderPointer = std::shared_ptr<const ModelProvider>;

  // Keys each provider by its capabilities' id, in the given order; a later
  // provider with an id already present replaces the earlier one in place.
  explicit ProviderRegistry(std::vector<ProviderPointer> providers = {});

  // The provider of that id; throws ProviderError "مزود النموذج غير مدعوم: {id}".
  const ModelProvider& get(std::string_view provider_id) const;
  // The same provider as a shared pointer, to build another registry over it.
  ProviderPointer share(std::string_view provider_id) const;

  // The provider ids in order.
  std::vector<std::string> ids() const;

  // One status object per provider (only the local ones when `local_only`),
  // in the registry's order. All providers are probed at once on their own
  // threads, all joined before this returns, so a report takes as long as
  // its slowest probe. Probe and listing failures become statuses; only a
  // cancellation through `stop` propagates (CancelledError).
  std::vector<Json> statuses(bool local_only, std::stop_token stop = {}) const;

  // The status of one provider, probed on the calling thread.
  static Json status_of(const ModelProvider& provider, std::stop_token stop = {});

 private:
  std::vector<ProviderPointer> providers_;
};

}  // namespace zorvik
