// A real git repository for tests, built in a folder the test owns: an
// identity of its own, files, commits, symbolic links and worktrees. Every
// git command runs as a real process; a failing one fails the test's set-up
// with git's output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorvik::testing {

struct GitResult {
  int exit_code = 0;
  std::string output;  // standard output and error, merged
};

class GitRepo {
 public:
  // `git init` on branch "main" in `folder` (created when missing), with a
  // local identity and signing off.
  explicit GitRepo(std::filesystem::path folder);

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the repository, creating its folders.
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  // A symbolic link at `relative` pointing at `target` (as written).
  void link(const std::string& relative, const std::string& target) const;

  // Stages everything and commits; returns the new commit id.
  std::string commit(const std::string& message) const;
  std::string head() const;

  // A worktree at `folder` on a new branch from HEAD.
  void add_worktree(const std::filesystem::path& folder, const std::string& branch) const;

  // Runs git in the repository (or in `folder`); throws with git's output
  // when it fails.
  std::string git(const std::vector<std::string>& arguments) const;
  std::string git_in(const std::filesystem::path& folder, const std::vector<std::string>& arguments) const;
  // Runs git and reports the exit code instead of throwing.
  GitResult try_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) const;

 private:
  std::filesystem::path path_;
};

// Every file below `root` (".git" left out) with its content, or the link
// target for links: a picture of a tree to compare before and after.
std::vector<std::pair<std::string, std::string>> tree_picture(const std::filesystem::path& root);

}  // namespace zorvik::testing
