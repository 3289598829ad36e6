#include "zorvik/research/public_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "zorvik/platform/url.hpp"

namespace zorvik::research {
namespace {

struct Block {
  std::array<std::uint8_t, 16> prefix;
  int bits;
  std::string_view reason;
};

// IPv4 blocks that the IANA special-purpose registry marks as not globally
// reachable, plus the shared address space 100.64.0.0/10 (carrier NAT and
// cloud metadata services such as 100.100.100.200) and multicast, which a
// page fetch has no business reaching either.
const std::array<Block, 15> V4_BLOCKS = {{
    {{0}, 8, "this network"},
    {{10}, 8, "private-use"},
    {{100, 64}, 10, "shared address space"},
    {{127}, 8, "loopback"},
    {{169, 254}, 16, "link-local"},
    {{172, 16}, 12, "private-use"},
    {{192, 0, 0}, 24, "IETF protocol assignments"},
    {{192, 0, 2}, 24, "documentation"},
    {{192, 88, 99}, 24, "6to4 relay anycast"},
    {{192, 168}, 16, "private-use"},
    {{198, 18}, 15, "benchmarking"},
    {{198, 51, 100}, 24, "documentation"},
    {{203, 0, 113}, 24, "documentation"},
    {{224}, 4, "multicast"},
    {{240}, 4, "reserved"},
}};

// IPv6 blocks inside global unicast (2000::/3) that are not globally
// reachable; everything outside 2000::/3 is refused as a whole (loopback,
// unspecified, unique local, link-local, site-local, multicast, discard and
// the reserved blocks), except the two prefixes that carry an IPv4 address.
const std::array<Block, 3> V6_BLOCKS = {{
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "documentation"},
    {{0x3f, 0xff}, 20, "documentation"},
    {{0x20, 0x01, 0x00, 0x00}, 23, "IETF protocol assignments"},
}};

// Inside 2001::/23 the registry lists a few globally reachable blocks.
const std::array<Block, 5> V6_GLOBAL_EXCEPTIONS = {{
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128, ""},
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128, ""},
    {{0x20, 0x01, 0x00, 0x03}, 32, ""},
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48, ""},
    {{0x20, 0x01, 0x00, 0x20}, 28, ""},
}};

bool in_block(const std::array<std::uint8_t, 16>& bytes, const Block& block) {
  for (int bit = 0; bit < block.bits; ++bit) {
    const int index = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((bytes[index] & mask) != (block.prefix[index] & mask)) return false;
  }
  return true;
}

bool starts_with_bytes(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The IPv4 address inside an IPv4-mapped, NAT64 (well-known prefix) or 6to4
// address.
std::optional<net::IpAddress> embedded_v4(const net::IpAddress& address) {
  const auto& b = address.bytes();
  if (starts_with_bytes(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return net::IpAddress::v4(b[12], b[13], b[14], b[15]);
  }
  if (starts_with_bytes(b, {0x20, 0x02})) return net::IpAddress::v4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

std::optional<std::string> v6_reason(const net::IpAddress& address) {
  if (auto inner = embedded_v4(address)) {
    if (auto reason = non_public_reason(*inner)) return *reason + " (" + inner->to_string() + " inside)";
    return std::nullopt;
  }
  const auto& b = address.bytes();
  if ((b[0] & 0xe0) != 0x20) {
    if (address == *net::IpAddress::parse("::1")) return "loopback";
    if (address == *net::IpAddress::parse("::")) return "unspecified";
    if (b[0] == 0xff) return "multicast";
    if ((b[0] & 0xfe) == 0xfc) return "unique local";
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
    return "reserved";
  }
  for (const Block& block : V6_BLOCKS) {
    if (!in_block(b, block)) continue;
    const bool excepted = std::any_of(V6_GLOBAL_EXCEPTIONS.begin(), V6_GLOBAL_EXCEPTIONS.end(),
                                      [&](const Block& exception) { return in_block(b, exception); });
    if (!excepted) return std::string(block.reason);
  }
  return std::nullopt;
}

// ----- the first layer -----

bool has_control_or_blank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// The authority ("user@host:port") exactly as written in the URL.
std::string_view written_authority(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const std::string_view authority = url.substr(scheme_end + 3);
  return authority.substr(0, authority.find_first_of("/?#\\"));
}

// The host exactly as written in the URL (no decoding), lower-cased.
std::string written_host(std::string_view url) {
  std::string_view authority = written_authority(url);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') return "";
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  std::string host(authority);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::string without_trailing_dot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> local_name_reason(const std::string& host) {
  if (host == "localhost" || host == "localhost.localdomain" || ends_with(host, ".localhost")) {
    return "localhost names belong to this machine";
  }
  if (ends_with(host, ".local")) return ".local names belong to the local network";
  return std::nullopt;
}

UrlCheck refused(UrlCheck check, std::string reason) {
  check.verdict = Verdict::Refused;
  check.reason = std::move(reason);
  check.addresses.clear();
  return check;
}

}  // namespace

std::optional<std::string> non_public_reason(const net::IpAddress& address) {
  if (!address.is_v4()) return v6_reason(address);
  for (const Block& block : V4_BLOCKS) {
    if (in_block(address.bytes(), block)) return std::string(block.reason);
  }
  return std::nullopt;
}

PublicAddressTest::PublicAddressTest(const net::Resolver& resolver, std::vector<net::IpAddress> treated_as_public)
    : resolver_(resolver), treated_as_public_(std::move(treated_as_public)) {}

bool PublicAddressTest::allows(const net::IpAddress& address) const { return !refusal_of(address).has_value(); }

std::optional<std::string> PublicAddressTest::refusal_of(const net::IpAddress& address) const {
  if (std::find(treated_as_public_.begin(), treated_as_public_.end(), address) != treated_as_public_.end()) {
    return std::nullopt;
  }
  return non_public_reason(address);
}

UrlCheck PublicAddressTest::check(std::string_view text) const {
  UrlCheck check;
  if (text.size() > MAX_URL_BYTES) return refused(check, "the address is longer than 4096 bytes");
  if (has_control_or_blank(text)) return refused(check, "the address contains blanks or control characters");
  const auto parts = url::parse(text);
  if (!parts) return refused(check, "the address does not parse as an absolute URL with a host");
  if (parts->scheme != "http" && parts->scheme != "https") return refused(check, "only http and https are fetched");
  if (!parts->user.empty() || !parts->password.empty() || written_authority(text).find('@') != std::string_view::npos) {
    return refused(check, "the address carries a user name or password");
  }
  if (!parts->zone_id.empty()) return refused(check, "IPv6 zone ids name a local interface");
  // libcurl reads "http:///x" as the host "x"; an address that names no host
  // where the host belongs is refused rather than guessed at.
  const std::string_view authority = written_authority(text);
  if (authority.empty() || authority.front() == ':') return refused(check, "the address has an empty host");
  if (parts->ascii_host.empty()) return refused(check, "the host name has no ASCII form");

  check.url = parts->normalized;
  check.host = parts->ascii_host;
  check.port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  const std::string bare_host = without_trailing_dot(check.host);
  if (bare_host.empty()) return refused(check, "the address has an empty host");
  if (auto reason = local_name_reason(bare_host)) return refused(check, *reason);

  const auto literal = net::IpAddress::parse(bare_host);
  if (literal && literal->is_v4() && written_host(text) != check.host) {
    // Readers disagree on such spellings (010.0.0.1 is 8.0.0.1 to libcurl
    // and 10.0.0.1 to others), so none of them is trusted.
    return refused(check, "IPv4 address written in a non-standard form (read as " + literal->to_string() + ")");
  }

  try {
    check.addresses = literal ? std::vector<net::IpAddress>{*literal} : resolver_.resolve(bare_host);
  } catch (const std::exception& error) {
    check.verdict = Verdict::Unknown;
    check.reason = std::string("the host name does not resolve: ") + error.what();
    return check;
  }
  if (check.addresses.empty()) {
    check.verdict = Verdict::Unknown;
    check.reason = "the host name has no address";
    return check;
  }
  for (const auto& address : check.addresses) {
    if (auto reason = refusal_of(address)) {
      return refused(check, address.to_string() + " is not a public address (" + *reason + ")");
    }
  }
  check.verdict = Verdict::Allowed;
  return check;
}

}  // namespace zorvik::research
