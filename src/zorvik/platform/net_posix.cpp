/*
 * Implements SystemResolver over getaddrinfo, turning each IPv4 and IPv6 result into an IpAddress,
 * and gives the POSIX location of the hosts file.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "zorvik/platform/net.hpp"

namespace zorvik::net {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::vector<IpAddress> SystemResolver::resolve(const std::string& host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting results to stream sockets keeps getaddrinfo from returning the same address once
  // per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // The list is owned before the status check, so it is freed on every path out, including the
  // throws below.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (status != 0) throw ResolveError(host + ": " + gai_strerror(status));
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::optional<IpAddress> address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      address = IpAddress::from_bytes(IpAddress::Family::V4, reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address = IpAddress::from_bytes(IpAddress::Family::V6, in6->sin6_addr.s6_addr);
    }
    // Entries of other families are skipped, and an address repeated in the list is kept once, at
    // its first position.
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  if (addresses.empty()) throw ResolveError(host + ": no address");
  return addresses;
}

std::filesystem::path HostsFileResolver::system_hosts_file() { return "/etc/hosts"; }

}  // namespace zorvik::net
