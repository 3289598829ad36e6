// Discovery against real folders: marker files written into a temporary
// folder, profiles and frameworks read back.
#include "zorvik/coding/project_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fakes/temp_home.hpp"
#include "zorvik/platform/fs.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

constexpr long long MAX_READ = 200000;

class DiscoveryTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) {
    const stdfs::path file = dir_.path() / relative;
    stdfs::create_directories(file.parent_path());
    fs::atomic_write(file, content);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> result;
    for (const CommandProfile& profile : discover_commands(dir_.path(), MAX_READ)) result.push_back(profile.id);
    return result;
  }
  std::optional<CommandProfile> profile(const std::string& id) {
    for (CommandProfile& profile : discover_commands(dir_.path(), MAX_READ)) {
      if (profile.id == id) return profile;
    }
    return std::nullopt;
  }

  TempDir dir_;
};

using Ids = std::vector<std::string>;

TEST_F(DiscoveryTest, FirstSourceWinsAndKeepsItsEnglishLabel) {
  write("pyproject.toml", "[project]\nname = \"x\"\ndependencies = [\"PyTest>=8\"]\n");
  write("AGENTS.md", "Run pytest before committing.\n");
  EXPECT_EQ(ids(), (Ids{"python-test", "python-build"}));
  const auto test = profile("python-test");
  EXPECT_EQ(test->source, "pyproject.toml");
  EXPECT_EQ(test->to_json()["labels"]["en"], "Python tests");
  EXPECT_EQ(test->to_json()["argv"], (Json{"python", "-m", "pytest"}));

  stdfs::remove(dir_.path() / "pyproject.toml");
  const auto from_agents = profile("python-test");
  EXPECT_EQ(from_agents->source, "AGENTS.md");
  EXPECT_EQ(from_agents->to_json()["labels"]["en"], "اختبارات Python");
  EXPECT_FALSE(from_agents->to_json().contains("diagnostics_format"));
}

TEST_F(DiscoveryTest, PyprojectGroupsAndToolTablesCount) {
  write("pyproject.toml", "[project.optional-dependencies]\nruff = [\"x\"]\n[tool.pytest.ini_options]\nx = 1\n");
  EXPECT_EQ(ids(), (Ids{"python-test", "python-lint", "python-build"}));
}

TEST_F(DiscoveryTest, ScriptsFollowTheFixedNameOrder) {
  write("package.json", R"({"scripts": {"build": "tsc", "test": "jest", "dev": "vite"}})");
  write("composer.json", R"({"scripts": {"check": "x", "analyse": "y", "test": "z"}})");
  EXPECT_EQ(ids(), (Ids{"npm-test", "npm-build", "composer-test", "composer-analyse", "composer-check"}));
  const auto npm = profile("npm-build");
  EXPECT_EQ(npm->label, "npm build");
  EXPECT_EQ(npm->argv, (std::vector<std::string>{"npm", "run", "build"}));
  EXPECT_EQ(profile("composer-check")->argv, (std::vector<std::string>{"composer", "run-script", "check"}));
}

TEST_F(DiscoveryTest, BrokenOrOversizedMarkersNeverFail) {
  write("pyproject.toml", "[project\nbroken = ");
  write("package.json", "{\"scripts\": ");
  write("composer.json", "[1, 2]");
  write("AGENTS.md", "npm test\n" + std::string(MAX_READ, 'x'));
  EXPECT_EQ(ids(), (Ids{"python-build"}));
  write("package.json", "\xff\xfe{}");
  EXPECT_EQ(ids(), (Ids{"python-build"}));
}

TEST_F(DiscoveryTest, LaravelNeedsTheFrameworkPackage) {
  write("artisan", "#!/usr/bin/env php\n");
  write("composer.json", R"({"require": {"php": "^8.2"}})");
  write("AGENTS.md", "Use `php artisan test`.");
  EXPECT_TRUE(detect_frameworks(dir_.path(), MAX_READ).empty());
  EXPECT_EQ(ids(), (Ids{"laravel-test"}));
}

TEST_F(DiscoveryTest, LaravelWithItsToolsGetsEveryProfile) {
  write("artisan", "#!/usr/bin/env php\n");
  write("composer.json",
        R"({"require": {"Laravel/Framework": "^11.0"}, "require-dev": {"larastan/larastan": "^2"}})");
  write("vendor/bin/pint", "");
  write("vendor/bin/phpstan", "");
  write("phpstan.neon.dist", "");
  write("phpstan.dist.neon", "");
  const auto frameworks = detect_frameworks(dir_.path(), MAX_READ);
  ASSERT_EQ(frameworks.size(), 1u);
  EXPECT_EQ(frameworks[0].to_json(),
            (Json{{"id", "laravel"}, {"label", "Laravel"}, {"version", "^11.0"}, {"source", "composer.json + artisan"}}));
  EXPECT_EQ(ids(), (Ids{"laravel-about", "laravel-test", "laravel-routes", "laravel-pint-check",
                        "laravel-static-analysis"}));
  const auto analysis = profile("laravel-static-analysis");
  EXPECT_EQ(analysis->source, "phpstan.neon.dist");
  EXPECT_EQ(analysis->diagnostics_format, "phpstan-json");
}

TEST_F(DiscoveryTest, FlutterIsTheTwoSpaceDependencyLine) {
  write("pubspec.yaml", "name: app\nflutter:\n  uses-material-design: true\n");
  EXPECT_TRUE(detect_frameworks(dir_.path(), MAX_READ).empty());

  write("pubspec.yaml",
        "name: app\nenvironment:\n  sdk: '>=3.2.0 <4.0.0'\ndependencies:\n  flutter:\n    sdk: flutter\n"
        "flutter:\n  generate: true # for l10n\n");
  write("lib/l10n/app_en.arb", "{}");
  const auto frameworks = detect_frameworks(dir_.path(), MAX_READ);
  ASSERT_EQ(frameworks.size(), 1u);
  EXPECT_EQ(frameworks[0].version, ">=3.2.0 <4.0.0");
  EXPECT_EQ(ids(), (Ids{"flutter-analyze", "flutter-test", "flutter-build-web", "flutter-gen-l10n",
                        "dart-format-check"}));
  EXPECT_EQ(profile("flutter-gen-l10n")->source, "lib/l10n");
  EXPECT_EQ(profile("flutter-analyze")->diagnostics_format, "flutter-human");
  write("l10n.yaml", "");
  EXPECT_EQ(profile("flutter-gen-l10n")->source, "l10n.yaml");

  write("pubspec.yaml", "dependencies:\n  flutter:\n    sdk: flutter\nflutter:\n  generate: \"true\"\n");
  EXPECT_FALSE(profile("flutter-gen-l10n"));
  EXPECT_EQ(detect_frameworks(dir_.path(), MAX_READ)[0].version, "project SDK");
}

TEST_F(DiscoveryTest, CargoGoAndInterfacePaths) {
  write("Cargo.toml", "[package]\n");
  write("go.mod", "module x\n");
  write("routes/web.php", "");
  write("lib/main.dart", "");
  write("web/index.html", "");
  EXPECT_EQ(ids(), (Ids{"cargo-check", "cargo-test", "go-test"}));
  EXPECT_EQ(discover_interface_paths(dir_.path()), (Ids{"routes/web.php", "lib", "web"}));
}

TEST(YamlSectionBool, LineRules) {
  struct Row {
    const char* text;
    bool expected;
  };
  const Row rows[] = {
      {"flutter:\n  generate: true\n", true},
      {"flutter:\n  Generate : TRUE   # comment\n", true},
      {"flutter: # c\n  generate: true\n", true},
      {"flutter:\n\n  # generate: true\n  generate:true\n", true},
      {"flutter:\n  generate: \"true\"\n", false},
      {"flutter:\n  generate: yes\n", false},
      {"flutter:\n  generate: true-ish\n", false},
      {"other:\n  generate: true\n", false},
      {"flutter:\nother:\n  generate: true\n", false},
      {"flutter:\n  generated: true\n", false},
      {"generate: true\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(discovery::yaml_section_bool(row.text, "flutter", "generate"), row.expected);
  }
}

TEST(ComposerPackages, RequireDevWinsAndNamesFold) {
  const Json composer = Json::parse(
      R"({"require": {"Vendor/A": "^1", "b/b": 2}, "require-dev": {"vendor/a": "^2"}, "require-dev2": 1})");
  const Json packages = discovery::composer_packages(composer);
  EXPECT_EQ(packages["vendor/a"], "^2");
  EXPECT_EQ(packages["b/b"], "2");
  EXPECT_EQ(packages.size(), 2u);
  EXPECT_TRUE(discovery::composer_packages(Json::parse(R"({"require": [1]})")).empty());
}

}  // namespace
}  // namespace zorvik
