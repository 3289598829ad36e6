// A resolver with a fixed table, so that tests never hand a name to the
// system's resolver. Unknown names fail as unresolvable; every lookup is
// counted.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "zorvik/platform/net.hpp"

namespace zorvik::testing {

class FixedResolver : public net::Resolver {
 public:
  explicit FixedResolver(std::map<std::string, std::vector<std::string>> table) {
    for (const auto& [name, addresses] : table) {
      for (const auto& address : addresses) table_[name].push_back(*net::IpAddress::parse(address));
    }
  }

  std::vector<net::IpAddress> resolve(const std::string& host) const override {
    ++lookups_;
    if (auto literal = net::IpAddress::parse(host)) return {*literal};
    const auto found = table_.find(host);
    if (found == table_.end()) throw net::ResolveError(host + ": not in the test table");
    return found->second;
  }

  int lookups() const { return lookups_; }

 private:
  std::map<std::string, std::vector<net::IpAddress>> table_;
  mutable std::atomic<int> lookups_{0};
};

}  // namespace zorvik::testing
