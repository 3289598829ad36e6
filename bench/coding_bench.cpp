// The coding workspace's own share of inspection and of a patch, against the
// git commands it cannot avoid, on a 10-file and a 20,000-file repository.
//
//   BM_GitRevParse/<files>      `git rev-parse --show-toplevel` alone
//   BM_InspectProject/<files>   inspect_project (that command plus the
//                               marker reads); goal: at most 2 ms more
//   BM_GitPatchCommands/<files> the git commands of a preview and an apply
//                               of a one-file patch, run back to back
//   BM_PreviewApply/<files>     preview_patch + apply_patch of that patch;
//                               goal: at most 1.1 times the line above plus
//                               5 ms (the snapshot's three commands run at
//                               once here)
//
// Each iteration of the patch benchmarks applies one of two patches that undo
// each other, so the repository returns to its first state every two steps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_report.hpp"
#include "collecting_reporter.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/coding/coding_workspace.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/tools/policy.hpp"

namespace {

namespace stdfs = std::filesystem;
using zorvik::testing::GitRepo;

struct Fixture {
  zorvik::testing::TempDir dir;
  zorvik::Settings settings;
  std::unique_ptr<zorvik::PolicyEngine> policy;
  std::unique_ptr<zorvik::CodingWorkspace> workspace;
  std::unique_ptr<GitRepo> repo;

  explicit Fixture(int files) {
    const stdfs::path root = stdfs::canonical(dir.path());
    settings.policy.read_roots = {root};
    settings.policy.write_roots = {root};
    settings.coding.worktree_root = root / "worktrees";
    policy = std::make_unique<zorvik::PolicyEngine>(settings.policy);
    workspace = std::make_unique<zorvik::CodingWorkspace>(settings, *policy);
    repo = std::make_unique<GitRepo>(root / "repo");
    repo->write("package.json", R"({"scripts": {"test": "jest", "build": "tsc"}})");
    repo->write("AGENTS.md", "Run npm test and pytest.\n");
    repo->write("target.txt", "before\n");
    for (int i = 1; i + 3 <= files; ++i) {
      repo->write("src/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    }
    repo->commit("files");
  }
};

Fixture& fixture(int files) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[files];
  if (!slot) slot = std::make_unique<Fixture>(files);
  return *slot;
}

std::string patch(const std::string& from, const std::string& to) {
  return "diff --git a/target.txt b/target.txt\n--- a/target.txt\n+++ b/target.txt\n@@ -1 +1 @@\n-" + from + "\n+" +
         to + "\n";
}

// One git command as the workspace runs it (read-only ones without optional
// locks), but without the workspace around it.
void git(const stdfs::path& cwd, std::vector<std::string> arguments, const std::optional<std::string>& input = {},
         bool writes = false) {
  arguments.insert(arguments.begin(), {"git", "-c", "core.quotePath=false"});
  zorvik::process::ProcessOptions options;
  options.working_directory = cwd;
  options.output = zorvik::process::Output::Merged;
  options.input = input;
  if (!writes) options.environment["GIT_OPTIONAL_LOCKS"] = "0";
  benchmark::DoNotOptimize(zorvik::process::run(arguments, options));
}

void BM_GitRevParse(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) git(f.repo->path(), {"rev-parse", "--show-toplevel"});
}

void BM_InspectProject(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.workspace->inspect_project(f.repo->path()));
}

void BM_GitPatchCommands(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const stdfs::path repo = f.repo->path();
  bool forward = true;
  for (auto _ : state) {
    const std::string text = forward ? patch("before", "after") : patch("after", "before");
    forward = !forward;
    git(repo, {"rev-parse", "--show-toplevel"});
    git(repo, {"apply", "--check", "--whitespace=nowarn", "-"}, text);
    for (int snapshot = 0; snapshot < 2; ++snapshot) {
      git(repo, {"status", "--porcelain=v1", "--untracked-files=all"});
      git(repo, {"diff", "--binary", "--no-ext-diff"});
      git(repo, {"diff", "--cached", "--binary", "--no-ext-diff"});
    }
    git(repo, {"apply", "--whitespace=nowarn", "-"}, text, true);
    git(repo, {"diff", "--stat", "--", "target.txt"});
  }
}

void BM_PreviewApply(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  bool forward = true;
  for (auto _ : state) {
    const std::string text = forward ? patch("before", "after") : patch("after", "before");
    forward = !forward;
    const zorvik::Json preview = f.workspace->preview_patch(f.repo->path(), text);
    benchmark::DoNotOptimize(f.workspace->apply_patch(preview["change_id"].get<std::string>()));
  }
}

BENCHMARK(BM_GitRevParse)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_InspectProject)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_GitPatchCommands)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PreviewApply)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void report_size(const zorvik::bench::CollectingReporter& reporter, const std::string& files) {
  const std::string suffix = "/" + files;
  const std::string size = files + " files";
  const auto inspect = reporter.real_time("BM_InspectProject" + suffix);
  if (inspect) {
    zorvik::bench::over_at_most("coding: inspect_project, " + size, *inspect, "ms",
                                {"git rev-parse alone", reporter.real_time("BM_GitRevParse" + suffix)}, 2);
  }
  const auto patch = reporter.real_time("BM_PreviewApply" + suffix);
  if (!patch) return;
  const auto commands = reporter.real_time("BM_GitPatchCommands" + suffix);
  zorvik::bench::report({"coding: preview + apply a patch, " + size, *patch, "ms",
                         {"its git commands alone", commands}, "≤ 1.1× peer + 5 ms",
                         commands && *patch <= 1.1 * *commands + 5.0});
}

}  // namespace

int main(int argc, char** argv) {
  zorvik::bench::CollectingReporter reporter;
  if (!zorvik::bench::run_benchmarks(argc, argv, reporter)) return 1;
  report_size(reporter, "10");
  report_size(reporter, "20000");
  return 0;
}
