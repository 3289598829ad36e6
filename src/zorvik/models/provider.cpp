/*
 * Turns a capability record into JSON, tests whether a URL points at this machine only, and trims
 * trailing slashes from base URLs.
 */
#include "zorvik/models/provider.hpp"

#include "zorvik/platform/url.hpp"

namespace zorvik {

Json ProviderCapabilities::to_dict() const {
  Json out = Json::object();
  out["provider_id"] = provider_id;
  out["label_ar"] = label_ar;
  out["local"] = local;
  out["chat"] = chat;
  out["streaming"] = streaming;
  out["tools"] = tools;
  out["thinking"] = thinking;
  out["structured_output"] = structured_output;
  out["fim"] = fim;
  out["embeddings"] = embeddings;
  out["vision"] = vision;
  out["model_listing"] = model_listing;
  out["model_management"] = model_management;
  return out;
}

bool is_loopback_url(std::string_view value) {
  const auto parts = url::parse(value);
  if (!parts) return false;
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  if (!parts->user.empty() || !parts->password.empty() || parts->query || parts->fragment) return false;
  return parts->host == "localhost" || parts->host == "::1" || parts->host == "127.0.0.1";
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace zorvik
