// Facts about the operating system and the process: environment variables,
// the user's home, the executable, the roots of the file system. The only
// place outside the platform files where the operating system is named is
// IS_WINDOWS, for pure rules that have a Windows form.
//
// Environment access is not synchronised with other threads that change the
// environment; the program changes it only while starting up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::os {

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// The variable's value, or nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);
// The value when it is set and not empty.
std::optional<std::string> get_env_nonempty(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Variables that hold secrets: the API keys the program reads
// (API_KEY_VARIABLES), every variable that note_secret_variable named (the
// .env file's), and every variable whose name marks a secret (one of
// SECRET_NAME_MARKERS in any letter case: GITHUB_TOKEN, DB_PASSWORD, ...).
// Programs the program starts, whichever starter starts them, never inherit
// them. Thread-safe.
inline constexpr std::string_view API_KEY_VARIABLES[] = {
    "ZORVIK_CLOUD_API_KEY",
    "ZORVIK_DEEPSEEK_API_KEY",
    "BRAVE_SEARCH_API_KEY",
};
inline constexpr std::string_view SECRET_NAME_MARKERS[] = {"API_KEY", "APIKEY",   "TOKEN",     "SECRET",
                                                           "PASSWORD", "PASSWD", "CREDENTIAL"};
void note_secret_variable(const std::string& name);
bool is_secret_variable(std::string_view name);

// Reads a variable: the process environment, or a table in tests.
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;
EnvReader process_env();

std::filesystem::path home_directory();

// The running executable, absolute, links resolved.
std::filesystem::path executable_path();

// Per-user base directory of the default application home: on Windows
// LOCALAPPDATA (default "AppData/Local" under the home), elsewhere
// XDG_STATE_HOME (default ".local/state" under the home). Both rules are
// pure functions so that each is tested on every platform.
std::filesystem::path windows_state_base(const EnvReader& env, const std::filesystem::path& home);
std::filesystem::path posix_state_base(const EnvReader& env, const std::filesystem::path& home);
std::filesystem::path state_base();

// Roots of the devices that can hold user files: drive roots "X:\" on
// Windows (letter order, only those that exist), "/" here.
std::vector<std::filesystem::path> available_device_roots();

}  // namespace zorvik::os
