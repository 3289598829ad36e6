/*
 * Parses and prints IP addresses with inet_pton and inet_ntop. Resolves names from a hosts file
 * that is read once at construction into (name, address) pairs. Lookups lower-case the name and
 * drop a trailing dot, the same way the file's names were stored.
 */
#include "zorvik/platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorvik::net {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string without_trailing_dot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

void add_unique(std::vector<IpAddress>& addresses, const IpAddress& address) {
  if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The length cap rejects long text before it is copied into the null-terminated string that
  // inet_pton needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string owned(text);
  std::uint8_t buffer[16];
  // inet_pton's IPv4 form is the strict dotted quad (no octal, hex or
  // shortened spellings), which is what "standard form" means here.
  if (inet_pton(AF_INET, owned.c_str(), buffer) == 1) return from_bytes(Family::V4, buffer);
  if (inet_pton(AF_INET6, owned.c_str(), buffer) == 1) return from_bytes(Family::V6, buffer);
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return from_bytes(Family::V4, bytes);
}

IpAddress IpAddress::from_bytes(Family family, const std::uint8_t* bytes) {
  IpAddress address;
  address.family_ = family;
  // For IPv4 only 4 bytes are copied and the other 12 stay zero, which keeps the defaulted
  // equality consistent between equal addresses.
  std::memcpy(address.bytes_.data(), bytes, family == Family::V4 ? 4 : 16);
  return address;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

HostsFileResolver::HostsFileResolver(const std::filesystem::path& path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    // Everything from the first '#' onward is a comment. A line whose first word is not an address
    // is skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    const auto address = IpAddress::parse(first);
    if (!address) continue;
    for (std::string name; words >> name;) entries_.emplace_back(without_trailing_dot(lower_ascii(name)), *address);
  }
}

std::vector<IpAddress> HostsFileResolver::resolve(const std::string& host) const {
  // A host of more than two characters that starts with '[' loses its first and last characters,
  // so "[::1]" is tried as "::1".
  const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  if (auto literal = IpAddress::parse(bare)) return {*literal};
  const std::string name = without_trailing_dot(lower_ascii(bare));
  std::vector<IpAddress> addresses;
  for (const auto& [entry_name, address] : entries_) {
    // Matches are collected in file order, with each address kept once.
    if (entry_name == name) add_unique(addresses, address);
  }
  if (addresses.empty()) throw ResolveError(host + " is not an address and not in the hosts file");
  return addresses;
}

}  // namespace zorvik::net
