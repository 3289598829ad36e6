#include "zorvik/research/public_fetch.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "zorvik/platform/url.hpp"

namespace zorvik::research {
namespace {

constexpr std::array<long, 5> REDIRECT_STATUSES = {301, 302, 303, 307, 308};

bool is_redirect(const http::Response& response) {
  return std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), response.status) != REDIRECT_STATUSES.end() &&
         response.header("Location").has_value();
}

std::string_view refusal_message(int hop) { return hop == 0 ? NOT_PUBLIC_MESSAGE : REDIRECT_NOT_PUBLIC_MESSAGE; }

http::Request hop_request(const UrlCheck& check, const PublicAddressTest& test, const FetchOptions& options,
                          double seconds_left) {
  http::Request request;
  request.url = check.url;
  request.headers = options.headers;
  request.connect_timeout = options.timeout_seconds;
  request.read_timeout = options.timeout_seconds;
  request.total_timeout = std::max(0.001, seconds_left);
  request.follow_redirects = false;
  request.max_body_bytes = options.max_body_bytes;
  request.on_body_limit = http::Request::BodyLimit::Truncate;
  request.accept_compressed = true;
  request.allow_peer = [&test](const net::IpAddress& peer) { return test.allows(peer); };
  pin_addresses(request, check.host, check.port, check.addresses);
  return request;
}

}  // namespace

AddressRefusedError::AddressRefusedError(std::string_view message, std::string reason)
    : ValidationError(std::string(message)), reason_(std::move(reason)) {}

void pin_addresses(http::Request& request, const std::string& host, int port,
                   const std::vector<net::IpAddress>& addresses) {
  if (host.find(':') != std::string::npos) return;  // an IPv6 literal: nothing to look up
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addresses[i].is_v4() ? addresses[i].to_string() : "[" + addresses[i].to_string() + "]";
  }
  request.resolve.push_back(entry);
  request.system_resolver = false;
}

void pin_through(http::Request& request, const net::Resolver& resolver) {
  const auto parts = url::parse(request.url);
  if (!parts || parts->ascii_host.empty()) throw ValidationError("not an absolute URL with a host: " + request.url);
  request.url = parts->normalized;
  const int port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  std::string bare = parts->ascii_host;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  const auto literal = net::IpAddress::parse(bare);
  pin_addresses(request, parts->ascii_host, port, literal ? std::vector{*literal} : resolver.resolve(bare));
  request.environment_proxies = false;
}

http::Response get_public(const UrlCheck& first, const PublicAddressTest& test, const FetchOptions& options,
                          std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.total_seconds);
  UrlCheck check = first;
  for (int hop = 0;; ++hop) {
    if (!check.allowed()) throw AddressRefusedError(refusal_message(hop), check.reason);
    const double seconds_left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (seconds_left <= 0) {
      throw http::TransportError(http::TransportKind::ReadTimeout, "the page took longer than the fetch limit");
    }
    http::Response response;
    try {
      response = http::send(hop_request(check, test, options, seconds_left), stop);
    } catch (const http::TransportError& error) {
      if (error.transport_kind() != http::TransportKind::PeerRefused) throw;
      throw AddressRefusedError(refusal_message(hop), error.what());
    }
    response.url = check.url;
    if (!is_redirect(response)) return response;
    if (hop == MAX_REDIRECTS) {
      throw http::TransportError(http::TransportKind::TooManyRedirects,
                                 "more than " + std::to_string(MAX_REDIRECTS) + " redirects");
    }
    const auto target = url::resolve_reference(check.url, *response.header("Location"));
    if (target) {
      check = test.check(*target);
    } else {
      check = UrlCheck{};
      check.reason = "the redirect target does not parse";
    }
  }
}

}  // namespace zorvik::research
