// A coding workspace over a temporary folder: the folder is the only read and
// write root, the application home and its worktree folder live inside it,
// and `repo()` is a real git repository with one commit. `outside()` is a
// folder beyond every root, for checking that nothing leaks out.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fakes/git_repo.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik::testing {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    root_ = std::filesystem::canonical(dir_.path()) / "roots";
    std::filesystem::create_directories(root_);
    outside_ = std::filesystem::canonical(outside_dir_.path());
    settings_.policy.read_roots = {root_};
    settings_.policy.write_roots = {root_};
    settings_.coding.worktree_root = root_ / "home/data/worktrees";
    settings_.coding.max_patch_bytes = 200000;
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    workspace_ = std::make_unique<CodingWorkspace>(settings_, *policy_);
    repo_ = std::make_unique<GitRepo>(root_ / "repo");
    repo_->write("README.md", "# Project\n");
    repo_->write("src/main.txt", "one\ntwo\nthree\n");
    repo_->commit("initial");
  }

  CodingWorkspace& workspace() { return *workspace_; }
  GitRepo& repo() { return *repo_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return outside_; }

  TempDir dir_;
  TempDir outside_dir_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
  Settings settings_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<CodingWorkspace> workspace_;
  std::unique_ptr<GitRepo> repo_;
};

// The message of what `action` throws ("PolicyError: " before a policy
// refusal), or "" when it throws nothing.
template <typename Action>
std::string failure_of(Action action) {
  try {
    action();
  } catch (const PolicyError& error) {
    return std::string("PolicyError: ") + error.what();
  } catch (const CodingError& error) {
    return error.what();
  }
  return "";
}

}  // namespace zorvik::testing
