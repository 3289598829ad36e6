#include "zorvik/platform/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace zorvik::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (owned.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Parts parts;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.user = part(handle.get(), CURLUPART_USER).value_or("");
  parts.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (auto port = part(handle.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

}  // namespace zorvik::url
