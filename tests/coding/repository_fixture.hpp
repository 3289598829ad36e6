// The repository index over a temporary folder: the folder is the only read
// and write root, the application database (migrated) lives in it, and
// `repo()` is a git repository (no commit needed: the index reads the work
// tree). `outside()` lies beyond every root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/git_repo.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/database.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik::testing {

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() {
    root_ = std::filesystem::canonical(dir_.path()) / "roots";
    std::filesystem::create_directories(root_ / "home");
    outside_ = std::filesystem::canonical(outside_dir_.path());
    settings_.policy.read_roots = {root_};
    settings_.policy.write_roots = {root_};
    settings_.coding.worktree_root = root_ / "home/worktrees";
    settings_.memory.database = root_ / "home/zorvik.db";
    Database database = Database::open(settings_.memory.database);
    migrate_database(database);
    policy_ = std::make_unique<PolicyEngine>(settings_.policy);
    index_ = std::make_unique<RepositoryIntelligence>(settings_, *policy_);
    repo_ = std::make_unique<GitRepo>(root_ / "repo");
  }

  RepositoryIntelligence& index() { return *index_; }
  GitRepo& repo() const { return *repo_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return outside_; }
  Database database() const { return Database::open(settings_.memory.database); }

  // One column of one row, as text ("" when there is none).
  std::string query_text(const std::string& sql) const {
    Database connection = database();
    auto statement = connection.prepare(sql);
    return statement.step() ? statement.text(0) : std::string();
  }
  long long query_number(const std::string& sql) const {
    Database connection = database();
    auto statement = connection.prepare(sql);
    return statement.step() ? statement.integer(0) : -1;
  }

  TempDir dir_;
  TempDir outside_dir_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
  Settings settings_;
  std::unique_ptr<PolicyEngine> policy_;
  std::unique_ptr<RepositoryIntelligence> index_;
  std::unique_ptr<GitRepo> repo_;
};

}  // namespace zorvik::testing
