// Where the program keeps its files: the application home, the settings
// file, the packaged resources. Every function reads the environment anew.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

// The home probe at program start: when ZORVIK_HOME is unset and the program
// runs as an installed executable (not one the system's package manager
// installed: that one keeps its home in the per-user state directory, never
// under the system's folders), sets ZORVIK_HOME to the first of the
// directory two levels above the executable's directory and the executable's
// own directory that holds a "config" directory or the build description.
void configure_app_home();

// The two directories the home probe looks at, in order: two levels above
// the executable's directory (the executable's directory itself when the
// path is too short), then the executable's directory.
std::vector<std::filesystem::path> home_candidates(const std::filesystem::path& executable);

// The application home: ZORVIK_HOME (tilde expanded, canonical), else the
// development tree the program runs from, else "Zorvik" under the per-user
// state directory.
std::filesystem::path app_home();

// The root of the development tree when the running executable lies inside
// it (the nearest folder above it holding CMakeLists.txt and src/zorvik);
// nothing for an installed one.
std::optional<std::filesystem::path> development_root();

std::filesystem::path config_path(const std::optional<std::filesystem::path>& home = std::nullopt);
std::filesystem::path model_benchmarks_path(const std::optional<std::filesystem::path>& home = std::nullopt);

// The packaged resources directory (ui/, assets/, config/, content/,
// locales/): "resources" next to the executable (a build, or a copy that
// scripts/install made), else share/zorvik beside the executable's bin folder
// (a system package, or an install under a prefix), else, for a program of
// a build, the resources of the source tree it lies in or was configured
// from. No path is compiled in.
std::filesystem::path materialized_resources();

// The file a system package puts among its resources (share/zorvik) to say
// that the package manager owns the installation: a JSON object with
// "product" ("Zorvik") and "package" (the package's name).
inline constexpr const char* PACKAGE_MARKER_NAME = "package.json";

// A copy of the program that the system's package manager installed.
struct PackagedInstall {
  std::filesystem::path resources;  // share/zorvik beside the bin folder
  std::string package;              // the package's name, e.g. "zorvik"
};

// The package that installed `executable` (resolved to its real path): its
// resources hold a package marker naming this product. Nothing otherwise.
std::optional<PackagedInstall> packaged_install(const std::filesystem::path& executable);

// Text of the packaged config/zorvik.example.json; throws FileNotFoundError
// when it is missing.
std::string default_config_text();

// Creates the settings file from the packaged defaults when it does not
// exist (atomically, parents created) and returns its path.
std::filesystem::path ensure_user_config(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace zorvik
