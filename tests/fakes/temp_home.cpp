#include "fakes/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "zorvik/platform/os.hpp"

namespace zorvik::testing {
namespace {

// Variables that change where the program looks; a test starts without them.
constexpr const char* PROGRAM_VARIABLES[] = {
    "ZORVIK_HOME",           "ZORVIK_CONFIG",          "ZORVIK_CLOUD_PROVIDER",   "ZORVIK_CLOUD_BASE_URL",
    "ZORVIK_CLOUD_MODEL",    "ZORVIK_DEEPSEEK_MODEL",  "ZORVIK_CLOUD_API_KEY",    "ZORVIK_DEEPSEEK_API_KEY",
    "BRAVE_SEARCH_API_KEY",  "ZORVIK_BRAVE_SEARCH_URL", "ZORVIK_METASEARCH_URL",
};

std::filesystem::path make_temp_directory(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

}  // namespace

TempHome::TempHome() : path_(make_temp_directory("zorvik-home-")) {
  for (const char* name : PROGRAM_VARIABLES) set_env(name, std::nullopt);
  set_env("ZORVIK_HOME", path_.string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      os::set_env(name, *value);
    } else {
      os::unset_env(name);
    }
  }
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::filesystem::path TempHome::write(const std::string& relative, const std::string& content) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << content;
  return target;
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) saved_[name] = os::get_env(name);
  if (value) {
    os::set_env(name, *value);
  } else {
    os::unset_env(name);
  }
}

TempDir::TempDir() : path_(make_temp_directory("zorvik-test-")) {}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

}  // namespace zorvik::testing
