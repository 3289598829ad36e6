// The public-address test: which web addresses the program may reach.
//
// Two layers. Before a request, `PublicAddressTest::check` reads the URL as
// the HTTP client reads it (libcurl's parser, international names in their
// ASCII form, numeric IPv4 spellings normalised), applies the scheme and name
// rules, resolves the host through the given resolver and judges every
// address. At connect time, `allows` judges the peer of every socket a
// research request opens (see http::Request::allow_peer), so an address that
// changed between the check and the connection is still refused before any
// packet is sent.
//
// Immutable after construction; every member may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/net.hpp"

namespace zorvik::research {

// Why an address is not globally reachable ("loopback", "private-use",
// "multicast", ...), or nothing when it is public. Addresses that carry an
// IPv4 address (IPv4-mapped, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged
// by that address.
std::optional<std::string> non_public_reason(const net::IpAddress& address);

enum class Verdict {
  Allowed,  // every address of the host is public
  Refused,  // a rule or an address says no
  Unknown,  // the host did not resolve
};

struct UrlCheck {
  Verdict verdict = Verdict::Refused;
  // A short English reason for Refused and Unknown.
  std::string reason;
  // For an address that parsed: the URL as it will be requested (ASCII host),
  // the host as the HTTP client will look it up, and its port.
  std::string url;
  std::string host;
  int port = 0;
  // For Allowed: the judged addresses, to which the request is pinned.
  std::vector<net::IpAddress> addresses;

  bool allowed() const { return verdict == Verdict::Allowed; }
};

// Longest URL accepted, in bytes.
inline constexpr std::size_t MAX_URL_BYTES = 4096;

class PublicAddressTest {
 public:
  // Borrows the resolver, which must outlive the test. `treated_as_public`
  // exists for tests only: it lets a fake server's loopback address pass as
  // public. The program never fills it from settings or the environment.
  explicit PublicAddressTest(const net::Resolver& resolver, std::vector<net::IpAddress> treated_as_public = {});

  // The first layer. Never throws.
  UrlCheck check(std::string_view url) const;

  // The connect-time judgement of one peer address.
  bool allows(const net::IpAddress& address) const;

  const net::Resolver& resolver() const { return resolver_; }

 private:
  std::optional<std::string> refusal_of(const net::IpAddress& address) const;

  const net::Resolver& resolver_;
  const std::vector<net::IpAddress> treated_as_public_;
};

}  // namespace zorvik::research
