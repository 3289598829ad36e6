#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "zorvik/platform/os.hpp"

namespace zorvik::os {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

EnvReader process_env() {
  return [](const std::string& name) { return get_env(name); };
}

std::filesystem::path home_directory() {
  if (auto home = get_env_nonempty("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path windows_state_base(const EnvReader& env, const std::filesystem::path& home) {
  if (auto value = env("LOCALAPPDATA"); value && !value->empty()) return *value;
  return home / "AppData" / "Local";
}

std::filesystem::path posix_state_base(const EnvReader& env, const std::filesystem::path& home) {
  if (auto value = env("XDG_STATE_HOME"); value && !value->empty()) return *value;
  return home / ".local" / "state";
}

std::filesystem::path state_base() { return posix_state_base(process_env(), home_directory()); }

std::vector<std::filesystem::path> available_device_roots() { return {"/"}; }

}  // namespace zorvik::os
