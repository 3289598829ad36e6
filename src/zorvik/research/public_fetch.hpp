// Requests to the public web: a GET that follows redirects itself, judging
// every hop with the public-address test, pinning each connection to the
// addresses judged for it and judging the peer again when the socket opens.
//
// Also the plain request used for the configured search endpoints (not
// judged: the user chose them), whose names go through the same injectable
// resolver so that no name ever reaches the system's resolver behind the
// program's back. Thread-safe.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/research/public_address.hpp"

namespace zorvik::research {

// Most redirects followed in a row.
inline constexpr int MAX_REDIRECTS = 20;
// Most body bytes read from one page (after decompression); the rest is
// not read, and the page is what arrived.
inline constexpr std::size_t MAX_PAGE_BYTES = 2 * 1024 * 1024;
// Longest time one page fetch may take, redirects included, however busy
// the server keeps the connection.
inline constexpr double MAX_FETCH_SECONDS = 60.0;

inline constexpr std::string_view NOT_PUBLIC_MESSAGE = "الرابط غير عام أو غير آمن للجلب";
inline constexpr std::string_view REDIRECT_NOT_PUBLIC_MESSAGE = "إعادة التوجيه إلى عنوان غير عام محظورة";

// A page request refused by the public-address test (at the first address,
// at a redirect target, or when a socket was about to open).
class AddressRefusedError : public ValidationError {
 public:
  AddressRefusedError(std::string_view message, std::string reason);
  const std::string& reason() const { return reason_; }
  std::string_view type_name() const override { return "ValueError"; }

 private:
  std::string reason_;
};

struct FetchOptions {
  std::vector<http::Header> headers;
  // Per network operation (connecting, and the idle time between data).
  double timeout_seconds = 20.0;
  double total_seconds = MAX_FETCH_SECONDS;
  std::size_t max_body_bytes = MAX_PAGE_BYTES;
};

// GETs a URL that already passed `test.check` (the given check), following
// at most MAX_REDIRECTS redirects. The response's `url` is the final
// address. Throws AddressRefusedError, http::TransportError (TooManyRedirects
// among them) and CancelledError; a status of 400 or above is returned as it
// is.
http::Response get_public(const UrlCheck& first, const PublicAddressTest& test, const FetchOptions& options,
                          std::stop_token stop);

// Points the request at the addresses the resolver gives for its host
// (CURLOPT_RESOLVE entries) and keeps every other name from the system's
// resolver. IPv6 literals need no entry.
void pin_addresses(http::Request& request, const std::string& host, int port,
                   const std::vector<net::IpAddress>& addresses);

// The request's URL host resolved through `resolver` and pinned; throws
// net::ResolveError or ValidationError for a URL without a host. The request
// goes straight to the pinned addresses: proxies named by the environment
// (http_proxy, https_proxy, ALL_PROXY) are not used, since a proxy's own name
// would have to reach the system's resolver and the proxy, not we, would
// decide where the request goes.
void pin_through(http::Request& request, const net::Resolver& resolver);

}  // namespace zorvik::research
