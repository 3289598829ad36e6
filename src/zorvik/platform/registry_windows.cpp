/*
 * Implements RegistryReader on the Win32 registry API. Keys are opened read-only under the hive's
 * root, and names are widened to UTF-16 for the W functions. String values come back narrowed, and
 * REG_EXPAND_SZ values are passed through expand_environment_references with the process
 * environment. Key closes each opened handle when it leaves scope, so every early return releases
 * it.
 */
#include <windows.h>

#include "zorvik/platform/registry.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::os {
namespace {

using ::zorvik::detail::widen;
using ::zorvik::detail::narrow;

HKEY root_of(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

struct Key {
  HKEY value = nullptr;
  ~Key() {
    if (value != nullptr) ::RegCloseKey(value);
  }
};

std::optional<std::string> read_string(HKEY key, const std::wstring& name) {
  DWORD type = 0;
  DWORD size = 0;
  // This first call passes a null buffer, so it only reports the value's type and its size in
  // bytes.
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The one extra wide character guarantees a terminator even when the stored string has none.
  // wcsnlen then trims at the first NUL, dropping the terminator and anything after it.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(wcsnlen(data.c_str(), data.size()));
  std::string text = narrow(data);
  if (type == REG_EXPAND_SZ) text = expand_environment_references(text, process_env());
  return text;
}

std::vector<std::string> subkey_values(RegistryHive hive, const std::string& path, const std::string& name) {
  Key parent;
  std::vector<std::string> values;
  if (::RegOpenKeyExW(root_of(hive), widen(path).c_str(), 0, KEY_READ, &parent.value) != ERROR_SUCCESS) return values;
  const std::wstring wide_name = widen(name);
  for (DWORD index = 0;; ++index) {
    wchar_t subkey[256];
    // length is reset on every pass because RegEnumKeyExW overwrites it with the size of the name
    // it returned.
    DWORD length = 256;
    const LONG status = ::RegEnumKeyExW(parent.value, index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // Any other failure skips only that index; the loop ends only on ERROR_NO_MORE_ITEMS.
    if (status != ERROR_SUCCESS) continue;
    Key child;
    if (::RegOpenKeyExW(parent.value, subkey, 0, KEY_READ, &child.value) != ERROR_SUCCESS) continue;
    if (auto text = read_string(child.value, wide_name)) values.push_back(std::move(*text));
  }
  return values;
}

std::optional<std::string> value(RegistryHive hive, const std::string& path, const std::string& name) {
  Key key;
  if (::RegOpenKeyExW(root_of(hive), widen(path).c_str(), 0, KEY_READ, &key.value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return read_string(key.value, widen(name));
}

}  // namespace

RegistryReader system_registry() { return RegistryReader{subkey_values, value}; }

}  // namespace zorvik::os
