// Shared by the POSIX process starters: the environment a child program gets
// — ours without the secret variables (os::is_secret_variable, the one rule
// for every starter), with the caller's changes — and the spawn attributes that put it in a
// process group of its own with our signal settings undone.
#pragma once

#include <signal.h>
#include <spawn.h>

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

// A group of its own, so that killing -pid reaches every descendant that
// stays in it; signals the parent blocks or ignores are reset. `attributes`
// must be initialised.
inline void start_in_own_group(posix_spawnattr_t& attributes) {
  ::posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal_number);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace zorvik::process::detail
