// The program's own command line: `zorvik --uninstall` on an installation
// made by scripts/install, and `zorvik setup`.
#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"
#include "installation_test_paths.hpp"
#include "zorvik/source_paths.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    options_.timeout = 120s;
    options_.environment = {{"HOME", user_home_.path().string()},
                            {"XDG_DATA_HOME", (scratch_.path() / "share").string()},
                            {"XDG_STATE_HOME", (scratch_.path() / "state").string()},
                            {"TMPDIR", logs_.path().string()},
                            {"ZORVIK_HOME", home_.path().string()}};
  }

  process::ProcessResult run(const std::vector<std::string>& arguments) const {
    return process::run(arguments, options_);
  }

  stdfs::path install(const stdfs::path& prefix) const {
    const auto result = run({std::string(ZORVIK_SOURCE_ROOT) + "/scripts/install", "--prefix", prefix.string(),
                             "--build-dir", stdfs::path(ZORVIK_BINARY).parent_path().string()});
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
    return prefix / "zorvik";
  }

  stdfs::path launcher() const { return scratch_.path() / "share" / "applications" / "zorvik.desktop"; }

  TempHome home_;
  TempDir user_home_;
  TempDir scratch_;
  TempDir logs_;
  process::ProcessOptions options_;
};

TEST_F(ProgramTest, AnInstalledCopyRemovesItselfAndKeepsTheApplicationHome) {
  const stdfs::path prefix = scratch_.path() / "it's opt" / "zorvik";
  const stdfs::path program = install(prefix);
  EXPECT_TRUE(stdfs::exists(prefix / ".zorvik-install.json"));
  EXPECT_TRUE(stdfs::exists(prefix / "resources" / "locales" / "en.json"));
  EXPECT_TRUE(stdfs::is_symlink(scratch_.path() / "share" / "icons" / "hicolor" / "scalable" / "apps" / "zorvik.svg"));
  const std::string entry = fs::read_file(launcher());
  EXPECT_NE(entry.find("TryExec=" + program.string() + "\n"), std::string::npos);
  const Json marker = json::parse(fs::read_file(prefix / ".zorvik-install.json"));
  EXPECT_EQ(marker["product"], "Zorvik");
  home_.write("data/zorvik.db", "conversations");
  fs::atomic_write(scratch_.path() / "elsewhere" / "keep.txt", "keep");
  stdfs::create_directory_symlink(scratch_.path() / "elsewhere", prefix / "link");

  // The installed copy says it is one.
  const auto status = run({program.string(), "setup"});
  ASSERT_EQ(status.exit_code, 0) << status.standard_error;
  EXPECT_TRUE(json::parse(status.standard_output)["frozen"].get<bool>());

  // Without a terminal nobody can answer: declined, nothing removed.
  auto result = run({program.string(), "--uninstall"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(stdfs::exists(program));

  result = run({program.string(), "--uninstall", "--dry-run"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.standard_output.find("would remove " + prefix.string() + "\n"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(program));

  result = run({program.string(), "--uninstall", "--silent"});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_FALSE(stdfs::exists(prefix));
  EXPECT_FALSE(stdfs::exists(launcher()));
  EXPECT_EQ(fs::read_file(scratch_.path() / "elsewhere" / "keep.txt"), "keep");
  EXPECT_EQ(fs::read_file(home_.path() / "data" / "zorvik.db"), "conversations");
  EXPECT_EQ(fs::read_file(logs_.path() / "Zorvik-uninstall.log"), "UNINSTALL_OK " + prefix.string() + "\n");
}

TEST_F(ProgramTest, TheInstallScriptRefusesFoldersAnUninstallWouldLoseDataWith) {
  const stdfs::path prefix = scratch_.path() / "apps";
  stdfs::create_directories(prefix / "home");
  options_.environment["ZORVIK_HOME"] = (prefix / "home").string();
  const std::string build_dir = stdfs::path(ZORVIK_BINARY).parent_path().string();
  const std::string script = std::string(ZORVIK_SOURCE_ROOT) + "/scripts/install";
  auto result = run({script, "--prefix", prefix.string(), "--build-dir", build_dir});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("holds the application home"), std::string::npos) << result.standard_error;

  // Inside the application home, also when named through a link: refused
  // before any folder is made.
  stdfs::create_directory_symlink(prefix / "home", scratch_.path() / "home-link");
  for (const stdfs::path& inside : {prefix / "home" / "data" / "zorvik", scratch_.path() / "home-link" / "zorvik"}) {
    SCOPED_TRACE(inside.string());
    result = run({script, "--prefix", inside.string(), "--build-dir", build_dir});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_error.find("lies inside the application home"), std::string::npos)
        << result.standard_error;
  }
  EXPECT_FALSE(stdfs::exists(prefix / "home" / "data"));
  EXPECT_FALSE(stdfs::exists(prefix / "home" / "zorvik"));

  fs::atomic_write(scratch_.path() / "documents" / "notes.txt", "mine");
  result = run({script, "--prefix", (scratch_.path() / "documents").string(), "--build-dir", build_dir});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("not empty"), std::string::npos) << result.standard_error;
  EXPECT_FALSE(stdfs::exists(scratch_.path() / "documents" / ".zorvik-install.json"));
  EXPECT_FALSE(stdfs::exists(launcher()));
}

TEST_F(ProgramTest, TheBuildInACheckoutIsNoInstallation) {
  const auto result = run({ZORVIK_BINARY, "--uninstall", "--silent"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "تعذر التحقق من هوية تثبيت زورفيك.\n");
  EXPECT_TRUE(stdfs::exists(ZORVIK_BINARY));
}

TEST_F(ProgramTest, SetupPrintsTheStatusAndInstallStopsEarlyHere) {
  auto result = run({ZORVIK_BINARY, "setup"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const Json status = json::parse(result.standard_output);
  EXPECT_EQ(status["components"].size(), 6u);
  EXPECT_FALSE(status["frozen"].get<bool>());

  result = run({ZORVIK_BINARY, "setup", "install"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(json::parse(result.standard_output)["error_key"], "setup.backend.linux_manual");
  const Json report = json::parse(result.standard_error.substr(0, result.standard_error.find('\n')));
  EXPECT_EQ(report["stage"], "scan");
  EXPECT_FALSE(stdfs::exists(home_.path() / "data" / "setup-state.json"));
}

}  // namespace
}  // namespace zorvik
