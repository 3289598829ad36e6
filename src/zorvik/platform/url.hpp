// URL parsing (through libcurl's parser, so that what is checked is what the
// HTTP client will reach). Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::url {

struct Parts {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // lower case, IPv6 without brackets
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // The host as the HTTP client will look it up: international names in
  // their ASCII (punycode) form, lower case, IPv6 without brackets. Empty
  // when the name has no such form.
  std::string ascii_host;
  // The zone of an IPv6 link-local address ("eth0" in "[fe80::1%25eth0]").
  std::string zone_id;
  // The whole URL as the HTTP client rebuilds it, with `ascii_host`; empty
  // when `ascii_host` is.
  std::string normalized;
};

// The parts of an absolute URL with a scheme and a host; nothing when the
// text does not parse as one.
std::optional<Parts> parse(std::string_view text);

// A reference (absolute, or relative such as a redirect's Location) read
// against a base URL; nothing when either does not parse.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// The text with every byte outside the unreserved set (letters, digits,
// "-", "_", ".", "~") written as %XX, for a query parameter's value.
std::string percent_encode(std::string_view text);

// A form-encoded value decoded: "+" is a blank, %XX a byte; a broken escape
// stays as it is.
std::string form_decode(std::string_view text);

}  // namespace zorvik::url
