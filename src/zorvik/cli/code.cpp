// `zorvik code`: the coding workspace on the terminal. Inspection, the
// project's diff and renames print their JSON result; patches and merges are
// previewed, and applied only after a yes on the terminal (or --yes), since
// the previews live in this one process. Failures print the workspace's
// message on the error stream and exit with 1.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/coding/repository_index.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik::cli {
namespace {

// Builds the workspace from the loaded settings and runs `body` with it;
// any failure becomes its message on the error stream and exit code 1.
void with_workspace(const std::function<void(CodingWorkspace&)>& body) {
  try {
    const Settings settings = load_settings();
    const PolicyEngine policy(settings.policy);
    CodingWorkspace workspace(settings, policy);
    body(workspace);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    exit_code() = 1;
  }
}

void print(const Json& value) { std::cout << json::dump_indented(value) << "\n" << std::flush; }

// True after a yes on the terminal, or at once with --yes. Without a
// terminal and without --yes the answer is no.
bool confirmed(const std::string& question, bool yes) {
  if (yes) return true;
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << "not applied: standard input is not a terminal (pass --yes to apply without asking)\n";
    return false;
  }
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = text::to_lower(text::trim(answer));
  return answer == "y" || answer == "yes" || answer == "نعم";
}

struct PatchArguments {
  std::string path;
  std::string patch_file;
  std::vector<std::string> files;
  bool yes = false;
};

void add_patch_commands(CLI::App& code) {
  auto* patch = code.add_subcommand("patch", "Check or apply a git unified diff");
  patch->require_subcommand(1);

  auto check_arguments = std::make_shared<PatchArguments>();
  auto* check = patch->add_subcommand("check", "Preview a patch: its files and line counts, nothing written");
  check->add_option("PATH", check_arguments->path, "A folder or file inside the repository")->required();
  check->add_option("PATCHFILE", check_arguments->patch_file, "The patch file")->required();
  check->callback([check_arguments] {
    with_workspace([&](CodingWorkspace& workspace) {
      print(workspace.preview_patch(check_arguments->path, fs::read_file(check_arguments->patch_file)));
    });
  });

  auto apply_arguments = std::make_shared<PatchArguments>();
  auto* apply = patch->add_subcommand("apply", "Preview a patch, then apply it after confirmation");
  apply->add_option("PATH", apply_arguments->path, "A folder or file inside the repository")->required();
  apply->add_option("PATCHFILE", apply_arguments->patch_file, "The patch file")->required();
  apply->add_option("--file", apply_arguments->files, "Apply only this file's section (repeatable)");
  apply->add_flag("--yes", apply_arguments->yes, "Apply without asking");
  apply->callback([apply_arguments] {
    with_workspace([&](CodingWorkspace& workspace) {
      const Json preview = workspace.preview_patch(apply_arguments->path, fs::read_file(apply_arguments->patch_file));
      print(preview);
      if (!confirmed("Apply this patch?", apply_arguments->yes)) {
        exit_code() = 1;
        return;
      }
      print(workspace.apply_patch(preview["change_id"].get<std::string>(), apply_arguments->files));
    });
  });
}

void add_worktree_commands(CLI::App& code) {
  auto* worktree = code.add_subcommand("worktree", "Isolated worktrees on zorvik/ branches");
  worktree->require_subcommand(1);

  auto create_path = std::make_shared<std::string>();
  auto label = std::make_shared<std::string>();
  auto* create = worktree->add_subcommand("create", "Create a worktree on a new branch from HEAD");
  create->add_option("PATH", *create_path, "A folder or file inside the repository")->required();
  create->add_option("LABEL", *label, "A few words naming the work")->required();
  create->callback([create_path, label] {
    with_workspace([&](CodingWorkspace& workspace) { print(workspace.create_worktree(*create_path, *label)); });
  });

  auto remove_path = std::make_shared<std::string>();
  auto remove_target = std::make_shared<std::string>();
  auto* remove = worktree->add_subcommand("remove", "Remove a clean worktree; its branch is kept");
  remove->add_option("PATH", *remove_path, "A folder or file inside the repository")->required();
  remove->add_option("WORKTREE", *remove_target, "The worktree folder")->required();
  remove->callback([remove_path, remove_target] {
    with_workspace([&](CodingWorkspace& workspace) { print(workspace.remove_worktree(*remove_path, *remove_target)); });
  });

  auto merge_path = std::make_shared<std::string>();
  auto merge_target = std::make_shared<std::string>();
  auto yes = std::make_shared<bool>(false);
  auto* merge = worktree->add_subcommand("merge", "Check a worktree's branch for conflicts, then merge it");
  merge->add_option("PATH", *merge_path, "A folder or file inside the repository")->required();
  merge->add_option("WORKTREE", *merge_target, "The worktree folder")->required();
  merge->add_flag("--yes", *yes, "Merge without asking when the check is clean");
  merge->callback([merge_path, merge_target, yes] {
    with_workspace([&](CodingWorkspace& workspace) {
      const Json preview = workspace.preview_worktree_merge(*merge_path, *merge_target);
      print(preview);
      if (!preview["clean"].get<bool>() || !confirmed("Merge " + preview["branch"].get<std::string>() + "?", *yes)) {
        exit_code() = 1;
        return;
      }
      print(workspace.apply_worktree_merge(preview["merge_id"].get<std::string>()));
    });
  });
}

// Builds the repository index over the application database (created and
// migrated by the memory store when missing) and runs `body` with it.
void with_index(const std::function<void(RepositoryIntelligence&)>& body) {
  try {
    const Settings settings = load_settings();
    const PolicyEngine policy(settings.policy);
    MemoryStore::open(MemoryStoreOptions::from_settings(settings));
    RepositoryIntelligence intelligence(settings, policy);
    body(intelligence);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    exit_code() = 1;
  }
}

// A count given on the command line: any number, clamped later by the
// index; anything else is refused.
long long count_argument(const std::string& name, const std::string& value) {
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || std::isnan(number)) {
    throw CodingError(name + " must be a number: " + value);
  }
  return static_cast<long long>(std::clamp(std::trunc(number), -1e15, 1e15));
}

// "files read of files found" on one rewritten line of the terminal.
RepositoryIntelligence::Progress terminal_progress() {
  if (!::isatty(STDERR_FILENO)) return {};
  return [](std::size_t read, std::size_t found) {
    std::cerr << "\r" << read << " / " << found << " files read" << (read == found ? "\n" : "") << std::flush;
  };
}

void add_index_commands(CLI::App& code) {
  auto index_path = std::make_shared<std::string>();
  auto* index = code.add_subcommand("index", "Index a repository's files, symbols and imports (incremental)");
  index->add_option("PATH", *index_path, "A folder or file inside the repository")->required();
  index->callback([index_path] {
    with_index([&](RepositoryIntelligence& intelligence) { print(intelligence.index(*index_path, terminal_progress())); });
  });

  auto stats_path = std::make_shared<std::string>();
  auto* stats = code.add_subcommand("stats", "Print a repository's index counts");
  stats->add_option("PATH", *stats_path, "A folder or file inside the repository")->required();
  stats->callback([stats_path] {
    with_index([&](RepositoryIntelligence& intelligence) { print(intelligence.stats(*stats_path)); });
  });

  auto search_path = std::make_shared<std::string>();
  auto search_query = std::make_shared<std::string>();
  auto limit = std::make_shared<std::string>("12");
  auto* search = code.add_subcommand("search", "Rank a repository's files for a query");
  search->add_option("PATH", *search_path, "A folder or file inside the repository")->required();
  search->add_option("QUERY", *search_query, "Free text")->required();
  search->add_option("--limit", *limit, "Results, 1 to 50 (default 12)");
  search->callback([search_path, search_query, limit] {
    with_index([&](RepositoryIntelligence& intelligence) {
      print(intelligence.search(*search_path, *search_query, count_argument("limit", *limit)));
    });
  });

  auto context_path = std::make_shared<std::string>();
  auto context_query = std::make_shared<std::string>();
  auto budget = std::make_shared<std::string>("0");
  auto* context = code.add_subcommand("context", "Build a traceable context pack of snippets for a query");
  context->add_option("PATH", *context_path, "A folder or file inside the repository")->required();
  context->add_option("QUERY", *context_query, "Free text")->required();
  context->add_option("--budget", *budget, "Characters, 1000 to 120000 (default: the settings')");
  context->callback([context_path, context_query, budget] {
    with_index([&](RepositoryIntelligence& intelligence) {
      print(intelligence.context_pack(*context_path, *context_query, count_argument("budget", *budget)));
    });
  });

  auto forget_path = std::make_shared<std::string>();
  auto* forget = code.add_subcommand("forget", "Drop a repository's index rows (the folder may be gone)");
  forget->add_option("PATH", *forget_path, "The repository folder")->required();
  forget->callback([forget_path] {
    with_index([&](RepositoryIntelligence& intelligence) { print(intelligence.forget(*forget_path)); });
  });
}

}  // namespace

void add_code_commands(CLI::App& app) {
  auto* code = app.add_subcommand(
      "code", "Inspect coding projects, apply patches, use worktrees, index and search repositories");
  code->require_subcommand(1);

  auto inspect_path = std::make_shared<std::string>();
  auto* inspect = code->add_subcommand("inspect", "Print the project's root, markers, frameworks and commands");
  inspect->add_option("PATH", *inspect_path, "A folder or file inside the project")->required();
  inspect->callback([inspect_path] {
    with_workspace([&](CodingWorkspace& workspace) { print(workspace.inspect_project(*inspect_path)); });
  });

  auto diff_path = std::make_shared<std::string>();
  auto diff_files = std::make_shared<std::vector<std::string>>();
  auto* diff = code->add_subcommand("diff", "Print the repository's unstaged diff, optionally for some files");
  diff->add_option("PATH", *diff_path, "A folder or file inside the repository")->required();
  diff->add_option("FILE", *diff_files, "Files relative to the repository root");
  diff->callback([diff_path, diff_files] {
    with_workspace([&](CodingWorkspace& workspace) { print(workspace.project_diff(*diff_path, *diff_files)); });
  });

  auto source = std::make_shared<std::string>();
  auto destination = std::make_shared<std::string>();
  auto* rename = code->add_subcommand("rename", "Move a file to a new name inside its project");
  rename->add_option("SOURCE", *source, "The file")->required();
  rename->add_option("DESTINATION", *destination, "Its new path, which must not exist")->required();
  rename->callback([source, destination] {
    with_workspace([&](CodingWorkspace& workspace) { print(workspace.rename_path(*source, *destination)); });
  });

  add_patch_commands(*code);
  add_worktree_commands(*code);
  add_index_commands(*code);
}

}  // namespace zorvik::cli
