// The drive analyzer and the name and content searches against the programs
// a user would otherwise run, side by side in one run: each round runs every
// contender once, in turn, so a change of load touches all of them alike.
// Prints the median of each and its ratio to its peer. Goals: `analyze` deep
// at most 0.7 times `du -s`, `find_files` at most the time of `fdfind -u -i`
// (of `find -iname` when fd is not installed), `search_files` at most 1.05
// times bare rg. A peer that is not installed is left out.
//
//   drive_scan_bench [ROOT [ROUNDS [QUERY [PATTERN]]]]
//
// ROOT (default /usr) should lie outside any Git work tree: rg skips what a
// repository ignores. The caches are warm after the first round; the first
// round is left out of the medians. The name search stops after 100,000
// names, so compare it on a root with fewer entries (it says when it was
// truncated).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/tools/drive_analyzer.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace {

using namespace zorvik;
namespace stdfs = std::filesystem;

double seconds_of(const std::function<void()>& action) {
  const auto started = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run_peer(const std::vector<std::string>& command) {
  process::ProcessOptions options;
  options.capture_limit = 1 << 20;
  process::run(command, options);
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path root = argc > 1 ? argv[1] : "/usr";
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string query = argc > 3 ? argv[3] : "readme";
  const std::string pattern = argc > 4 ? argv[4] : "zorvik_never_matches_[0-9]{9}";

  const stdfs::path home = stdfs::temp_directory_path() / ("zorvik-bench-" + std::to_string(::getpid()));
  Settings settings;
  settings.project_root = home;
  settings.policy.read_roots = {"/"};
  const auto store = MemoryStore::open({.database = home / "zorvik.db", .audit_log = home / "audit.jsonl"});
  const auto toolbox = Toolbox::open(settings, *store);
  ToolRegistry& registry = toolbox->registry();

  // fd is the name search's peer of record; find stands in where it is missing.
  const bool has_fd = process::find_program("fdfind").has_value();
  const std::string name_peer = has_fd ? "fdfind -u -i" : "find -iname";
  std::map<std::string, std::vector<double>> times;
  std::vector<std::pair<std::string, std::function<void()>>> contenders = {
      {"analyze deep", [&] { toolbox->drives().analyze(root, "deep"); }},
      {"find_files", [&] { registry.execute("find_files", {{"root", root.string()}, {"query", query}, {"limit", 500}}); }},
      {"search_files", [&] { registry.execute("search_files", {{"root", root.string()}, {"pattern", pattern}}); }},
  };
  if (process::find_program("du")) contenders.push_back({"du -s", [&] { run_peer({"du", "-s", root.string()}); }});
  if (has_fd) {
    contenders.push_back({name_peer, [&] { run_peer({"fdfind", "-u", "-i", query, root.string()}); }});
  } else if (process::find_program("find")) {
    contenders.push_back(
        {name_peer, [&] { run_peer({"find", root.string(), "-xdev", "-iname", "*" + query + "*"}); }});
  }
  if (process::find_program("rg")) {
    contenders.push_back({"rg", [&] {
                            run_peer({"rg", "--no-config", "--line-number", "--max-count", "50", "--one-file-system",
                                      "-e", pattern, "--", root.string()});
                          }});
  }
  for (int round = 0; round <= rounds; ++round) {
    for (const auto& [name, action] : contenders) {
      const double elapsed = seconds_of(action);
      if (round > 0) times[name].push_back(elapsed);
    }
  }
  const Json record = toolbox->drives().analyze(root, "deep");
  std::printf("root %s: %lld entries scanned, complete %s\n", root.c_str(),
              record["scanned_entries"].get<long long>(), record["complete"].get<bool>() ? "yes" : "no");
  struct Pair {
    std::string ours;
    std::string peer;
    double factor;
  };
  const Pair pairs[] = {{"analyze deep", "du -s", 0.7}, {"find_files", name_peer, 1.0}, {"search_files", "rg", 1.05}};
  const ToolResult names =
      registry.execute("find_files", {{"root", root.string()}, {"query", query}, {"limit", 500}});
  // A search cut short by its limits would flatter the figure.
  std::printf("find_files: %s\n", json::dump(names.metadata).c_str());
  std::printf("%-14s %10s   %-12s %10s   %s\n", "ours", "median s", "peer", "median s", "ratio");
  for (const auto& [ours, peer, factor] : pairs) {
    const std::string benchmark = "drives " + root.string() + ": " + ours;
    const double mine = median(times[ours]);
    if (times[peer].empty()) {
      std::printf("%-14s %10.3f   %-12s %10s\n", ours.c_str(), mine, peer.c_str(), "missing");
      bench::report_skipped(benchmark, peer.substr(0, peer.find(' ')) + " is not installed");
      continue;
    }
    const double theirs = median(times[peer]);
    std::printf("%-14s %10.3f   %-12s %10.3f   %.2fx\n", ours.c_str(), mine, peer.c_str(), theirs, mine / theirs);
    bench::ratio_at_most(benchmark, mine, "s", {peer, theirs}, factor);
  }
  stdfs::remove_all(home);
  return 0;
}
