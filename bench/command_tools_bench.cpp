// The command tools against the bare programs, side by side in one run,
// interleaved, medians:
//   - run_windows_command of a line printing 300 MB against the same line
//     under /bin/sh -c read through a pipe (goal: at most 1.1x), and the
//     peak memory of this program (goal: below 64 MB);
//   - run_windows_command of `true` against a bare start (goal: at most 2 ms
//     over it);
//   - git_status of a repository against bare `git status --short --branch
//     --untracked-files=normal` (goal: at most 1.05x).
// Usage: command_tools_bench [REPOSITORY] [ROUNDS]; the repository defaults
// to the current directory's work tree.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

namespace stdfs = std::filesystem;
using zorvik::Json;

constexpr const char* BIG_LINE = "head -c 300000000 /dev/zero | tr '\\000' a";

double seconds_of(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The line under /bin/sh -c, its output read through a pipe and dropped.
void bare(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  static char buffer[64 * 1024];
  while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  ::pclose(pipe);
}

void require_ok(const zorvik::ToolResult& result) {
  if (!result.ok) throw std::runtime_error("tool failed: " + result.content.substr(0, 200));
}

// The two medians, in milliseconds.
std::pair<double, double> compare(const std::string& label, int rounds, const std::function<void()>& ours,
                                  const std::function<void()>& theirs) {
  std::vector<double> our_times, their_times;
  for (int round = 0; round < rounds; ++round) {
    our_times.push_back(seconds_of(ours));
    their_times.push_back(seconds_of(theirs));
  }
  const double a = median(our_times), b = median(their_times);
  std::printf("%-28s tool %9.3f ms   bare %9.3f ms   ratio %.3f   over %+.3f ms\n", label.c_str(), a * 1e3, b * 1e3,
              a / b, (a - b) * 1e3);
  return {a * 1e3, b * 1e3};
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path repository = stdfs::canonical(argc > 1 ? stdfs::path(argv[1]) : stdfs::current_path());
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
  const stdfs::path home = stdfs::temp_directory_path() / ("zorvik-command-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(home);

  zorvik::Settings settings;
  settings.project_root = home;
  settings.policy.read_roots = {home, repository};
  auto store = zorvik::MemoryStore::open({.database = home / "zorvik.db", .audit_log = home / "audit.jsonl"});
  auto toolbox = zorvik::Toolbox::open(settings, *store);
  zorvik::ToolRegistry& registry = toolbox->registry();

  const auto command = [&](const char* line) {
    require_ok(registry.execute("run_windows_command", Json{{"command", line}}, true));
  };
  namespace bench = zorvik::bench;
  const auto [big, big_bare] =
      compare("300 MB of output", std::max(3, rounds / 3), [&] { command(BIG_LINE); }, [&] { bare(BIG_LINE); });
  const auto [nothing, nothing_bare] = compare("true", rounds * 5, [&] { command("true"); }, [&] { bare("true"); });
  const std::string git_line = "git -C '" + repository.string() + "' status --short --branch --untracked-files=normal";
  const auto [status, status_bare] =
      compare("git_status", rounds,
              [&] { require_ok(registry.execute("git_status", Json{{"path", repository.string()}})); },
              [&] { bare(git_line); });

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of this program: %.1f MB\n", usage.ru_maxrss / 1024.0);
  bench::ratio_at_most("commands: 300 MB of output", big, "ms", {"/bin/sh -c through a pipe", big_bare}, 1.1);
  bench::over_at_most("commands: true", nothing, "ms", {"/bin/sh -c through a pipe", nothing_bare}, 2);
  bench::ratio_at_most("commands: git_status of " + repository.filename().string(), status, "ms",
                       {"bare git status", status_bare}, 1.05);
  bench::at_most("commands: peak memory of the program", usage.ru_maxrss / 1024.0, "MB", 64);
  stdfs::remove_all(home);
  return 0;
}
