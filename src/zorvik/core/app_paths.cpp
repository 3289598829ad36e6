#include "zorvik/core/app_paths.hpp"

#include <algorithm>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// The build description at the root of a source tree.
constexpr const char* PROJECT_DESCRIPTION_FILE = "CMakeLists.txt";

bool directory_exists(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(path, error);
}

bool file_exists(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool is_development_tree(const stdfs::path& root) {
  return file_exists(root / PROJECT_DESCRIPTION_FILE) && directory_exists(root / "src" / "zorvik");
}

// share/zorvik beside the executable's bin folder.
stdfs::path shared_resources(const stdfs::path& executable) {
  return executable.parent_path().parent_path() / "share" / "zorvik";
}

// The folders above `executable`, nearest first, up to the root.
std::vector<stdfs::path> folders_above(const stdfs::path& executable) {
  std::vector<stdfs::path> folders;
  for (stdfs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    folders.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  return folders;
}

// The nearest folder above `executable` that is a development tree.
std::optional<stdfs::path> enclosing_development_tree(const stdfs::path& executable) {
  for (const auto& folder : folders_above(executable)) {
    if (is_development_tree(folder)) return folder;
  }
  return std::nullopt;
}

// The source tree that the build folder holding `executable` was configured
// from, as the build's CMakeCache.txt names it (a build outside its tree).
std::optional<stdfs::path> configured_source_tree(const stdfs::path& executable) {
  constexpr std::string_view KEY = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (const auto& folder : folders_above(executable)) {
    const auto cache = fs::try_read_file(folder / "CMakeCache.txt");
    if (!cache) continue;
    const std::size_t at = cache->find(std::string("\n") + std::string(KEY));
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + 1 + KEY.size();
    const stdfs::path source = cache->substr(begin, cache->find('\n', begin) - begin);
    if (is_development_tree(source)) return source;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Both lookups start from the executable, so that no path of the machine
// that built the program is compiled into it.
std::optional<stdfs::path> development_root() {
  const stdfs::path executable = os::executable_path();
  if (executable.empty()) return std::nullopt;
  return enclosing_development_tree(executable);
}

std::vector<stdfs::path> home_candidates(const stdfs::path& executable) {
  const stdfs::path directory = executable.parent_path();
  std::size_t ancestors = 0;
  for (stdfs::path step = directory; step.has_relative_path(); step = step.parent_path()) ++ancestors;
  // `ancestors` counts the directories above the executable, the root aside.
  const stdfs::path upper = ancestors + 1 >= 3 ? directory.parent_path().parent_path() : directory;
  return {upper, directory};
}

void configure_app_home() {
  if (os::get_env_nonempty("ZORVIK_HOME") || development_root()) return;
  const stdfs::path executable = os::executable_path();
  if (executable.empty() || packaged_install(executable)) return;
  for (const auto& candidate : home_candidates(executable)) {
    if (directory_exists(candidate / "config") || file_exists(candidate / PROJECT_DESCRIPTION_FILE)) {
      os::set_env("ZORVIK_HOME", candidate.string());
      return;
    }
  }
}

stdfs::path app_home() {
  if (auto home = os::get_env_nonempty("ZORVIK_HOME")) return fs::resolve_lenient(fs::expand_user(*home));
  if (auto root = development_root()) return *root;
  return fs::resolve_lenient(os::state_base() / "Zorvik");
}

stdfs::path config_path(const std::optional<stdfs::path>& home) {
  return home.value_or(app_home()) / "config" / "zorvik.json";
}

stdfs::path model_benchmarks_path(const std::optional<stdfs::path>& home) {
  return home.value_or(app_home()) / "data" / "model-benchmarks.json";
}

stdfs::path materialized_resources() {
  const stdfs::path executable = os::executable_path();
  if (!executable.empty()) {
    for (const auto& candidate : {executable.parent_path() / "resources", shared_resources(executable)}) {
      if (directory_exists(candidate / "config")) return candidate;
    }
    // A program of the build (a test) uses the source tree's resources.
    auto source = enclosing_development_tree(executable);
    if (!source) source = configured_source_tree(executable);
    if (source) return *source / "src" / "zorvik" / "resources";
  }
  return executable.parent_path() / "resources";
}

std::optional<PackagedInstall> packaged_install(const stdfs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const stdfs::path resources = shared_resources(fs::resolve_lenient(executable));
  const auto text = fs::try_read_file(resources / PACKAGE_MARKER_NAME);
  const auto marker = text ? json::try_parse(*text) : std::nullopt;
  if (!marker || !marker->is_object() || json::string_or(*marker, "product") != "Zorvik") return std::nullopt;
  const std::string package = json::string_or(*marker, "package");
  // A Debian package name: it is shown in the command that removes it.
  const bool valid = package.size() >= 2 && std::all_of(package.begin(), package.end(), [](char character) {
    return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '.' ||
           character == '+' || character == '-';
  });
  if (!valid) return std::nullopt;
  return PackagedInstall{resources, package};
}

std::string default_config_text() {
  return fs::read_file(materialized_resources() / "config" / "zorvik.example.json");
}

stdfs::path ensure_user_config(const std::optional<stdfs::path>& path) {
  const stdfs::path target = path.value_or(config_path());
  std::error_code error;
  if (stdfs::exists(target, error)) return target;
  fs::atomic_write(target, default_config_text());
  return target;
}

}  // namespace zorvik
