// The coding workspace against real repositories: the process runner, root
// resolution and inspection, git's environment, the interpreter choice,
// patches (previewed, checked, applied, refused), the diff and renames.
#include "fakes/scoped_env.hpp"
#include "zorvik/coding/coding_workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "coding/workspace_fixture.hpp"
#include "zorvik/coding/patches.hpp"
#include "zorvik/platform/fs.hpp"

namespace zorvik::testing {
namespace {

namespace stdfs = std::filesystem;

// This is the text every unsafe-path refusal is expected to produce: the error type, a colon and a
// space, then the message.
const std::string UNSAFE = "PolicyError: " + std::string(UNSAFE_PATCH_PATH_MESSAGE);

// Sets an environment variable for one scope and restores it afterwards.
std::string change(const std::string& name, const std::string& before, const std::string& after) {
  // Builds a one-hunk git diff that replaces the single line `before` with `after` in `name`.
  // Example: change("x", "a", "b") gives headers for a/x and b/x, then "@@ -1 +1 @@", "-a" and
  // "+b".
  return "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-" + before +
         "\n+" + after + "\n";
}

// src/main.txt of the fixture ("one", "two", "three") with its first line
// replaced.
std::string main_change(const std::string& first) {
  // The hunk spans all three lines, with "two" and "three" kept as context.
  return "diff --git a/src/main.txt b/src/main.txt\n--- a/src/main.txt\n+++ b/src/main.txt\n@@ -1,3 +1,3 @@\n-one\n+" +
         first + "\n two\n three\n";
}

std::string creation(const std::string& name, const std::string& line) {
  // Adds a one-line regular file (mode 100644) from /dev/null.
  return "diff --git a/" + name + " b/" + name + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + name +
         "\n@@ -0,0 +1 @@\n+" + line + "\n";
}

// --- The process runner ---

TEST_F(WorkspaceTest, RunnerFeedsInputMergesErrorsAndReplacesBadBytes) {
  // The trailing \377 byte is not valid UTF-8, and the expected output shows it replaced by
  // U+FFFD. Standard error follows standard output in one string. Exit code 3 is returned, not
  // thrown.
  const ProcessOutput output = workspace().run(
      {"sh", "-c", "cat; printf 'err\\377' >&2; exit 3"}, root(), 30, std::string("مرحبا\n"));
  EXPECT_EQ(output.exit_code, 3);
  EXPECT_EQ(output.output, "مرحبا\nerr\uFFFD");
  // Without input, standard input is the null device: `cat` ends at once.
  EXPECT_EQ(workspace().run({"sh", "-c", "cat; echo done"}, root(), 30).output, "done\n");
}

TEST_F(WorkspaceTest, RunnerTimeOutKillsAndSaysSo) {
  // A 0.5-second limit against a 30-second sleep makes the runner throw. The message repeats the
  // limit as given, 0.5.
  EXPECT_EQ(failure_of([&] { workspace().run({"sleep", "30"}, root(), 0.5); }), "انتهت مهلة التنفيذ بعد 0.5 ثانية");
}

TEST_F(WorkspaceTest, ProgramsDoNotInheritOurKeys) {
  const ScopedEnv key("ZORVIK_CLOUD_API_KEY", "secret-value");
  // The variable is set in this process, yet the child prints "none", so the runner leaves it out
  // of child environments.
  EXPECT_EQ(workspace().run({"sh", "-c", "echo ${ZORVIK_CLOUD_API_KEY:-none}"}, root(), 30).output, "none\n");
}

// --- Roots and inspection ---

TEST_F(WorkspaceTest, RepositoryRootFromAnyPathInside) {
  // The second argument demands a git repository. Starting from a file inside, the repository's
  // top folder is returned.
  EXPECT_EQ(workspace().repository_root(repo().path() / "src/main.txt", true), repo().path());
  const stdfs::path plain = root() / "plain";
  stdfs::create_directories(plain / "sub");
  // Without git required, a plain folder is its own root; the folder is not walked up to its
  // parent.
  EXPECT_EQ(workspace().repository_root(plain / "sub", false), plain / "sub");
  EXPECT_EQ(failure_of([&] { workspace().repository_root(plain, true); }), NOT_A_GIT_REPOSITORY_MESSAGE);
  EXPECT_EQ(failure_of([&] { workspace().repository_root(root() / "missing", false); }),
            NOT_A_PROJECT_FOLDER_MESSAGE);
  // A path outside the read roots is a policy refusal that names the path.
  EXPECT_EQ(failure_of([&] { workspace().repository_root(outside(), false); }),
            "PolicyError: المسار خارج جذور القراءة المسموحة: " + outside().string());
}

TEST_F(WorkspaceTest, InspectionOfAFileInsideAndOfAPlainFolder) {
  repo().write("AGENTS.md", "Run `go test` and `cargo test`.\n");
  // Only go.mod is added as a manifest, yet two commands result. The test pins go-test first with
  // go.mod as its source, and cargo-test second.
  repo().write("go.mod", "module x\n");
  const Json inside = workspace().inspect_project(repo().path() / "src/main.txt");
  EXPECT_EQ(inside["root"], repo().path().string());
  EXPECT_EQ(inside["git"], true);
  // Markers are listed in byte order, so upper-case names come before "go.mod". README.md comes
  // from the fixture.
  EXPECT_EQ(inside["markers"], (Json{"AGENTS.md", "README.md", "go.mod"}));
  EXPECT_EQ(inside["instructions"],
            (Json{(repo().path() / "AGENTS.md").string(), (repo().path() / "README.md").string()}));
  ASSERT_EQ(inside["commands"].size(), 2u);
  EXPECT_EQ(inside["commands"][0]["id"], "go-test");
  EXPECT_EQ(inside["commands"][0]["source"], "go.mod");
  EXPECT_EQ(inside["commands"][1]["id"], "cargo-test");

  const stdfs::path plain = root() / "plain";
  fs::atomic_write(plain / "notes.txt", "x");
  const Json outside_git = workspace().inspect_project(plain / "notes.txt");
  EXPECT_EQ(outside_git["root"], plain.string());
  EXPECT_EQ(outside_git["git"], false);
  EXPECT_EQ(outside_git["commands"], Json::array());
  std::vector<std::string> keys;
  for (const auto& [key, value] : outside_git.items()) keys.push_back(key);
  // The key order is fixed even when the lists are empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "git", "markers", "instructions", "frameworks", "interface_paths",
                                            "commands"}));
}

// A marker is read through the policy: a link leaving the roots, or one to
// a secret, is no marker at all; a link that stays inside counts.
TEST_F(WorkspaceTest, MarkersLinkedOutsideTheRootsOrToSecretsAreAbsent) {
  fs::atomic_write(outside() / "composer.json", R"({"require": {"laravel/framework": "outside-text"}})");
  fs::atomic_write(outside() / "AGENTS.md", "Run pytest.\n");
  fs::atomic_write(outside() / "pubspec.yaml", "dependencies:\n  flutter:\n    sdk: flutter\n");
  fs::atomic_write(root() / "shared" / "go.mod", "module x\n");
  fs::atomic_write(root() / "keys" / ".env", "[package]\n");
  repo().write("artisan", "#!/usr/bin/env php\n");
  repo().link("composer.json", (outside() / "composer.json").string());
  repo().link("AGENTS.md", (outside() / "AGENTS.md").string());
  repo().link("pubspec.yaml", (outside() / "pubspec.yaml").string());
  // Cargo.toml stays inside the roots but points at a .env file, and it is left out like the links
  // that point outside. The composer.json and pubspec.yaml links lead outside, which is why no
  // framework is reported.
  repo().link("Cargo.toml", (root() / "keys" / ".env").string());
  repo().link("go.mod", (root() / "shared" / "go.mod").string());

  const Json inspected = workspace().inspect_project(repo().path());
  EXPECT_EQ(inspected["markers"], (Json{"README.md", "artisan", "go.mod"}));
  EXPECT_EQ(inspected["instructions"], (Json{(repo().path() / "README.md").string()}));
  EXPECT_EQ(inspected["frameworks"], Json::array());
  ASSERT_EQ(inspected["commands"].size(), 1u);
  EXPECT_EQ(inspected["commands"][0]["id"], "go-test");
}

TEST_F(WorkspaceTest, GitIgnoresTheCallersRepositoryVariables) {
  GitRepo other(root() / "other");
  other.write("x.txt", "x\n");
  other.commit("other");
  const stdfs::path plain = root() / "plain";
  stdfs::create_directories(plain);
  const ScopedEnv dir("GIT_DIR", (other.path() / ".git").string());
  const ScopedEnv tree("GIT_WORK_TREE", other.path().string());
  const ScopedEnv index("GIT_INDEX_FILE", (other.path() / ".git/index").string());
  // The caller's GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE point at the other repository, but the
  // plain folder is still treated as non-git.
  EXPECT_EQ(workspace().repository_root(plain, false), plain);
  repo().write("src/main.txt", "changed\n");
  const Json diff = workspace().project_diff(repo().path());
  // The diff reflects the fixture repository, not the one named by the variables.
  EXPECT_EQ(diff["files"], (Json{"src/main.txt"}));
}

TEST_F(WorkspaceTest, DiffNamesArabicFilesAsTheyAreAndSkipsDeletions) {
  repo().write("ملاحظات.txt", "أ\n");
  repo().commit("arabic");
  repo().write("ملاحظات.txt", "ب\n");
  repo().write("src/main.txt", "changed\n");
  stdfs::remove(repo().path() / "README.md");
  const Json all = workspace().project_diff(repo().path());
  // The deleted README.md is absent, and the Arabic name appears as written. git would quote such
  // names by default.
  EXPECT_EQ(all["files"], (Json{"src/main.txt", "ملاحظات.txt"}));
  EXPECT_NE(all["diff"].get<std::string>().find("+++ b/ملاحظات.txt"), std::string::npos);
  EXPECT_EQ(workspace().project_diff(repo().path(), {"ملاحظات.txt"})["files"], (Json{"ملاحظات.txt"}));
  // A relative path climbing out with ".." is refused as unsafe.
  EXPECT_EQ(failure_of([&] { workspace().project_diff(repo().path(), {"../x"}); }), UNSAFE);
}

TEST_F(WorkspaceTest, PythonFromTheEnvironmentKeepsItsPath) {
  // A POSIX environment's interpreter links to the system's, outside the
  // roots; the path under the environment is the one to run.
  const stdfs::path project = root() / "py";
  stdfs::create_directories(project / ".venv/bin");
  stdfs::create_symlink("/bin/sh", project / ".venv/bin/python");
  // The link itself is returned, not its resolved target outside the roots.
  EXPECT_EQ(workspace().python_executable(project), project / ".venv/bin/python");

  // An environment folder that leads out of the roots is refused.
  const stdfs::path linked = root() / "linked";
  stdfs::create_directories(linked);
  stdfs::create_directories(outside() / "venv/bin");
  fs::atomic_write(outside() / "venv/bin/python", "");
  stdfs::create_symlink(outside() / "venv", linked / "venv");
  // Here the environment folder itself is a link leading out of the roots, so the lookup is
  // refused.
  EXPECT_NE(failure_of([&] { workspace().python_executable(linked); }).find("PolicyError"), std::string::npos);

  const stdfs::path fallback = workspace().python_executable(root() / "plain");
  // With no environment folder, the interpreter chosen lies outside the test root.
  EXPECT_FALSE(fs::is_within(fallback, root()));
}

// --- Patches ---

TEST_F(WorkspaceTest, PreviewThenApplyWritesExactlyThePatch) {
  const std::string patch = main_change("ONE") + creation("docs/new.md", "hello");
  // The preview starts from the src subfolder and still resolves to the repository root.
  const Json preview = workspace().preview_patch(repo().path() / "src", patch);
  EXPECT_EQ(preview["repository"], repo().path().string());
  EXPECT_EQ(preview["files"], (Json{"src/main.txt", "docs/new.md"}));
  EXPECT_EQ(preview["bytes"], patch.size());
  // Added lines are "ONE" and "hello", which makes 2; the removed line is "one", which makes 1.
  EXPECT_EQ(preview["summary"], (Json{{"files", 2}, {"added", 2}, {"removed", 1}}));  // context lines do not count
  EXPECT_EQ(repo().read("src/main.txt"), "one\ntwo\nthree\n");
  const std::string id = preview["change_id"];
  EXPECT_EQ(id.size(), 16u);
  // The same patch on the same repository gives the same 16-character id, even from a different
  // starting path.
  EXPECT_EQ(workspace().preview_patch(repo().path(), patch)["change_id"], id);

  const Json applied = workspace().apply_patch(id);
  EXPECT_EQ(applied["applied"], (Json{"src/main.txt", "docs/new.md"}));
  EXPECT_NE(applied["diff_stat"].get<std::string>().find("src/main.txt"), std::string::npos);
  EXPECT_EQ(repo().read("src/main.txt"), "ONE\ntwo\nthree\n");
  EXPECT_EQ(repo().read("docs/new.md"), "hello\n");
  // A successful apply consumes the entry, so a second apply finds no preview.
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id); }), PREVIEW_MISSING_MESSAGE);
}

TEST_F(WorkspaceTest, ApplyingChosenFilesOnly) {
  const std::string patch = creation("a.txt", "a") + main_change("ONE");
  const std::string id = workspace().preview_patch(repo().path(), patch)["change_id"];
  // Each selected name must be a file in the patch exactly as listed: b.txt is not in it, and
  // "./src/main.txt" does not match.
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id, {"src/main.txt", "b.txt"}); }), BAD_SELECTION_MESSAGE);
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id, {"./src/main.txt"}); }), BAD_SELECTION_MESSAGE);
  // The repeated name is applied once, and the unselected a.txt is not created.
  const Json applied = workspace().apply_patch(id, {"src/main.txt", "src/main.txt"});
  EXPECT_EQ(applied["applied"], (Json{"src/main.txt"}));
  EXPECT_FALSE(stdfs::exists(repo().path() / "a.txt"));
  // A partial apply also consumes the entry, so the rest of the patch cannot be applied later.
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id, {"a.txt"}); }), PREVIEW_MISSING_MESSAGE);
}

TEST_F(WorkspaceTest, ChangesBetweenPreviewAndApplyAreRefused) {
  const std::string id = workspace().preview_patch(repo().path(), main_change("ONE"))["change_id"];
  // An untracked file counts as a change to the working tree.
  repo().write("untracked.txt", "new\n");
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id); }), REPOSITORY_CHANGED_MESSAGE);
  EXPECT_EQ(repo().read("src/main.txt"), "one\ntwo\nthree\n");
  // The entry stays; with the tree back as it was the apply goes through,
  // and a commit on a clean tree does not count as a change.
  stdfs::remove(repo().path() / "untracked.txt");
  repo().git({"commit", "-q", "--allow-empty", "-m", "empty"});
  workspace().apply_patch(id);
  EXPECT_EQ(repo().read("src/main.txt"), "ONE\ntwo\nthree\n");
}

TEST_F(WorkspaceTest, TheTwentyFirstPreviewEvictsTheFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    // Each patch creates a different file, so there are 21 distinct ids.
    ids.push_back(workspace().preview_patch(repo().path(), creation("n" + std::to_string(i) + ".txt", "x"))["change_id"]);
  }
  // Only the oldest entry is evicted; the second one still applies.
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(ids.front()); }), PREVIEW_MISSING_MESSAGE);
  workspace().apply_patch(ids[1]);
  EXPECT_TRUE(stdfs::exists(repo().path() / "n1.txt"));
}

TEST_F(WorkspaceTest, BadPatchesEndInTheirMessageWithTheRepositoryAsItWas) {
  // A limit of 1000 bytes makes the "oversized" row fail: its added line alone is 1000 characters.
  // An empty patch is refused with the same size message.
  settings_.coding.max_patch_bytes = 1000;
  const auto before = tree_picture(repo().path());
  struct Row {
    std::string name;
    std::string patch;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", "", std::string(PATCH_SIZE_MESSAGE)},
      {"oversized", change("src/main.txt", "one", std::string(1000, 'x')), std::string(PATCH_SIZE_MESSAGE)},
      {"preamble", "From: someone\n\n" + change("src/main.txt", "one", "ONE"), std::string(NOT_GIT_DIFF_MESSAGE)},
      {"quoted", "diff --git \"a/src/main.txt\" \"b/src/main.txt\"\n", std::string(NONSTANDARD_PATHS_MESSAGE)},
      {"duplicated", change("src/main.txt", "one", "1") + change("src/./main.txt", "two", "2"),
       std::string(DUPLICATE_SECTION_MESSAGE)},
      {"does not apply", change("src/main.txt", "zero", "ONE"), std::string(PATCH_CHECK_FAILED_MESSAGE)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string message = failure_of([&] { workspace().preview_patch(repo().path(), row.patch); });
    // Only the message's start is compared, because some refusals carry further detail after it.
    EXPECT_EQ(message.substr(0, row.expected.size()), row.expected);
  }
  // A missing folder is refused before the patch text is looked at.
  EXPECT_EQ(failure_of([&] { workspace().preview_patch(root() / "roots-plain-missing", change("x", "a", "b")); }),
            NOT_A_PROJECT_FOLDER_MESSAGE);
  // A well-formed id that was never previewed is refused in the same way as an evicted or consumed
  // one.
  EXPECT_EQ(failure_of([&] { workspace().apply_patch("0123456789abcdef"); }), PREVIEW_MISSING_MESSAGE);
  EXPECT_EQ(tree_picture(repo().path()), before);
}

// Every unsafe class against a real repository holding links into a folder
// outside the roots: each is refused before git runs, and nothing inside
// or outside changes.
TEST_F(WorkspaceTest, UnsafePatchesAreRefusedAndChangeNothing) {
  fs::atomic_write(outside() / "secret.txt", "secret\n");
  repo().link("linkdir", outside().string());
  repo().link("linkfile", (outside() / "secret.txt").string());
  repo().commit("links");
  const auto repo_before = tree_picture(repo().path());
  const auto outside_before = tree_picture(outside());
  // This relative path climbs out of the repository with "..", so a name built from it leaves the
  // tree.
  const std::string outside_name = outside().lexically_relative(repo().path()).generic_string();

  struct Row {
    std::string name;
    std::string patch;
  };
  // The rows cover links made or committed in the tree, "..", absolute names, .git spelled in
  // other case, by short name or nested, copies from outside, extra file headers after the hunks,
  // submodules, and names with a colon or a device name.
  const Row rows[] = {
      {"new link, then a file beneath it",
       "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n+" + outside().string() +
           "\n\\ No newline at end of file\n" + creation("l/evil.txt", "evil")},
      {"a file beneath a committed link", creation("linkdir/evil.txt", "evil")},
      {"a committed link to a file", change("linkfile", "secret", "owned")},
      {"a rename beneath a committed link",
       "diff --git a/src/main.txt b/linkdir/main.txt\nsimilarity index 100%\nrename from src/main.txt\n"
       "rename to linkdir/main.txt\n"},
      {"dot-dot out of the tree", creation(outside_name + "/evil.txt", "evil")},
      {".git in upper case", creation(".GIT/hooks/pre-commit", "evil")},
      {".git by its short name", creation("GIT~1/hooks/pre-commit", "evil")},
      {"a nested .git", creation("src/.git/config", "evil")},
      {"absolute new name", "diff --git a/x b/x\nnew file mode 100644\n--- /dev/null\n+++ b/" + outside().string() +
                                "/evil.txt\n@@ -0,0 +1 @@\n+evil\n"},
      {"copy out of the tree",
       "diff --git a/secret b/stolen.txt\ncopy from " + outside_name + "/secret.txt\ncopy to stolen.txt\n"},
      {"a second patch hidden after the hunks",
       change("src/main.txt", "one", "ONE") + "--- /dev/null\n+++ b/" + outside_name + "/evil.txt\n@@ -0,0 +1 @@\n+x\n"},
      {"a submodule link", "diff --git a/m b/m\nnew file mode 160000\nindex 0000000..1234567\n--- /dev/null\n+++ b/m\n"
                           "@@ -0,0 +1 @@\n+Subproject commit 1234567890123456789012345678901234567890\n"},
      {"a colon in a name", creation("x:evil", "evil")},
      {"the null device", creation("NUL", "evil")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row ends in the same message, and the snapshots below show that nothing was written on
    // either side.
    EXPECT_EQ(failure_of([&] { workspace().preview_patch(repo().path(), row.patch); }), UNSAFE);
  }
  EXPECT_EQ(tree_picture(repo().path()), repo_before);
  EXPECT_EQ(tree_picture(outside()), outside_before);
}

// git reads a mode as an octal number and judges its type bits, so every
// spelling below makes a link, a submodule or a folder to git. Each is
// previewed and, should the preview pass, applied.
TEST_F(WorkspaceTest, ModeSpellingsGitReadsAsLinksAreRefused) {
  const auto before = tree_picture(repo().path());
  const std::string target = outside().string();
  // Each entry creates "lnk" whose only content is the outside path without a trailing newline,
  // which is the content of a link to that path.
  const auto new_entry = [&](const std::string& header) {
    return "diff --git a/lnk b/lnk\n" + header + "\n--- /dev/null\n+++ b/lnk\n@@ -0,0 +1 @@\n+" + target +
           "\n\\ No newline at end of file\n";
  };
  struct Row {
    std::string name;
    std::string patch;
  };
  const Row rows[] = {
      {"leading zero", new_entry("new file mode 0120000")},
      {"plus sign", new_entry("new file mode +120000")},
      {"permission bits on a link", new_entry("new file mode 120644")},
      {"all permission bits", new_entry("new file mode 120777")},
      {"two spaces", new_entry("new file mode  120000")},
      {"submodule with a leading zero", new_entry("new file mode 0160000")},
      {"folder", new_entry("new file mode 040000")},
      {"index line with a leading zero", new_entry("new file mode 100644\nindex 0000000..1234567 0120000")},
      {"a file made a link", "diff --git a/README.md b/README.md\nold mode 100644\nnew mode +120000\n"},
      {"a file made a link, leading zeros", "diff --git a/README.md b/README.md\nold mode 100644\nnew mode 00120000\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] {
                // The apply runs only if the preview passes. Either step must fail with the unsafe
                // message.
                const std::string id = workspace().preview_patch(repo().path(), row.patch)["change_id"];
                workspace().apply_patch(id);
              }),
              UNSAFE);
  }
  EXPECT_EQ(tree_picture(repo().path()), before);
  // is_symlink checks the entry itself while exists follows links, so together they rule out both
  // a link and any file at that name.
  EXPECT_FALSE(stdfs::is_symlink(repo().path() / "lnk"));
  EXPECT_FALSE(stdfs::exists(repo().path() / "lnk"));
}

TEST_F(WorkspaceTest, ALinkMadeInAnIgnoredFolderAfterThePreviewStopsTheApply) {
  repo().write(".gitignore", "cache\n");
  repo().commit("ignore");
  const std::string id = workspace().preview_patch(repo().path(), creation("cache/out.txt", "x"))["change_id"];
  // "cache" is ignored, so the link made after the preview is not a change git would list. The
  // refusal is the unsafe message, not the repository-changed one.
  repo().link("cache", outside().string());
  EXPECT_EQ(failure_of([&] { workspace().apply_patch(id); }), UNSAFE);
  EXPECT_FALSE(stdfs::exists(outside() / "out.txt"));
}

// --- Renames ---

TEST_F(WorkspaceTest, RenameMovesInsideTheProjectOnly) {
  // Missing parent folders of the destination are created.
  const Json moved = workspace().rename_path(repo().path() / "src/main.txt", repo().path() / "lib/deep/main.txt");
  EXPECT_EQ(moved["source"], (repo().path() / "src/main.txt").string());
  EXPECT_EQ(moved["destination"], (repo().path() / "lib/deep/main.txt").string());
  EXPECT_EQ(repo().read("lib/deep/main.txt"), "one\ntwo\nthree\n");
  EXPECT_FALSE(stdfs::exists(repo().path() / "src/main.txt"));

  // The source is gone after the move, so this is refused. A folder as source gets the same
  // message.
  EXPECT_EQ(failure_of([&] { workspace().rename_path(repo().path() / "src/main.txt", repo().path() / "x.txt"); }),
            SOURCE_NOT_FILE_MESSAGE);
  EXPECT_EQ(failure_of([&] { workspace().rename_path(repo().path() / "src", repo().path() / "x"); }),
            SOURCE_NOT_FILE_MESSAGE);
  EXPECT_EQ(failure_of([&] {
              workspace().rename_path(repo().path() / "lib/deep/main.txt", repo().path() / "README.md");
            }),
            DESTINATION_EXISTS_MESSAGE);
  // The destination is still within the test root but outside the repository, which is the project
  // here.
  EXPECT_EQ(failure_of([&] { workspace().rename_path(repo().path() / "README.md", root() / "README.md"); }),
            "PolicyError: " + std::string(RENAME_OUTSIDE_PROJECT_MESSAGE));
  EXPECT_EQ(repo().read("README.md"), "# Project\n");

  // Outside git the project is the source's own folder.
  const stdfs::path plain = root() / "plain";
  fs::atomic_write(plain / "a.txt", "a");
  // "sub" does not exist yet and is created, because it lies within the source's folder.
  workspace().rename_path(plain / "a.txt", plain / "sub/b.txt");
  EXPECT_TRUE(stdfs::exists(plain / "sub/b.txt"));
  EXPECT_EQ(failure_of([&] { workspace().rename_path(plain / "sub/b.txt", root() / "b.txt"); }),
            "PolicyError: " + std::string(RENAME_OUTSIDE_PROJECT_MESSAGE));
}

}  // namespace
}  // namespace zorvik::testing
