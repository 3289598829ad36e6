#include "fakes/git_repo.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/process.hpp"

namespace zorvik::testing {

namespace stdfs = std::filesystem;

GitRepo::GitRepo(stdfs::path folder) : path_(std::move(folder)) {
  stdfs::create_directories(path_);
  path_ = stdfs::canonical(path_);
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Zorvik Test"});
  git({"config", "user.email", "test@zorvik.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

void GitRepo::write(const std::string& relative, const std::string& content) const {
  const stdfs::path file = path_ / relative;
  stdfs::create_directories(file.parent_path());
  fs::atomic_write(file, content);
}

std::string GitRepo::read(const std::string& relative) const { return fs::read_file(path_ / relative); }

void GitRepo::link(const std::string& relative, const std::string& target) const {
  const stdfs::path file = path_ / relative;
  stdfs::create_directories(file.parent_path());
  stdfs::create_symlink(target, file);
}

std::string GitRepo::commit(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string GitRepo::head() const {
  std::string id = git({"rev-parse", "HEAD"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

void GitRepo::add_worktree(const stdfs::path& folder, const std::string& branch) const {
  git({"worktree", "add", "-q", "-b", branch, folder.string(), "HEAD"});
}

std::string GitRepo::git(const std::vector<std::string>& arguments) const { return git_in(path_, arguments); }

std::string GitRepo::git_in(const stdfs::path& folder, const std::vector<std::string>& arguments) const {
  GitResult result = try_git(folder, arguments);
  if (result.exit_code != 0) {
    std::string command = "git";
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error(command + " failed: " + result.output);
  }
  return std::move(result.output);
}

GitResult GitRepo::try_git(const stdfs::path& folder, const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::ProcessOptions options;
  options.working_directory = folder;
  options.output = process::Output::Merged;
  options.timeout = std::chrono::seconds(60);
  options.environment = {{"GIT_DIR", std::nullopt},          {"GIT_WORK_TREE", std::nullopt},
                         {"GIT_INDEX_FILE", std::nullopt},   {"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_TERMINAL_PROMPT", "0"},       {"LC_ALL", "C"}};
  const process::ProcessResult result = process::run(argv, options);
  return {result.exit_code.value_or(-1), result.standard_output};
}

std::vector<std::pair<std::string, std::string>> tree_picture(const stdfs::path& root) {
  std::vector<std::pair<std::string, std::string>> picture;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path relative = it->path().lexically_relative(root);
    if (relative.begin()->string() == ".git") {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      picture.emplace_back(relative.generic_string(), "-> " + stdfs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      picture.emplace_back(relative.generic_string(), fs::read_file(it->path()));
    } else if (it->is_directory()) {
      picture.emplace_back(relative.generic_string() + "/", "");
    }
  }
  std::sort(picture.begin(), picture.end());
  return picture;
}

}  // namespace zorvik::testing
