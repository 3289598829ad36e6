// The pure rules behind the setup and the uninstaller, Windows forms
// included.
#include <gtest/gtest.h>

#include "zorvik/installation/setup_manager.hpp"
#include "zorvik/installation/uninstall.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/dialogs.hpp"
#include "zorvik/platform/registry.hpp"
#include "zorvik/platform/winget.hpp"

namespace zorvik {
namespace {

using os::HostSystem;

os::EnvReader table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(WingetTest, InstallsOnePackageByItsExactIdWithoutPrompts) {
  EXPECT_EQ(os::winget_install_arguments("Git.Git"),
            (std::vector<std::string>{"winget", "install", "--id", "Git.Git", "--exact", "--silent",
                                      "--accept-package-agreements", "--accept-source-agreements",
                                      "--disable-interactivity", "--no-upgrade"}));
  EXPECT_EQ(winget_package("ollama"), "Ollama.Ollama");
  EXPECT_EQ(winget_package("webview2"), "Microsoft.EdgeWebView2Runtime");
  EXPECT_EQ(winget_package("node"), "OpenJS.NodeJS.LTS");
  EXPECT_FALSE(winget_package("model"));
}

TEST(WebView2Test, SomeClientNameContainsWebView2IgnoringCase) {
  EXPECT_TRUE(webview2_listed({"Microsoft Edge", "Microsoft Edge WebView2 Runtime"}));
  EXPECT_TRUE(webview2_listed({"MICROSOFT EDGE WEBVIEW2"}));
  EXPECT_FALSE(webview2_listed({"Microsoft Edge", "Microsoft Edge Update"}));
  EXPECT_FALSE(webview2_listed({}));
}

TEST(SearchPathTest, RegistryPathsAndProgramFoldersAreAppendedInOrder) {
  const auto env = table({{"LOCALAPPDATA", "C:\\Users\\z\\AppData\\Local"},
                          {"ProgramFiles", "C:\\Program Files"},
                          {"SystemRoot", "C:\\Windows"}});
  EXPECT_EQ(os::windows_search_path("C:\\old", "%SystemRoot%\\system32;C:\\tools", "C:\\Users\\z\\bin", env),
            "C:\\old;C:\\Windows\\system32;C:\\tools;C:\\Users\\z\\bin;C:\\Users\\z\\AppData\\Local\\Programs\\Ollama;"
            "C:\\Program Files\\Git\\cmd;C:\\Program Files\\nodejs");
  // Unreadable registry values are skipped; nothing is removed, so a second
  // refresh lengthens the path.
  const std::string once = os::windows_search_path("C:\\old", std::nullopt, std::nullopt, env);
  EXPECT_EQ(once, "C:\\old;C:\\Users\\z\\AppData\\Local\\Programs\\Ollama;C:\\Program Files\\Git\\cmd;"
                  "C:\\Program Files\\nodejs");
  EXPECT_TRUE(os::windows_search_path(once, std::nullopt, std::nullopt, env).starts_with(once + ";"));
}

TEST(SearchPathTest, PercentReferencesExpandLikeWindows) {
  const auto env = table({{"A", "x"}, {"B", "%A%"}});
  const struct {
    const char* text;
    const char* expanded;
  } rows[] = {
      {"%A%\\b", "x\\b"},   {"%B%", "%A%"},         {"%MISSING%\\%A%", "%MISSING%\\x"},
      {"100%", "100%"},     {"%%A%", "%%A%"},       {"plain", "plain"},
      {"%A%%A%", "xx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(os::expand_environment_references(row.text, env), row.expanded);
  }
}

TEST(WindowsCommandLineTest, QuotesTheWayTheRuntimeParsesBack) {
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } rows[] = {
      {{"powershell.exe", "-NoLogo"}, "powershell.exe -NoLogo"},
      {{"C:\\Program Files\\x.exe", ""}, "\"C:\\Program Files\\x.exe\" \"\""},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"dir\\ with\\"}, "\"dir\\ with\\\\\""},
      {{"back\\\\\"quote"}, "\"back\\\\\\\\\\\"quote\""},
      {{"no\\space\\"}, "no\\space\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(process::windows_command_line(row.arguments), row.line);
  }
}

TEST(ModelNameTest, OnlyNamesOllamaAccepts) {
  for (const char* name : {"qwen3.5:9b", "llama3.2", "library/qwen:7b-q4_K_M", "a", "hf.co/org/model:Q4"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_valid_model_name(name));
  }
  for (const char* name : {"", "qwen 3", ":9b", "-x", "a:b:c", "a:", "qwen3;rm", "a\n", "نموذج"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_model_name(name));
  }
}

TEST(DownloadPercentTest, MapsIntoTheDownloadBandWithHalvesToEven) {
  const std::pair<int, int> rows[] = {{0, 74}, {10, 76}, {50, 84}, {90, 93}, {100, 95}, {999, 95}};
  for (const auto& [printed, percent] : rows) {
    SCOPED_TRACE(printed);
    EXPECT_EQ(download_percent(printed), percent);
  }
}

TEST(ProgramFileNameTest, FollowsTheSystemsRule) {
  EXPECT_TRUE(is_program_file_name("zorvik.exe", HostSystem::Windows));
  EXPECT_TRUE(is_program_file_name("ZORVIK.EXE", HostSystem::Windows));
  EXPECT_FALSE(is_program_file_name("zorvik", HostSystem::Windows));
  EXPECT_FALSE(is_program_file_name("zorvik-old.exe", HostSystem::Windows));
  EXPECT_TRUE(is_program_file_name("zorvik", HostSystem::Linux));
  EXPECT_FALSE(is_program_file_name("Zorvik", HostSystem::Linux));
  EXPECT_FALSE(is_program_file_name("zorvik.exe", HostSystem::Linux));
}

TEST(InstallRootTest, RootsShallowFoldersAndHomesAreUnsafe) {
  const struct {
    const char* folder;
    const char* home;
    std::optional<std::string> app_home;
    HostSystem system;
    bool unsafe;
  } rows[] = {
      {"/", "/home/z", std::nullopt, HostSystem::Linux, true},
      {"/opt", "/home/z", std::nullopt, HostSystem::Linux, true},
      {"/opt/zorvik", "/home/z", std::nullopt, HostSystem::Linux, false},
      {"/home/z", "/home/z", std::nullopt, HostSystem::Linux, true},
      {"/home/z/", "/home/z", std::nullopt, HostSystem::Linux, true},
      {"/home", "/home/z", std::nullopt, HostSystem::Linux, true},
      {"/srv/all", "/srv/all/users/z", std::nullopt, HostSystem::Linux, true},
      {"/home/z/.local/opt/zorvik", "/home/z", std::nullopt, HostSystem::Linux, false},
      {"/home/z/apps", "/home/z", "/home/z/apps/zorvik/home", HostSystem::Linux, true},
      {"/home/z/apps/zorvik", "/home/z", "/home/z/.local/state/Zorvik", HostSystem::Linux, false},
      {"/home/z/apps/zorvik", "/home/z", "/home/z/apps/zorvik", HostSystem::Linux, true},
      {"/home/z/.local/state/Zorvik/data", "/home/z", "/home/z/.local/state/Zorvik", HostSystem::Linux, true},
      {"/home/z/.local/state/Zorvik/data/", "/home/z", "/home/z/.local/state/Zorvik/", HostSystem::Linux, true},
      {"/home/z/.local/state/Zorvik2", "/home/z", "/home/z/.local/state/Zorvik", HostSystem::Linux, false},
      {"C:\\Users\\z\\AppData\\Local\\Zorvik\\data", "C:\\Users\\z", "c:/users/z/appdata/local/zorvik",
       HostSystem::Windows, true},
      {"C:\\", "C:\\Users\\z", std::nullopt, HostSystem::Windows, true},
      {"C:\\Zorvik", "C:\\Users\\z", std::nullopt, HostSystem::Windows, true},
      {"C:\\Program Files\\Zorvik", "C:\\Users\\z", std::nullopt, HostSystem::Windows, false},
      {"c:\\users\\Z", "C:\\Users\\z", std::nullopt, HostSystem::Windows, true},
      {"C:/Users", "C:\\Users\\z", std::nullopt, HostSystem::Windows, true},
      {"C:\\Users\\z\\AppData\\Local\\Programs\\Zorvik", "C:\\Users\\z", "C:\\Users\\z\\AppData\\Local\\Zorvik",
       HostSystem::Windows, false},
      {"C:\\Apps\\Zorvik", "C:\\Users\\z", "c:\\apps\\zorvik\\data\\..", HostSystem::Windows, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(is_unsafe_install_root(row.folder, row.home, row.app_home, row.system), row.unsafe);
  }
}

TEST(YesAnswerTest, OnlyAnExplicitYes) {
  for (const char* line : {"y", "Y", " yes ", "YES", "نعم"}) EXPECT_TRUE(os::is_yes_answer(line)) << line;
  for (const char* line : {"", "n", "no", "yep", "y y", "لا"}) EXPECT_FALSE(os::is_yes_answer(line)) << line;
}

}  // namespace
}  // namespace zorvik
