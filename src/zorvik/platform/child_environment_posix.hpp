// Shared by the POSIX process starters: the environment a child program gets
// — ours without the secret variables (the API keys, whatever .env added),
// with the caller's changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/os.hpp"

extern char** environ;

namespace zorvik::process::detail {

// "NAME=value" texts: the inherited variables without the secret ones, then
// the changes (a value sets the variable, nothing removes it).
inline std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes = {}) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name) && !os::is_secret_variable(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The null-terminated pointer array that exec and spawn take; points into
// `texts`, which must outlive it.
inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace zorvik::process::detail
