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
};

// The parts of an absolute URL with a scheme and a host; nothing when the
// text does not parse as one.
std::optional<Parts> parse(std::string_view text);

}  // namespace zorvik::url
