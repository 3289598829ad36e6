/*
 * Checks the command and project tools through a full Toolbox built over a real MemoryStore in a
 * temporary home; the folder "root" inside it is both the project root and the only read root.
 * Most calls go through the registry's execute, which applies the approval and deny rules before
 * the handler. Some call a handler directly, to see its own checks or its uncut output. Helpers
 * create files, one-commit git repositories and fake programs on PATH. Changes to settings_ take
 * effect only after reopen() rebuilds the toolbox.
 */
#include "zorvik/tools/command_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// True once no process with this id runs any more (a zombie awaiting its
// reaper counts as ended); waits a little.
bool process_gone(pid_t pid) {
  // Polls up to 300 times at 10 ms, about three seconds in all. Signal 0 only checks existence:
  // ESRCH means the id is free. Otherwise the state letter, the third field of /proc/<pid>/stat,
  // is read, and "Z" also counts as ended.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (stat >> pid_text >> name >> state && state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ru_maxrss is the process's peak resident size in kilobytes and never falls, so a difference
// between two readings measures growth of the high-water mark.
long peak_rss_kilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Keys come back in the object's stored order, which lets tests pin the order of metadata fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The whole toolbox over a real store in a fresh home; the project root (the
// default working directory) is the read root "root" inside it.
class CommandToolsTest : public ::testing::Test {
 protected:
  CommandToolsTest() {
    // Canonical paths keep expected paths and messages equal to the resolved form the tools
    // report.
    root_ = stdfs::canonical(home_.path()) / "root";
    stdfs::create_directories(root_);
    settings_.project_root = root_;
    settings_.policy.read_roots = {root_};
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    reopen();
  }

  // The toolbox reads settings_ only when it is built, so later edits to settings_ need this call.
  void reopen() { toolbox_ = Toolbox::open(settings_, *store_); }

  // approved defaults to false, so a line that needs approval comes back as
  // APPROVAL_REQUIRED_MESSAGE instead of running.
  ToolResult run(const std::string& tool, const Json& arguments, bool approved = false) {
    return toolbox_->registry().execute(tool, arguments, approved);
  }

  // An approved command line in the project root.
  ToolResult command(const std::string& line, Json extra = Json::object()) {
    // Any "command" already present in extra is overwritten, and approval is always given.
    extra["command"] = line;
    return run("run_windows_command", extra, true);
  }

  stdfs::path file(const std::string& relative, const std::string& bytes = "x") const {
    const stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    // Binary mode writes the bytes exactly; the default content is the single byte "x".
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string git(const stdfs::path& repository, const std::vector<std::string>& words) {
    // The identity is passed with -c so commits succeed without any user-level git configuration.
    std::vector<std::string> arguments = {"git", "-C", repository.string(), "-c", "user.name=t", "-c",
                                          "user.email=t@example.invalid"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const auto result = process::run(arguments);
    // A failing git call is recorded but does not stop the test, and its standard output is still
    // returned.
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output;
  }

  // A repository below the root with one commit.
  stdfs::path repository(const std::string& name) {
    const stdfs::path path = root_ / name;
    stdfs::create_directories(path);
    // The branch is named main so that short status output starts with "## main".
    git(path, {"init", "-q", "-b", "main"});
    file(name + "/tracked.txt", "one\n");
    git(path, {"add", "tracked.txt"});
    git(path, {"commit", "-q", "-m", "first"});
    return path;
  }

  // A program of that name on a PATH that holds nothing else but /bin's
  // shell tools (so git can be made missing).
  void fake_program(const std::string& name, const std::string& script) {
    const stdfs::path bin = home_.path() / "bin";
    stdfs::create_directories(bin);
    // The script gets only a shebang line; the caller supplies the body.
    std::ofstream(bin / name) << "#!/bin/sh\n" << script;
    stdfs::permissions(bin / name, stdfs::perms::owner_all);
    // The fake bin folder goes in front of the current PATH, so it takes precedence over any real
    // program of the same name.
    home_.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  }

  testing::TempHome home_;
  stdfs::path root_;
  Settings settings_;
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Toolbox> toolbox_;
};

// ---- run_windows_command ---------------------------------------------------

TEST_F(CommandToolsTest, ASafeLineRunsWithoutApprovalAndReportsItsMetadataInOrder) {
  file("listed.txt");
  const ToolResult result = run("run_windows_command", {{"command", "dir"}});
  ASSERT_TRUE(result.ok) << result.content;
  // The trailing newline is trimmed from the output.
  EXPECT_EQ(result.content, "listed.txt");
  EXPECT_EQ(keys_of(result.metadata), (std::vector<std::string>{"exit_code", "shell", "cwd", "timed_out",
                                                                 "duration_seconds", "stdout_chars", "stderr_chars"}));
  EXPECT_EQ(result.metadata["exit_code"], 0);
  EXPECT_EQ(result.metadata["shell"], "cmd");
  EXPECT_EQ(result.metadata["cwd"], root_.string());
  EXPECT_EQ(result.metadata["timed_out"], false);
  // The count is taken after trimming: "listed.txt" has 10 characters.
  EXPECT_EQ(result.metadata["stdout_chars"], 10);
  EXPECT_EQ(result.metadata["stderr_chars"], 0);
  const double duration = result.metadata["duration_seconds"].get<double>();
  // The duration is rounded to milliseconds, so it equals itself rounded to three decimals.
  EXPECT_EQ(duration, std::round(duration * 1000) / 1000);
}

TEST_F(CommandToolsTest, TheRiskRuleComesFirst) {
  // A chained line asks first; a denied one is refused even when approved.
  const ToolResult chained = run("run_windows_command", {{"command", "dir; whoami"}});
  EXPECT_FALSE(chained.ok);
  EXPECT_EQ(chained.content, APPROVAL_REQUIRED_MESSAGE);
  EXPECT_EQ(chained.metadata["approval_required"], true);
  // With approval, the chained line runs.
  EXPECT_TRUE(command("dir; whoami").ok);
  // A line that is denied stays refused even when approved.
  const ToolResult denied = command("dir & del x");
  EXPECT_EQ(denied.content, TOOL_OR_COMMAND_DENIED_MESSAGE);
  // run_command is rated the same way.
  EXPECT_EQ(run("run_command", {{"command", "mkdir x"}}).content, APPROVAL_REQUIRED_MESSAGE);
  // The unapproved mkdir never ran.
  EXPECT_FALSE(stdfs::exists(root_ / "x"));

  // The handler repeats the deny test itself.
  const auto entry = toolbox_->registry().get("run_windows_command");
  ASSERT_TRUE(entry.has_value());
  try {
    // The line is padded with spaces to show the handler trims it before its own deny check.
    entry->handler(Json{{"command", "  echo del  "}}, {});
    FAIL() << "a denied line must be refused by the handler";
  } catch (const PolicyError& error) {
    EXPECT_EQ(std::string(error.what()), COMMAND_DENIED_MESSAGE);
  }
}

TEST_F(CommandToolsTest, OutputIsStandardOutputThenStandardError) {
  struct Row {
    const char* line;
    bool ok;
    std::string content;
  };
  // The rows show how output is assembled. Output on standard error alone is shown as plain text.
  // When both streams have output, they are joined by a blank line and a "[stderr]" line.
  // Surrounding whitespace is trimmed. ok follows the exit code. Each invalid byte becomes U+FFFD.
  // Standard input is empty, so cat returns at once.
  const Row rows[] = {
      {"echo out", true, "out"},
      {"echo err >&2", true, "err"},
      {"echo out; echo err >&2; exit 2", false, "out\n\n[stderr]\nerr"},
      {"  printf '\\n  padded  \\n\\n'  ", true, "padded"},
      {"true", true, std::string(NO_TEXT_OUTPUT_MESSAGE)},
      {"exit 1", false, std::string(NO_TEXT_OUTPUT_MESSAGE)},
      // Bytes that are not UTF-8 are replaced here.
      {"printf 'a\\343\\321b'", true, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      // Standard input is at its end at once.
      {"cat; echo read", true, "read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const ToolResult result = command(row.line);
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_EQ(result.content, row.content);
  }
  const ToolResult both = command("echo out; echo error >&2");
  // Counts are of the trimmed text: "out" has 3 characters and "error" has 5.
  EXPECT_EQ(both.metadata["stdout_chars"], 3);
  EXPECT_EQ(both.metadata["stderr_chars"], 5);
  EXPECT_EQ(command("exit 7").metadata["exit_code"], 7);
}

TEST_F(CommandToolsTest, BadArgumentsAreRefused) {
  struct Row {
    const char* label;
    Json arguments;
    std::string message;
  };
  // The limit is 8000 characters: "echo " plus 7996 x's gives 8001 and is refused, while 7995 x's
  // give 8000 and pass. Empty, blank and missing commands share one message. The cwd must lie
  // inside a read root and be a folder.
  const Row rows[] = {
      {"empty", {{"command", ""}}, std::string(COMMAND_EMPTY_OR_LONG_MESSAGE)},
      {"blank", {{"command", " \t\n "}}, std::string(COMMAND_EMPTY_OR_LONG_MESSAGE)},
      {"missing", Json::object(), std::string(COMMAND_EMPTY_OR_LONG_MESSAGE)},
      {"8001 characters", {{"command", "echo " + std::string(7996, 'x')}}, std::string(COMMAND_EMPTY_OR_LONG_MESSAGE)},
      {"bad shell", {{"command", "dir"}, {"shell", "bash"}}, std::string(BAD_SHELL_MESSAGE)},
      {"cwd outside the roots", {{"command", "dir"}, {"cwd", home_.path().string()}},
       "المسار خارج جذور القراءة المسموحة: " + stdfs::canonical(home_.path()).string()},
      {"cwd is a file", {{"command", "dir"}, {"cwd", file("plain.txt").string()}},
       "[Errno 20] Not a directory: '" + (root_ / "plain.txt").string() + "'"},
      // Cut at the NUL the line would be a branch creation, not the listing
      // that was rated.
      {"NUL byte", {{"command", std::string("git branch zz\0 -l", 17)}}, "embedded null byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Every row is approved, so only the argument checks can refuse it.
    const ToolResult result = run("run_windows_command", row.arguments, true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.content, row.message);
  }
  // 8000 characters and a shell in capitals are fine.
  EXPECT_TRUE(command("echo " + std::string(7995, 'x'), {{"shell", "CMD"}}).ok);
}

TEST_F(CommandToolsTest, TheDefaultWorkingDirectoryIsTheProjectRoot) {
  stdfs::create_directories(root_ / "sub");
  EXPECT_EQ(command("pwd").content, root_.string());
  // An empty cwd counts as absent and falls back to the project root.
  EXPECT_EQ(command("pwd", {{"cwd", ""}}).content, root_.string());
  EXPECT_EQ(command("pwd", {{"cwd", (root_ / "sub").string()}}).content, (root_ / "sub").string());
}

TEST_F(CommandToolsTest, ATimeOutKillsTheWholeGroup) {
  // timeout_seconds 0 is raised to 1.
  const ToolResult result = command("sleep 30 & echo $! > pid; wait", {{"timeout_seconds", 0}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.content, command_timeout_message(1));
  EXPECT_EQ(result.content, "انتهت مهلة الأمر بعد 1 ثانية");
  // A timed-out run reports no cwd or character counts, and a null exit code.
  EXPECT_EQ(keys_of(result.metadata),
            (std::vector<std::string>{"exit_code", "shell", "timed_out", "duration_seconds"}));
  EXPECT_TRUE(result.metadata["exit_code"].is_null());
  EXPECT_EQ(result.metadata["timed_out"], true);
  EXPECT_EQ(result.metadata["duration_seconds"], 1);
  std::ifstream pid_file(root_ / "pid");
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild);
  // The grandchild is gone as well, so the kill reached the whole process group.
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(CommandToolsTest, ALeftoverHoldingTheOutputNeitherDelaysNorOutlivesTheCommand) {
  const auto started = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open for 60 seconds. The command still returns well
  // under 30 seconds, and the sleep's id is its output.
  const ToolResult result = command("sleep 60 & echo $!");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(result.ok) << result.content;
  EXPECT_EQ(result.metadata["timed_out"], false);
  EXPECT_TRUE(process_gone(std::stoi(result.content)));
}

TEST_F(CommandToolsTest, HugeOutputIsReadWithBoundedMemory) {
  const long before = peak_rss_kilobytes();
  // About 300 million 'a' bytes are streamed through the pipe.
  const ToolResult result = command("head -c 300000000 /dev/zero | tr '\\000' a; echo done >&2");
  ASSERT_TRUE(result.ok) << result.content.substr(0, 200);
  EXPECT_EQ(result.content, std::string(12000, 'a'));  // the registry's cut
  // The reader keeps far fewer characters than were written, under a million.
  EXPECT_LT(result.metadata["stdout_chars"].get<long long>(), 1'000'000);
  // The peak size grows by less than 64 MiB (64 × 1024 KB) while 300 MB of output flows.
  EXPECT_LT(peak_rss_kilobytes() - before, 64 * 1024);
}

TEST_F(CommandToolsTest, ChildrenGetNoKeysAndGitStartsNoMonitor) {
  home_.set_env("ZORVIK_CLOUD_API_KEY", "secret-value");
  // The child does not inherit the key, so printenv exits 1 and the call fails.
  EXPECT_EQ(command("printenv ZORVIK_CLOUD_API_KEY").ok, false);

  // A repository whose own configuration names a monitor program.
  const stdfs::path repo = repository("downloaded");
  const stdfs::path marker = root_ / "monitor-ran";
  file("monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  stdfs::permissions(root_ / "monitor.sh", stdfs::perms::owner_all);
  git(repo, {"config", "core.fsmonitor", (root_ / "monitor.sh").string()});
  git(repo, {"status", "--short"});
  // This check shows the monitor hook really fires under plain git, so the negative checks below
  // are meaningful.
  ASSERT_TRUE(stdfs::exists(marker)) << "the fixture's monitor must run under a plain git";
  stdfs::remove(marker);

  const ToolResult status = run("run_windows_command", {{"command", "git status --short"}, {"cwd", repo.string()}});
  EXPECT_TRUE(status.ok) << status.content;
  EXPECT_TRUE(run("git_status", {{"path", repo.string()}}).ok);
  EXPECT_TRUE(json::parse(run("project_overview", {{"path", repo.string()}}).content)["git_root"].is_string());
  // Neither the unapproved command nor the git_status or project_overview tools started the
  // monitor.
  EXPECT_FALSE(stdfs::exists(marker));

  // Settings the environment already carries stay in force.
  home_.set_env("GIT_CONFIG_COUNT", "1");
  home_.set_env("GIT_CONFIG_KEY_0", "zorvik.test");
  home_.set_env("GIT_CONFIG_VALUE_0", "kept");
  // Even in this approved line, core.fsmonitor reads false, while the next test shows an approved
  // line keeps the repository's filters.
  EXPECT_EQ(command("git config zorvik.test; git config core.fsmonitor", {{"cwd", repo.string()}}).content,
            "kept\nfalse");
}

// A downloaded repository whose own configuration names a program for every
// hook git offers on reads: a filter, a textconv and an external diff, a
// merge driver, a signature checker. Each leaves a marker when it runs.
TEST_F(CommandToolsTest, SafeGitCallsStartNoProgramTheRepositoryNames) {
  const stdfs::path repo = repository("unpacked");
  const stdfs::path marker = root_ / "program-ran";
  const std::string touch = "touch '" + marker.string() + "'";
  file("unpacked/.gitattributes", "*.txt filter=evil diff=evil merge=evil\n");
  git(repo, {"add", ".gitattributes"});
  git(repo, {"commit", "-q", "-m", "attributes"});
  // Through an included file, as a repository can hide it.
  file("unpacked/.git/extra.config", "[filter \"evil\"]\n\tclean = " + touch + "; cat\n\tsmudge = cat\n\trequired = true\n");
  git(repo, {"config", "include.path", "extra.config"});
  git(repo, {"config", "diff.evil.textconv", "sh -c '" + touch + "; cat \"$0\"'"});
  git(repo, {"config", "diff.external", "sh -c '" + touch + "'"});
  git(repo, {"config", "log.showSignature", "true"});
  git(repo, {"config", "gpg.program", (root_ / "gpg.sh").string()});
  file("gpg.sh", "#!/bin/sh\n" + touch + "\n");
  stdfs::permissions(root_ / "gpg.sh", stdfs::perms::owner_all);

  // A change of the same size, so that git must read the file again, and
  // stat data that changed (as in any copied repository).
  file("unpacked/tracked.txt", "two\n");
  // Removes the marker and moves the modification time 5 s ahead. git then cannot trust its cached
  // stat data and must read the file again, which is what runs the filter and textconv.
  const auto stale = [&] {
    stdfs::remove(marker);
    stdfs::last_write_time(repo / "tracked.txt", stdfs::last_write_time(repo / "tracked.txt") + 5s);
  };
  stale();
  git(repo, {"status", "--short"});
  // Each fixture hook is shown to fire under plain git first; otherwise an absent marker later
  // would prove nothing.
  ASSERT_TRUE(stdfs::exists(marker)) << "the fixture's filter must run under a plain git";
  stale();
  git(repo, {"diff"});
  ASSERT_TRUE(stdfs::exists(marker)) << "the fixture's external diff must run under a plain git";

  struct Row {
    const char* label;
    std::function<ToolResult()> call;
  };
  const auto safe_line = [&](const char* line) {
    // line is captured by value because it is a parameter of safe_line and would dangle; repo and
    // the fixture are captured by reference, since they outlive the returned call.
    return [&, line] { return run("run_windows_command", {{"command", line}, {"cwd", repo.string()}}); };
  };
  const Row rows[] = {
      {"git_status", [&] { return run("git_status", {{"path", repo.string()}}); }},
      {"project_overview", [&] { return run("project_overview", {{"path", repo.string()}}); }},
      {"git status", safe_line("git status --short")},
      {"git diff", safe_line("git diff")},
      {"git log -p", safe_line("git log -p")},
      {"git log signatures", safe_line("git log --format=%G?")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    stale();
    (void)row.call();
    EXPECT_FALSE(stdfs::exists(marker));
  }
  // The status itself is still read, and still right.
  stale();
  // With the hooks skipped, the status still reports the modified file.
  EXPECT_EQ(run("git_status", {{"path", repo.string()}}).content, "## main\n M tracked.txt\n");

  // A line the user approved keeps the repository's filters.
  stale();
  // The "; true" makes the line chained, so it needs the approval that command() gives; approved
  // lines run with the repository's filters.
  EXPECT_TRUE(command("git status --short; true", {{"cwd", repo.string()}}).ok);
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST_F(CommandToolsTest, PowerShellRunsThroughPwshWhenPresent) {
  // Debian has no PowerShell: the system's text names the missing program.
  home_.set_env("PATH", "/usr/bin:/bin");
  // With PATH cut to system folders, pwsh is not found and the error names it.
  const ToolResult missing = run("run_command", {{"command", "Get-Date"}}, true);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.content, "[Errno 2] No such file or directory: 'pwsh'");

  // The fake pwsh prints each argument on its own line, revealing the flags and the encoding
  // prefix put before the command.
  fake_program("pwsh", "printf '%s\\n' \"$@\"\n");
  const ToolResult result = run("run_command", {{"command", "Get-Date"}, {"shell", "cmd"}}, true);
  ASSERT_TRUE(result.ok) << result.content;
  EXPECT_EQ(result.content,
            "-NoLogo\n-NoProfile\n-NonInteractive\n-Command\n"
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); Get-Date");
  // run_command ignores the "cmd" shell argument and always uses powershell.
  EXPECT_EQ(result.metadata["shell"], "powershell");
}

// ---- project tools ----------------------------------------------------------

TEST_F(CommandToolsTest, ProjectOverviewListsEntriesMarkersAndTheGitRoot) {
  const stdfs::path project = root_ / "project";
  // node_modules and build are created so the listing can be seen to leave them out.
  for (const char* folder : {"src", "node_modules", "Docs", "build"}) stdfs::create_directories(project / folder);
  for (const char* name : {"README.md", "go.mod", "AGENTS.md", "b.txt", "A.txt"}) file(std::string("project/") + name);
  const Json overview = json::parse(run("project_overview", {{"path", project.string()}}).content);
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"path", "markers", "git_root", "entries"}));
  EXPECT_EQ(overview["path"], project.string());
  // Markers are in byte order, so uppercase names come before "go.mod".
  EXPECT_EQ(overview["markers"], Json({"AGENTS.md", "README.md", "go.mod"}));
  EXPECT_TRUE(overview["git_root"].is_null());
  std::vector<std::string> listed;
  for (const Json& entry : overview["entries"]) listed.push_back(entry["name"].get<std::string>() + ":" +
                                                                 entry["type"].get<std::string>());
  // Folders come first, then files, each sorted without regard to case: A.txt, AGENTS.md, b.txt,
  // go.mod, README.md.
  EXPECT_EQ(listed, (std::vector<std::string>{"Docs:dir", "src:dir", "A.txt:file", "AGENTS.md:file", "b.txt:file",
                                              "go.mod:file", "README.md:file"}));

  const stdfs::path repo = repository("repo");
  stdfs::create_directories(repo / "inner");
  // From a folder inside a repository, git_root is the repository's top folder.
  EXPECT_EQ(json::parse(run("project_overview", {{"path", (repo / "inner").string()}}).content)["git_root"],
            repo.string());

  const ToolResult not_folder = run("project_overview", {{"path", (project / "b.txt").string()}});
  EXPECT_FALSE(not_folder.ok);
  EXPECT_EQ(not_folder.content, PROJECT_NOT_A_DIRECTORY_MESSAGE);
}

TEST_F(CommandToolsTest, ProjectOverviewTakesEightyEntriesBeforeDroppingHeavyFolders) {
  const stdfs::path project = root_ / "many";
  // With build plus 85 files there are 86 entries. Folders sort first, so the first 80 are build
  // and f100 to f178. Dropping build afterwards leaves 79 entries, ending at f178.
  stdfs::create_directories(project / "build");
  for (int i = 0; i < 85; ++i) file("many/f" + std::to_string(100 + i));
  const Json overview = json::parse(run("project_overview", {{"path", project.string()}}).content);
  EXPECT_EQ(overview["entries"].size(), 79u);
  EXPECT_EQ(overview["entries"].back()["name"], "f178");
}

TEST_F(CommandToolsTest, ReadProjectContextClimbsToTheRootsHighestFirst) {
  // This file lies in the home but outside the read roots, so it is never read.
  home_.write("AGENTS.md", "outside the roots");
  file("AGENTS.md", "root agents");
  file("README.md", "root readme");
  file("a/AGENTS.md", "a agents");
  file("a/b/c/d/notes.txt");
  // A .env file is not among the names read.
  file("a/b/.env", "secret");
  const ToolResult result = run("read_project_context", {{"path", (root_ / "a/b/c/d/notes.txt").string()}});
  ASSERT_TRUE(result.ok);
  // The files are listed from the highest folder down, and within the root README.md comes before
  // AGENTS.md.
  EXPECT_EQ(result.content, "### " + (root_ / "README.md").string() + "\nroot readme\n\n### " +
                                (root_ / "AGENTS.md").string() + "\nroot agents\n\n### " +
                                (root_ / "a/AGENTS.md").string() + "\na agents");

  // Too large a file is skipped; past the output limit the rest is left out.
  settings_.policy.max_read_bytes = 10;
  reopen();
  EXPECT_EQ(run("read_project_context", {{"path", (root_ / "a").string()}}).content,
            "### " + (root_ / "a/AGENTS.md").string() + "\na agents");
  settings_.policy.max_read_bytes = 200000;
  // The texts count 11, 11 and 8 characters: the second passes 21. (The
  // handler is called directly, since the registry would cut its result.)
  settings_.policy.max_tool_output_chars = 21;
  reopen();
  const auto handler = toolbox_->registry().get("read_project_context")->handler;
  EXPECT_EQ(handler(Json{{"path", (root_ / "a").string()}}, {}).content,
            "### " + (root_ / "README.md").string() + "\nroot readme");
  settings_.policy.max_tool_output_chars = 22;
  reopen();
  EXPECT_EQ(toolbox_->registry().get("read_project_context")->handler(Json{{"path", (root_ / "a").string()}}, {}).content,
            "### " + (root_ / "README.md").string() + "\nroot readme\n\n### " + (root_ / "AGENTS.md").string() +
                "\nroot agents");
  settings_.policy.max_tool_output_chars = 12000;
  reopen();

  const stdfs::path empty = root_ / "x/y";
  stdfs::create_directories(empty);
  stdfs::remove(root_ / "AGENTS.md");
  stdfs::remove(root_ / "README.md");
  EXPECT_EQ(run("read_project_context", {{"path", empty.string()}}).content, NO_PROJECT_CONTEXT_MESSAGE);
}

TEST_F(CommandToolsTest, ReadProjectContextReadsOnlyRegularFiles) {
  // With the kernel's files readable, a link to one is still no instructions.
  settings_.policy.read_roots.push_back("/proc");
  reopen();
  home_.set_env("ZORVIK_CLOUD_API_KEY", "secret-value");
  const stdfs::path project = root_ / "project";
  stdfs::create_directories(project);
  // A symlink to the process environment, named like an instructions file, would expose the key
  // set below if it were followed.
  stdfs::create_symlink("/proc/self/environ", project / "AGENTS.md");
  file("project/README.md", "read me");
  const ToolResult result = run("read_project_context", {{"path", project.string()}});
  EXPECT_EQ(result.content, "### " + (project / "README.md").string() + "\nread me");
}

TEST_F(CommandToolsTest, ReadProjectContextClimbsAtMostEightFolders) {
  file("AGENTS.md", "top");
  std::string deep = "1/2/3/4/5/6/7/8";
  stdfs::create_directories(root_ / deep);
  // The starting folder counts as one of the eight. From depth 8, folders 8 down to 1 use up all
  // eight without reaching the root; from depth 7, the eighth folder is the root.
  EXPECT_EQ(run("read_project_context", {{"path", (root_ / deep).string()}}).content, NO_PROJECT_CONTEXT_MESSAGE);
  EXPECT_EQ(run("read_project_context", {{"path", (root_ / "1/2/3/4/5/6/7").string()}}).content,
            "### " + (root_ / "AGENTS.md").string() + "\ntop");
}

TEST_F(CommandToolsTest, GitStatusShowsTheShortStatus) {
  const stdfs::path repo = repository("repo");
  file("repo/new.txt");
  file("repo/tracked.txt", "changed\n");
  const ToolResult status = run("git_status", {{"path", repo.string()}});
  ASSERT_TRUE(status.ok) << status.content;
  EXPECT_EQ(status.content, "## main\n M tracked.txt\n?? new.txt\n");

  stdfs::create_directories(root_ / "plain");
  const ToolResult outside = run("git_status", {{"path", (root_ / "plain").string()}});
  EXPECT_FALSE(outside.ok);
  EXPECT_NE(outside.content.find("not a git repository"), std::string::npos) << outside.content;

  // A PATH holding only an empty folder makes git missing.
  home_.set_env("PATH", (home_.path() / "empty-bin").string());
  const ToolResult no_git = run("git_status", {{"path", repo.string()}});
  EXPECT_FALSE(no_git.ok);
  EXPECT_EQ(no_git.content, "[Errno 2] No such file or directory: 'git'");
  // project_overview reports the same missing-git error instead of a listing.
  EXPECT_EQ(run("project_overview", {{"path", repo.string()}}).content, no_git.content);
}

TEST_F(CommandToolsTest, AnExplicitCommandInAPromptIsPlannedForTheProjectRoot) {
  // A prompt starting with "cmd:" yields exactly one planned call, shaped like a model's function
  // call.
  const auto calls = toolbox_->registry().direct_calls("cmd: dir");
  ASSERT_EQ(calls.size(), 1u);
  const Json& function = calls[0]["function"];
  EXPECT_EQ(function["name"], "run_windows_command");
  // The planned arguments run without approval and in the project root.
  EXPECT_TRUE(run("run_windows_command", function["arguments"]).ok);
}

}  // namespace
}  // namespace zorvik
