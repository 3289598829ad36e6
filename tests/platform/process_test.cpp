#include "zorvik/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/piped_child.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

process::ProcessResult shell(const std::string& script, process::ProcessOptions options = {}) {
  return process::run({"sh", "-c", script}, options);
}

process::ProcessOptions with_timeout(std::chrono::milliseconds timeout) {
  process::ProcessOptions options;
  options.timeout = timeout;
  return options;
}

process::ProcessOptions with_input(std::string input) {
  process::ProcessOptions options;
  options.input = std::move(input);
  return options;
}

process::ProcessOptions in_directory(std::filesystem::path directory) {
  process::ProcessOptions options;
  options.working_directory = std::move(directory);
  return options;
}

// True once no process with this id exists any more; waits a little, since
// the orphaned process is reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (stat >> pid_text >> name >> state && state == "Z") return true;  // killed, awaiting its reaper
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether `pid` is gone, exiting, or has a SIGKILL pending: the kill has
// been sent, whether or not the process has run since.
bool killed_now(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:") && (line.find('Z') != std::string::npos || line.find('X') != std::string::npos)) {
      return true;
    }
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      const unsigned long long pending = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (pending & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// Waits (bounded) until the file exists and is not empty.
void wait_for_content(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > 0) return;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  const auto result = shell("printf 'out'; printf 'err' >&2; exit 3");
  EXPECT_EQ(result.standard_output, "out");
  EXPECT_EQ(result.standard_error, "err");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.succeeded());
  EXPECT_TRUE(shell("true").succeeded());
}

TEST(ProcessTest, MergedOutputKeepsTheOrderOfWriting) {
  const auto result = shell("echo one; echo two >&2; echo three", [] {
    process::ProcessOptions options;
    options.output = process::Output::Merged;
    return options;
  }());
  EXPECT_EQ(result.standard_output, "one\ntwo\nthree\n");
  EXPECT_EQ(result.standard_error, "");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::string tricky = "a b; echo injected $(id) 'q' \"d\" *";
  const auto result = process::run({"printf", "%s|", tricky, ""});
  EXPECT_EQ(result.standard_output, tricky + "||");
}

TEST(ProcessTest, StandardInput) {
  // Larger than any pipe buffer: the writer must not block while the child
  // is blocked writing its own output.
  std::string large(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 1000) large[i] = '\n';
  const auto echoed = process::run({"cat"}, with_input(large));
  EXPECT_EQ(echoed.standard_output.size(), large.size());
  EXPECT_EQ(echoed.standard_output, large);

  // A child that stops reading early must not take this process down with
  // SIGPIPE.
  const auto early = process::run({"head", "-c", "5"}, with_input(large));
  EXPECT_EQ(early.standard_output, large.substr(0, 5));
  EXPECT_EQ(early.exit_code, 0);

  // Without input the child reads the null device and ends at once.
  EXPECT_EQ(process::run({"cat"}).standard_output, "");
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir directory;
  ::setenv("ZORVIK_PROCESS_TEST_DROP", "present", 1);
  auto options = in_directory(directory.path());
  options.environment = {{"ZORVIK_PROCESS_TEST_SET", "value"}, {"ZORVIK_PROCESS_TEST_DROP", std::nullopt}};
  const auto result = shell("pwd; echo \"$ZORVIK_PROCESS_TEST_SET-${ZORVIK_PROCESS_TEST_DROP:-gone}\"", options);
  ::unsetenv("ZORVIK_PROCESS_TEST_DROP");
  const std::string real_directory = std::filesystem::canonical(directory.path()).string();
  EXPECT_EQ(result.standard_output, real_directory + "\nvalue-gone\n");
}

TEST(ProcessTest, StartFailures) {
  testing::TempDir directory;
  const auto not_executable = directory.path() / "script.sh";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unknown program", {"zorvik-no-such-program-x"}, {}, ErrorKind::NotFound},
      {"missing path", {(directory.path() / "missing").string()}, {}, ErrorKind::NotFound},
      {"not executable", {not_executable.string()}, {}, ErrorKind::PermissionDenied},
      {"missing working directory", {"true"}, directory.path() / "nowhere", ErrorKind::NotFound},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    try {
      process::run(row.arguments, in_directory(row.working_directory));
      ADD_FAILURE() << "started";
    } catch (const process::ProcessStartError& error) {
      EXPECT_EQ(error.kind(), row.kind);
      EXPECT_NE(std::string(error.what()).find("[Errno"), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(process::run({}), ValidationError);
}

TEST(ProcessTest, ExitBySignalIsNegative) { EXPECT_EQ(shell("kill -TERM $$").exit_code, -SIGTERM); }

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  // The child starts a grandchild and waits for it; the time-out must end
  // both, and the output written before it is kept.
  const auto result = shell("sleep 30 & echo $!; wait", with_timeout(1s));
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.succeeded());
  ASSERT_FALSE(result.standard_output.empty());
  const pid_t grandchild = std::stoi(result.standard_output);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessTest, OutputHeldOpenByABackgroundProcessEndsAtTheTimeout) {
  // The child exits at once, but its background process still holds the
  // output pipe: the run ends only when that one is killed.
  const auto result = shell("echo started; sleep 30 & echo $!", with_timeout(1s));
  EXPECT_TRUE(result.timed_out);
  const std::string pid_line = result.standard_output.substr(result.standard_output.find('\n') + 1);
  ASSERT_FALSE(pid_line.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_line)));
}

TEST(ProcessTest, StopTokenCancelsAndKillsTheGroup) {
  testing::TempDir directory;
  const auto pid_file = directory.path() / "pid";
  std::stop_source source;
  // The group is killed before the request returns to the thread that made
  // it (a program may end right after asking).
  bool killed_when_asked = false;
  std::jthread canceller([&source, &killed_when_asked, pid_file] {
    wait_for_content(pid_file);
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    source.request_stop();
    killed_when_asked = grandchild > 0 && killed_now(grandchild);
  });
  EXPECT_THROW(
      process::run({"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}, {}, source.get_token()),
      CancelledError);
  canceller.join();
  EXPECT_TRUE(killed_when_asked);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(process_gone(grandchild));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(process::run({"true"}, {}, stopped.get_token()), CancelledError);
}

TEST(ProcessTest, FindProgram) {
  const auto sh = process::find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(process::find_program("zorvik-no-such-program-x").has_value());
  EXPECT_EQ(process::find_program(sh->string()), sh);
  EXPECT_FALSE(process::find_program("").has_value());
}

TEST(ProcessTest, CaptureLimitKeepsAPrefixAndCountsTheRest) {
  process::ProcessOptions options;
  options.capture_limit = 1000;
  // 3 MB on each stream: more than a pipe holds, so a child that was not
  // read to the end would block and never exit.
  const auto result = shell("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 3", options);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.standard_output.size(), 1000u);
  EXPECT_EQ(result.standard_error.size(), 1000u);
  EXPECT_EQ(result.standard_output_bytes, 3000000u);
  EXPECT_EQ(result.standard_error_bytes, 3000000u);
  EXPECT_TRUE(result.truncated());

  const auto whole = shell("printf abc");
  EXPECT_EQ(whole.standard_output, "abc");
  EXPECT_EQ(whole.standard_output_bytes, 3u);
  EXPECT_FALSE(whole.truncated());
}

TEST(ProcessTest, ChildrenNeverInheritTheSecretVariables) {
  testing::TempHome home;
  home.set_env("ZORVIK_CLOUD_API_KEY", "sk-cloud");
  home.set_env("BRAVE_SEARCH_API_KEY", "brave");
  home.set_env("ZORVIK_TEST_FROM_DOTENV", "dotenv-secret");
  home.set_env("ZORVIK_TEST_PLAIN", "plain");
  // Names that mark a secret, whoever set them.
  home.set_env("GITHUB_TOKEN", "ghp-secret");
  home.set_env("Db_Password", "hunter2");
  os::note_secret_variable("ZORVIK_TEST_FROM_DOTENV");
  const auto result = shell(
      "echo ${ZORVIK_CLOUD_API_KEY-unset} ${BRAVE_SEARCH_API_KEY-unset} ${ZORVIK_TEST_FROM_DOTENV-unset} "
      "${GITHUB_TOKEN-unset} ${Db_Password-unset} ${ZORVIK_TEST_PLAIN-unset}");
  EXPECT_EQ(result.standard_output, "unset unset unset unset unset plain\n");
  for (const char* name : {"OPENAI_API_KEY", "npm_token", "AWS_SECRET_ACCESS_KEY", "PGPASSWORD", "MY_CREDENTIALS"}) {
    EXPECT_TRUE(os::is_secret_variable(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "ZORVIK_HOME", "ZORVIK_CLOUD_BASE_URL"}) {
    EXPECT_FALSE(os::is_secret_variable(name)) << name;
  }

  process::ProcessOptions options;
  options.environment["ZORVIK_CLOUD_API_KEY"] = "given";  // an explicit value still reaches the child
  EXPECT_EQ(shell("echo $ZORVIK_CLOUD_API_KEY", options).standard_output, "given\n");

  // Nor do the long-running children (a local model server, an installer).
  const auto child = process::ChildProcess::start(
      {"/bin/sh", "-c", "echo ${ZORVIK_CLOUD_API_KEY-unset} ${ZORVIK_TEST_FROM_DOTENV-unset} ${ZORVIK_TEST_PLAIN-unset}"});
  std::string output;
  for (std::string chunk = child->read_output(); !chunk.empty(); chunk = child->read_output()) output += chunk;
  EXPECT_EQ(output, "unset unset plain\n");

  // Nor a protocol peer on pipes (an MCP server), unless a value is given.
  const auto peer = process::PipedChild::start(
      {"/bin/sh", "-c", "echo ${GITHUB_TOKEN-unset} ${ZORVIK_TEST_FROM_DOTENV-unset} ${ZORVIK_TEST_PLAIN-unset} $GIVEN"},
      {{"GIVEN", "given"}});
  std::string peer_output;
  while (std::optional<std::string> chunk = peer->read_output(5000ms)) {
    if (chunk->empty()) break;
    peer_output += *chunk;
  }
  EXPECT_EQ(peer_output, "unset unset plain given\n");
}

TEST(ProcessTest, AnArgumentHoldingANulIsRefusedBeforeAnythingRuns) {
  testing::TempDir directory;
  const auto marker = std::filesystem::path(directory.path()) / "ran";
  // Cut at the NUL the line would be a different command than the one given.
  const std::string line = "touch '" + marker.string() + "'" + std::string(1, '\0') + " && false";
  try {
    process::run({"sh", "-c", line});
    FAIL() << "a NUL byte must be refused";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "embedded null byte");
  }
  process::ProcessOptions options;
  options.environment = {{"ZORVIK_TEST_VALUE", std::string("a\0b", 3)}};
  EXPECT_THROW(process::run({"true"}, options), ValidationError);
  EXPECT_THROW(process::run({"true"}, in_directory(std::string("/tmp\0x", 6))), ValidationError);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, ExitGraceEndsALeftoverHoldingTheOutput) {
  // The child exits with 3 at once; its background process keeps the pipe
  // open. With a grace the run returns the child's exit code soon after and
  // the leftover is gone.
  process::ProcessOptions options = with_timeout(30s);
  options.exit_grace = 200ms;
  const auto result = shell("echo started; sleep 30 & echo $!; exit 3", options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_LT(result.duration_seconds, 20.0);
  const std::string pid_line = result.standard_output.substr(result.standard_output.find('\n') + 1);
  ASSERT_FALSE(pid_line.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_line)));
  // Output that the child finishes writing itself is all there.
  options.exit_grace = 1s;
  EXPECT_EQ(shell("seq 1 100000 | tail -n 1", options).standard_output, "100000\n");
}

}  // namespace
}  // namespace zorvik
