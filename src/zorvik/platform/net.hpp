// IP addresses and host-name resolution.
//
// `IpAddress` is a plain value (IPv4 or IPv6, no zone). Resolution goes
// through the `Resolver` interface so that callers can be handed another
// source of answers: tests give a fixed table, the command line gives the
// hosts file, the program the system's resolver. All types here are
// immutable after construction and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"

namespace zorvik::net {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  // The address written in the standard textual form: four decimal parts
  // for IPv4, colon-hexadecimal for IPv6 (brackets and zone ids are not
  // accepted). Nothing for any other text.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // From 4 or 16 network-order bytes.
  static IpAddress from_bytes(Family family, const std::uint8_t* bytes);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // Network-order bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The canonical text ("127.0.0.1", "::1").
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// A name that could not be resolved.
class ResolveError : public OsError {
 public:
  explicit ResolveError(const std::string& message) : OsError(message, ErrorKind::NotFound) {}
  std::string_view type_name() const override { return "ResolveError"; }
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of the host (an ASCII name or an IP literal), without
  // duplicates, in the source's order. Throws ResolveError when the name
  // has none. May block; safe to call from any thread.
  virtual std::vector<IpAddress> resolve(const std::string& host) const = 0;
};

// The operating system's resolver (DNS, the hosts file, ...), asking for
// stream-socket addresses of both families.
class SystemResolver : public Resolver {
 public:
  std::vector<IpAddress> resolve(const std::string& host) const override;
};

// IP literals and the names of a hosts file only; never asks DNS.
class HostsFileResolver : public Resolver {
 public:
  // Reads the file once; a missing or unreadable file gives no names.
  explicit HostsFileResolver(const std::filesystem::path& path = system_hosts_file());
  std::vector<IpAddress> resolve(const std::string& host) const override;

  // Where this operating system keeps its hosts file.
  static std::filesystem::path system_hosts_file();

 private:
  std::vector<std::pair<std::string, IpAddress>> entries_;
};

}  // namespace zorvik::net
