#include "zorvik/platform/url.hpp"

#include <curl/curl.h>

#include <clocale>
#include <locale.h>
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

// libcurl converts international names through the C library's idea of the
// current character set; under the default "C" locale every non-ASCII name
// fails. The program's text is UTF-8, so the conversion runs under a UTF-8
// locale on this thread only.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~Utf8LocaleScope() {
    if (locale_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

std::optional<std::string> punycode_part(CURLU* handle, CURLUPart which) {
  const Utf8LocaleScope utf8;
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, CURLU_PUNYCODE) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string without_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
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
  parts.host = without_brackets(lower(*host));
  parts.ascii_host = without_brackets(lower(punycode_part(handle.get(), CURLUPART_HOST).value_or("")));
  if (!parts.ascii_host.empty()) parts.normalized = punycode_part(handle.get(), CURLUPART_URL).value_or("");
  if (parts.normalized.empty()) parts.ascii_host.clear();
  parts.zone_id = part(handle.get(), CURLUPART_ZONEID).value_or("");
  parts.user = part(handle.get(), CURLUPART_USER).value_or("");
  parts.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (auto port = part(handle.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned_base(base);
  const std::string owned_reference(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned_base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that holds one reads it relative to that one.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (plain) {
      out += c;
      continue;
    }
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

}  // namespace zorvik::url
