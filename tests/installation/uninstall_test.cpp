#include "zorvik/installation/uninstall.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;

const Json GOOD_MARKER = {{"app_id", APP_ID}, {"product", "Zorvik"}, {"version", "2.0.0rc12"}};

void write(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `root` (links listed, never entered), for before/after
// comparisons.
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> entries;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    entries.push_back(stdfs::relative(it->path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// An installation folder as scripts/install lays it down.
stdfs::path make_installation(const stdfs::path& folder, const Json& marker = GOOD_MARKER,
                              const std::string& program = "zorvik") {
  write(folder / program, "#!/bin/sh\nexec /bin/sleep \"$@\"\n");
  stdfs::permissions(folder / program, stdfs::perms::owner_all);
  write(folder / "resources" / "locales" / "ar.json", "{}");
  write(folder / MARKER_NAME, json::dump(marker));
  return folder / program;
}

std::string desktop_escaped(const std::string& path) {
  std::string out;
  for (const char character : path) {
    if (character == '\\') out += "\\\\";
    else out.push_back(character);
  }
  return out;
}

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    home_.set_env("HOME", user_home_.path().string());
    home_.set_env("XDG_DATA_HOME", (scratch_.path() / "share").string());
    home_.set_env("TMPDIR", logs_.path().string());
  }

  stdfs::path launcher() const { return scratch_.path() / "share" / "applications" / "zorvik.desktop"; }
  stdfs::path icon() const { return scratch_.path() / "share" / "icons" / "hicolor" / "scalable" / "apps" / "zorvik.svg"; }
  stdfs::path log() const { return logs_.path() / "Zorvik-uninstall.log"; }

  void add_launcher(const stdfs::path& folder) {
    write(folder / "resources" / "assets" / "zorvik.svg", "<svg/>");
    write(launcher(), "[Desktop Entry]\nType=Application\nName=Zorvik\nExec=\"" + (folder / "zorvik").string() +
                          "\"\nTryExec=" + desktop_escaped((folder / "zorvik").string()) + "\nIcon=" +
                          icon().string() + "\n");
    stdfs::create_directories(icon().parent_path());
    stdfs::create_symlink(folder / "resources" / "assets" / "zorvik.svg", icon());
  }

  UninstallOptions silent(const stdfs::path& executable) const {
    UninstallOptions options;
    options.silent = true;
    options.executable = executable;
    return options;
  }

  TempHome home_;
  TempDir user_home_;
  TempDir scratch_;
  TempDir logs_;
};

TEST_F(UninstallTest, RefusedInstallationsLoseNothing) {
  struct Row {
    std::string name;
    std::function<stdfs::path(const stdfs::path& folder)> prepare;
    std::string message;
  };
  const std::string identity = "تعذر التحقق من هوية تثبيت زورفيك.";
  const std::string damaged = "علامة تثبيت زورفيك تالفة.";
  const std::string mismatch = "معرّف حزمة التثبيت غير مطابق.";
  const std::string unsafe = "مسار تثبيت غير آمن للإزالة: ";
  const Row rows[] = {
      {"other executable name", [](const stdfs::path& f) { return make_installation(f, GOOD_MARKER, "zorvik-bin"); },
       identity},
      {"upper-case name", [](const stdfs::path& f) { return make_installation(f, GOOD_MARKER, "Zorvik"); }, identity},
      {"no marker",
       [](const stdfs::path& f) {
         const auto program = make_installation(f);
         stdfs::remove(f / MARKER_NAME);
         return program;
       },
       identity},
      {"missing executable", [](const stdfs::path& f) { make_installation(f); return f / "zorvik2" / "zorvik"; },
       identity},
      {"marker not JSON",
       [](const stdfs::path& f) {
         const auto program = make_installation(f);
         write(f / MARKER_NAME, "{\"app_id\": ");
         return program;
       },
       damaged},
      {"marker a list", [](const stdfs::path& f) { return make_installation(f, Json::array({APP_ID})); }, damaged},
      {"other product",
       [](const stdfs::path& f) { return make_installation(f, {{"app_id", APP_ID}, {"product", "Other"}}); }, mismatch},
      {"other app id",
       [](const stdfs::path& f) {
         return make_installation(f, {{"app_id", "{00000000-0000-0000-0000-000000000000}_is1"}, {"product", "Zorvik"}});
       },
       mismatch},
      {"the home folder",
       [this](const stdfs::path& f) {
         home_.set_env("HOME", f.string());
         return make_installation(f);
       },
       unsafe},
      {"a folder containing the home",
       [this](const stdfs::path& f) {
         stdfs::create_directories(f / "users" / "z");
         home_.set_env("HOME", (f / "users" / "z").string());
         return make_installation(f);
       },
       unsafe},
      {"a folder containing the application home",
       [this](const stdfs::path& f) {
         stdfs::create_directories(f / "data");
         home_.set_env("ZORVIK_HOME", (f / "data").string());
         return make_installation(f);
       },
       unsafe},
      {"a folder inside the application home",
       [this](const stdfs::path& f) {
         home_.set_env("ZORVIK_HOME", f.parent_path().string());
         return make_installation(f);
       },
       unsafe},
      {"a folder inside the application home named through a link",
       [this](const stdfs::path& f) {
         const stdfs::path link = scratch_.path() / "home-link";
         stdfs::remove(link);
         stdfs::create_directory_symlink(f.parent_path(), link);
         home_.set_env("ZORVIK_HOME", link.string());
         return make_installation(f);
       },
       unsafe},
      {"a folder the home probe takes as the application home",
       [](const stdfs::path& f) {
         write(f / "config" / "zorvik.json", "{}");
         return make_installation(f);
       },
       unsafe},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir parent;
    const stdfs::path folder = parent.path() / "zorvik";
    const stdfs::path executable = row.prepare(folder);
    add_launcher(folder);
    const auto before = tree(parent.path());
    const auto launcher_files = tree(scratch_.path());
    try {
      run_uninstaller(silent(executable));
      ADD_FAILURE() << "not refused";
    } catch (const UninstallError& error) {
      const std::string expected = row.message == unsafe ? unsafe + folder.string() : row.message;
      EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(tree(parent.path()), before);
    EXPECT_EQ(tree(scratch_.path()), launcher_files);
    EXPECT_FALSE(stdfs::exists(log()));
    stdfs::remove(launcher());
    stdfs::remove(icon());
    home_.set_env("HOME", user_home_.path().string());
    home_.set_env("ZORVIK_HOME", home_.path().string());
  }
}

TEST_F(UninstallTest, RemovesTheFolderAndItsLauncherButNeverWhatLinksPointAt) {
  TempDir parent;
  const stdfs::path folder = parent.path() / "it's here" / "zorvik";
  const stdfs::path executable = make_installation(folder);
  add_launcher(folder);
  write(scratch_.path() / "outside" / "keep.txt", "keep");
  stdfs::create_directory_symlink(scratch_.path() / "outside", folder / "linked-folder");
  stdfs::create_symlink(scratch_.path() / "outside" / "keep.txt", folder / "resources" / "linked-file");
  home_.write("config/zorvik.json", "{}");
  home_.write("data/zorvik.db", "db");

  // A dry run lists and keeps.
  std::vector<std::string> said;
  UninstallOptions dry = silent(executable);
  dry.dry_run = true;
  dry.silent = false;
  dry.say = [&said](const std::string& line) { said.push_back(line); };
  EXPECT_TRUE(run_uninstaller(dry));
  EXPECT_EQ(said, (std::vector<std::string>{"would remove " + launcher().string(), "would remove " + icon().string(),
                                             "would remove " + folder.string()}));
  EXPECT_TRUE(stdfs::exists(folder / MARKER_NAME));

  EXPECT_TRUE(run_uninstaller(silent(executable)));
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(stdfs::exists(parent.path() / "it's here"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(launcher())));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(icon())));
  EXPECT_EQ(fs::read_file(scratch_.path() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(fs::read_file(home_.path() / "data" / "zorvik.db"), "db");
  EXPECT_TRUE(stdfs::exists(home_.path() / "config" / "zorvik.json"));
  EXPECT_EQ(fs::read_file(log()), "UNINSTALL_OK " + folder.string() + "\n");
}

TEST_F(UninstallTest, ALauncherOfAnotherInstallationStays) {
  TempDir first;
  TempDir second;
  const stdfs::path executable = make_installation(first.path() / "zorvik");
  make_installation(second.path() / "zorvik");
  add_launcher(second.path() / "zorvik");
  EXPECT_TRUE(run_uninstaller(silent(executable)));
  EXPECT_FALSE(stdfs::exists(first.path() / "zorvik"));
  EXPECT_TRUE(stdfs::exists(launcher()));
  EXPECT_TRUE(stdfs::exists(icon()));
}

TEST_F(UninstallTest, ADeclinedQuestionRemovesNothing) {
  TempDir parent;
  const stdfs::path executable = make_installation(parent.path() / "zorvik");
  const auto before = tree(parent.path());
  UninstallOptions options;
  options.executable = executable;
  int asked = 0;
  options.confirm = [&asked] {
    ++asked;
    return false;
  };
  EXPECT_FALSE(run_uninstaller(options));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tree(parent.path()), before);
  EXPECT_TRUE(uninstall_requested({"--uninstall"}, options));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(uninstall_requested({"--silent", "chat"}, options));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(tree(parent.path()), before);
}

TEST_F(UninstallTest, ACopyThePackageManagerInstalledIsLeftToIt) {
  // usr/bin/zorvik with its resources in usr/share/zorvik; even a marker
  // beside the program does not make the copy ours to remove.
  TempDir root;
  const stdfs::path executable = make_installation(root.path() / "usr" / "bin");
  write(root.path() / "usr" / "share" / "zorvik" / "package.json", R"({"product": "Zorvik", "package": "zorvik"})");
  const auto before = tree(root.path());
  for (const bool dry_run : {false, true}) {
    UninstallOptions options;
    options.executable = executable;
    options.dry_run = dry_run;
    options.confirm = [] {
      ADD_FAILURE() << "a packaged copy is refused before the question";
      return true;
    };
    try {
      run_uninstaller(options);
      ADD_FAILURE() << "no refusal";
    } catch (const UninstallError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("sudo apt remove zorvik"), std::string::npos) << message;
      EXPECT_NE(message.find(app_home().string()), std::string::npos) << message;
    }
  }
  EXPECT_EQ(tree(root.path()), before);
}

TEST_F(UninstallTest, OtherInstancesRunningFromTheFolderAreStopped) {
  TempDir parent;
  const stdfs::path folder = parent.path() / "zorvik";
  const stdfs::path executable = make_installation(folder);
  stdfs::copy_file("/bin/sleep", folder / "sleeper");
  process::ProcessOptions background;
  background.timeout = 20s;
  std::jthread instance([&] { process::run({(folder / "sleeper").string(), "30"}, background); });
  bool seen = false;
  for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
    std::vector<std::string> said;
    UninstallOptions dry = silent(executable);
    dry.dry_run = true;
    dry.say = [&said](const std::string& line) { said.push_back(line); };
    run_uninstaller(dry);
    seen = said.size() == 2 && said[0].starts_with("would stop process ");
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_uninstaller(silent(executable)));
  instance.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(stdfs::exists(folder));
}

TEST(CleanupScriptTest, QuotesValuesAndRemovesLinksBeforeTheFolder) {
  const std::string script =
      build_cleanup_script("C:\\Users\\O'Brien\\Apps\\Zorvik", 4242, "C:\\Temp\\it's\\Zorvik-uninstall.log");
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Stop'\n"));
  EXPECT_NE(script.find("GetFullPath('C:\\Users\\O''Brien\\Apps\\Zorvik').TrimEnd('\\')"), std::string::npos);
  EXPECT_NE(script.find("$programId = 4242\n"), std::string::npos);
  EXPECT_NE(script.find("$logPath = 'C:\\Temp\\it''s\\Zorvik-uninstall.log'\n"), std::string::npos);
  EXPECT_NE(script.find("$appId = '" + std::string(APP_ID) + "'\n"), std::string::npos);
  const auto order = [&script](std::initializer_list<std::string_view> steps) {
    std::size_t at = 0;
    for (const auto step : steps) {
      const std::size_t found = script.find(step, at);
      if (found == std::string::npos) return false;
      at = found + step.size();
    }
    return true;
  };
  EXPECT_TRUE(order({"Wait-Process -Id $programId -Timeout 30", "Stop-Process -Force", "'Zorvik.lnk'",
                     "'Zorvik.lnk'", "CurrentVersion\\Uninstall\\' + $appId", "Remove-Links $folder",
                     "Remove-Item -LiteralPath $folder -Recurse -Force", "'UNINSTALL_OK ' + $folder",
                     "'UNINSTALL_FAILED ' + $_.Exception.Message", "exit 1"}));
  // No unbalanced quote: every value's quotes were doubled.
  std::size_t quotes = 0;
  for (const char character : script) quotes += character == '\'';
  EXPECT_EQ(quotes % 2, 0u);
}

TEST(CleanupScriptTest, EncodedCommandIsUtf16LittleEndianInBase64) {
  EXPECT_EQ(powershell_encoded_command("a"), "YQA=");
  EXPECT_EQ(powershell_encoded_command("ab"), "YQBiAA==");
  EXPECT_EQ(powershell_encoded_command("Hi!"), "SABpACEA");
  EXPECT_EQ(powershell_encoded_command("ز"), "MgY=");
  EXPECT_EQ(powershell_encoded_command("\xF0\x9F\x98\x80"), "PdgA3g==");  // a surrogate pair
}

}  // namespace
}  // namespace zorvik
