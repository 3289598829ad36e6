// Worktrees and merges against real repositories: creation under the
// worktree folder, the containment, registration and branch checks, removal,
// merge previews clean and conflicting, and the applies that must refuse
// because the base moved or the user is in the middle of a merge.
#include <gtest/gtest.h>

#include "coding/workspace_fixture.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"

namespace zorvik::testing {
namespace {

namespace stdfs = std::filesystem;

class WorktreeTest : public WorkspaceTest {
 protected:
  // A worktree made by the workspace, with one committed file.
  Json worktree_with_commit(const std::string& label, const std::string& file, const std::string& content) {
    Json created = workspace().create_worktree(repo().path(), label);
    const stdfs::path folder = created["worktree"].get<std::string>();
    fs::atomic_write(folder / file, content);
    repo().git_in(folder, {"add", "-A"});
    repo().git_in(folder, {"commit", "-q", "-m", "work"});
    return created;
  }
  stdfs::path worktree_root() const { return settings_.coding.worktree_root; }
};

TEST_F(WorktreeTest, CreatedUnderTheBucketOnABranchOfItsOwn) {
  const Json created = workspace().create_worktree(repo().path() / "src", "Add: Login Page!");
  EXPECT_EQ(created["repository"], repo().path().string());
  const std::string branch = created["branch"];
  ASSERT_EQ(branch.size(), std::string("zorvik/add-login-page-").size() + 8);
  EXPECT_EQ(branch.substr(0, 22), "zorvik/add-login-page-");
  const std::string identifier = branch.substr(22);
  const stdfs::path expected =
      worktree_root() / hashing::sha256_hex(repo().path().string()).substr(0, 12) / identifier;
  EXPECT_EQ(created["worktree"], expected.string());
  EXPECT_EQ(created["rollback"], WORKTREE_ROLLBACK_TEXT);
  EXPECT_EQ(fs::read_file(expected / "src/main.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(repo().git_in(expected, {"branch", "--show-current"}), branch + "\n");
}

TEST_F(WorktreeTest, BranchSlugs) {
  struct Row {
    std::string label;
    std::string slug;
  };
  const Row rows[] = {
      {"إصلاح الواجهة", "task"},
      {"Add: Login Page!", "add-login-page"},
      {"--already--dashed--", "already--dashed"},
      {"a very long label that goes on and on past the limit", "a-very-long-label-that-goes-on-a"},
      {"abcdefghijklmnopqrstuvwxyz12345 x", "abcdefghijklmnopqrstuvwxyz12345-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string branch = workspace().create_worktree(repo().path(), row.label)["branch"];
    EXPECT_EQ(branch.substr(0, branch.size() - 9), "zorvik/" + row.slug);
  }
}

TEST_F(WorktreeTest, RemovalNeedsAContainedRegisteredCleanWorktree) {
  const Json created = workspace().create_worktree(repo().path(), "cleanup");
  const stdfs::path folder = created["worktree"].get<std::string>();

  fs::atomic_write(folder / "scratch.txt", "x");
  EXPECT_EQ(failure_of([&] { workspace().remove_worktree(repo().path(), folder); }), WORKTREE_DIRTY_MESSAGE);
  EXPECT_TRUE(stdfs::exists(folder / "scratch.txt"));
  stdfs::remove(folder / "scratch.txt");

  const stdfs::path stray = root() / "stray";
  repo().add_worktree(stray, "zorvik/stray");
  EXPECT_EQ(failure_of([&] { workspace().remove_worktree(repo().path(), stray); }),
            "PolicyError: " + std::string(WORKTREE_OUTSIDE_MESSAGE));
  stdfs::create_directories(worktree_root() / "unregistered");
  EXPECT_EQ(failure_of([&] { workspace().remove_worktree(repo().path(), worktree_root() / "unregistered"); }),
            WORKTREE_UNREGISTERED_MESSAGE);
  EXPECT_TRUE(stdfs::exists(stray));

  const Json removed = workspace().remove_worktree(repo().path(), folder);
  EXPECT_EQ(removed["removed"], folder.string());
  EXPECT_EQ(removed["branch_kept"], true);
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_NE(repo().git({"branch", "--list", created["branch"]}), "");
}

TEST_F(WorktreeTest, CleanMergeAppliesOnce) {
  const Json created = worktree_with_commit("feature", "feature.txt", "feature\n");
  const Json preview = workspace().preview_worktree_merge(repo().path(), created["worktree"].get<std::string>());
  EXPECT_EQ(preview["clean"], true);
  EXPECT_EQ(preview["branch"], created["branch"]);
  EXPECT_EQ(preview["conflicts"], Json::array());
  const Json merged = workspace().apply_worktree_merge(preview["merge_id"]);
  EXPECT_EQ(merged["merged"], true);
  EXPECT_EQ(merged["commit"], repo().head());
  EXPECT_EQ(repo().read("feature.txt"), "feature\n");
  EXPECT_EQ(repo().git({"rev-list", "--count", "HEAD^@"}), "2\n");  // a merge commit
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(preview["merge_id"]); }),
            MERGE_PREVIEW_MISSING_MESSAGE);
}

TEST_F(WorktreeTest, ConflictingPreviewStoresNothing) {
  const Json created = worktree_with_commit("conflict", "src/main.txt", "theirs\n");
  repo().write("src/main.txt", "ours\n");
  repo().commit("ours");
  const Json preview = workspace().preview_worktree_merge(repo().path(), created["worktree"].get<std::string>());
  EXPECT_EQ(preview["clean"], false);
  EXPECT_EQ(preview["conflicts"], (Json{"src/main.txt"}));
  EXPECT_NE(preview["details"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(preview.contains("merge_id"));
  EXPECT_EQ(repo().read("src/main.txt"), "ours\n");
}

TEST_F(WorktreeTest, PreviewRefusesForeignBranchesAndUncommittedWork) {
  const stdfs::path foreign = worktree_root() / "foreign";
  repo().add_worktree(foreign, "feature");
  EXPECT_EQ(failure_of([&] { workspace().preview_worktree_merge(repo().path(), foreign); }),
            WORKTREE_FOREIGN_BRANCH_MESSAGE);
  const Json created = workspace().create_worktree(repo().path(), "dirty");
  const stdfs::path folder = created["worktree"].get<std::string>();
  fs::atomic_write(folder / "untracked.txt", "x");
  EXPECT_EQ(failure_of([&] { workspace().preview_worktree_merge(repo().path(), folder); }),
            WORKTREE_UNCOMMITTED_MESSAGE);
}

TEST_F(WorktreeTest, ApplyRefusesWhenTheBaseMoved) {
  const Json created = worktree_with_commit("moved", "feature.txt", "feature\n");
  const stdfs::path folder = created["worktree"].get<std::string>();
  const std::string changed_tree = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  repo().write("src/main.txt", "edited\n");
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(changed_tree); }), MERGE_BASE_CHANGED_MESSAGE);
  repo().git({"checkout", "-q", "--", "src/main.txt"});

  // Switching the main work tree to another branch leaves the snapshot as it
  // was; the merge must still not land there.
  const std::string switched = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  repo().git({"checkout", "-q", "-b", "other"});
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(switched); }), MERGE_BASE_CHANGED_MESSAGE);
  EXPECT_FALSE(stdfs::exists(repo().path() / "feature.txt"));

  // So does a new commit on the base.
  repo().git({"checkout", "-q", "main"});
  const std::string committed = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  repo().git({"commit", "-q", "--allow-empty", "-m", "base moved"});
  const std::string head = repo().head();
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(committed); }), MERGE_BASE_CHANGED_MESSAGE);
  EXPECT_EQ(repo().head(), head);
}

TEST_F(WorktreeTest, ApplyMergesThePreviewedCommitOnly) {
  const Json created = worktree_with_commit("moving", "feature.txt", "feature\n");
  const stdfs::path folder = created["worktree"].get<std::string>();
  const std::string checked = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  // A commit added to the branch after the clean preview was never checked.
  fs::atomic_write(folder / "later.txt", "unchecked\n");
  repo().git_in(folder, {"add", "-A"});
  repo().git_in(folder, {"commit", "-q", "-m", "later"});
  const std::string head = repo().head();
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(checked); }), MERGE_BRANCH_MOVED_MESSAGE);
  EXPECT_EQ(repo().head(), head);
  EXPECT_FALSE(stdfs::exists(repo().path() / "later.txt"));

  // Previewed again, the merge takes exactly the branch's commit of then.
  const std::string again = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  const std::string previewed = repo().git_in(folder, {"rev-parse", "HEAD"});
  EXPECT_EQ(workspace().apply_worktree_merge(again)["merged"], true);
  EXPECT_EQ(repo().git({"rev-parse", "HEAD^2"}), previewed);
  EXPECT_EQ(repo().read("later.txt"), "unchecked\n");
}

// git takes ignored files as expendable and merge-tree calls such a merge
// clean; the user's files must stop it, in the preview and in the apply.
TEST_F(WorktreeTest, AMergeNeverWritesOverUntrackedOrIgnoredFiles) {
  repo().write(".gitignore", ".env\n");
  repo().commit("ignore");
  const Json created = workspace().create_worktree(repo().path(), "env");
  const stdfs::path folder = created["worktree"].get<std::string>();
  fs::atomic_write(folder / ".env", "BRANCH=1\n");
  fs::atomic_write(folder / "notes" / "todo.txt", "branch\n");
  fs::atomic_write(folder / "src" / "new.txt", "branch\n");
  repo().git_in(folder, {"add", "-f", ".env", "notes/todo.txt", "src/new.txt"});
  repo().git_in(folder, {"commit", "-q", "-m", "env"});

  // The user's ignored .env, and an untracked file where the branch needs a
  // folder; the tracked folder src/ is no obstacle.
  fs::atomic_write(repo().path() / ".env", "SECRET=mine\n");
  fs::atomic_write(repo().path() / "notes", "my notes\n");
  EXPECT_EQ(failure_of([&] { workspace().preview_worktree_merge(repo().path(), folder); }),
            std::string(MERGE_OVERWRITES_UNTRACKED_MESSAGE) + "\n.env\nnotes");

  // Clean once they are gone; an ignored file that appears after the preview
  // (which the snapshot does not see) still stops the apply.
  stdfs::remove(repo().path() / ".env");
  stdfs::remove(repo().path() / "notes");
  const std::string id = workspace().preview_worktree_merge(repo().path(), folder)["merge_id"];
  fs::atomic_write(repo().path() / ".env", "SECRET=mine\n");
  const std::string head = repo().head();
  EXPECT_EQ(failure_of([&] { workspace().apply_worktree_merge(id); }),
            std::string(MERGE_OVERWRITES_UNTRACKED_MESSAGE) + "\n.env");
  EXPECT_EQ(repo().read(".env"), "SECRET=mine\n");
  EXPECT_EQ(repo().head(), head);
}

TEST_F(WorktreeTest, AFailedMergeOfOursIsAbortedAndTheEntryStays) {
  const Json created = worktree_with_commit("hooked", "feature.txt", "feature\n");
  const std::string id =
      workspace().preview_worktree_merge(repo().path(), created["worktree"].get<std::string>())["merge_id"];
  repo().write(".git/hooks/pre-merge-commit", "#!/bin/sh\necho refused by the hook\nexit 1\n");
  stdfs::permissions(repo().path() / ".git/hooks/pre-merge-commit", stdfs::perms::owner_all);
  const std::string head = repo().head();
  const std::string message = failure_of([&] { workspace().apply_worktree_merge(id); });
  EXPECT_EQ(message.substr(0, MERGE_STOPPED_MESSAGE.size()), MERGE_STOPPED_MESSAGE);
  EXPECT_NE(message.find("refused by the hook"), std::string::npos);
  EXPECT_EQ(repo().head(), head);
  EXPECT_FALSE(stdfs::exists(repo().path() / "feature.txt"));
  EXPECT_NE(repo().try_git(repo().path(), {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 0);

  stdfs::remove(repo().path() / ".git/hooks/pre-merge-commit");
  EXPECT_EQ(workspace().apply_worktree_merge(id)["merged"], true);
  EXPECT_EQ(repo().read("feature.txt"), "feature\n");
}

TEST_F(WorktreeTest, TheUsersUnfinishedMergeIsLeftAlone) {
  // The user's own merge of another branch stops at a conflict; they resolve
  // the file and stage it, but have not committed yet.
  repo().git({"checkout", "-q", "-b", "side"});
  repo().write("src/main.txt", "side\n");
  repo().commit("side");
  repo().git({"checkout", "-q", "main"});
  repo().write("src/main.txt", "main\n");
  repo().commit("main");
  const Json created = worktree_with_commit("ours", "feature.txt", "feature\n");
  EXPECT_NE(repo().try_git(repo().path(), {"merge", "side"}).exit_code, 0);
  repo().write("src/main.txt", "resolved by hand\n");
  repo().git({"add", "src/main.txt"});

  EXPECT_EQ(failure_of([&] {
              workspace().preview_worktree_merge(repo().path(), created["worktree"].get<std::string>());
            }),
            MERGE_IN_PROGRESS_MESSAGE);
  EXPECT_EQ(repo().read("src/main.txt"), "resolved by hand\n");
  EXPECT_EQ(repo().try_git(repo().path(), {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 0);
}

}  // namespace
}  // namespace zorvik::testing
