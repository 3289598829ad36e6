// Reading the Windows registry, and the rules built on it: the %NAME%
// expansion of its values and the search path refreshed from it. There is no
// registry here: every read finds nothing. Readers are values, so that tests
// hand in a registry of their own.
//
// Thread-safe: reads only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/os.hpp"

namespace zorvik::os {

enum class RegistryHive { LocalMachine, CurrentUser };

struct RegistryReader {
  // The string value `name` of each direct subkey of `key`, in the order the
  // registry lists them; keys or values that cannot be read are skipped.
  std::function<std::vector<std::string>(RegistryHive hive, const std::string& key, const std::string& name)>
      subkey_values;
  // The string value `name` of `key`, with %NAME% references expanded for
  // expandable values; nothing when it cannot be read.
  std::function<std::optional<std::string>(RegistryHive hive, const std::string& key, const std::string& name)> value;
};

// The registry of this system (empty here).
RegistryReader system_registry();

// A registry that holds nothing.
RegistryReader empty_registry();

// `text` with every %NAME% replaced by the variable's value; a reference to
// an unset variable, and a lone "%", stay as written (the Windows rule).
std::string expand_environment_references(std::string_view text, const EnvReader& env);

// The Windows search path after installations: the current one with the
// machine path, the user path, %LOCALAPPDATA%\Programs\Ollama,
// %ProgramFiles%\Git\cmd and %ProgramFiles%\nodejs appended in that order,
// separated by ";". Missing parts are left out; nothing is removed, so
// repeated refreshes lengthen the path.
std::string windows_search_path(std::string_view current, const std::optional<std::string>& machine_path,
                                const std::optional<std::string>& user_path, const EnvReader& env);

// Sets the process's PATH to windows_search_path of the registry's machine
// and user paths. Only meaningful on Windows.
void refresh_search_path(const RegistryReader& registry);

}  // namespace zorvik::os
