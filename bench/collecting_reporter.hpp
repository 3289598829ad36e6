// For the programs built on Google Benchmark: a console reporter that also
// keeps each run's wall-clock time, so that main() can report the figures
// with goals (bench_report.hpp) once every benchmark has run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal (bench/run reads the output through a pipe).
  CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Kept under "<function>/<arguments>", an aggregate with "_<aggregate>"
      // after it (the iteration and repetition settings are left out).
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (!run.aggregate_name.empty()) key += "_" + run.aggregate_name;
      real_times_[key] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The wall-clock time per iteration of a run, in the benchmark's unit;
  // nothing when it did not run (filtered out, or failed).
  std::optional<double> real_time(const std::string& key) const {
    const auto found = real_times_.find(key);
    if (found == real_times_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, double> real_times_;
};

// Runs the benchmarks selected by the command line through `reporter`.
// Returns false when the command line was not understood.
inline bool run_benchmarks(int argc, char** argv, CollectingReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace zorvik::bench
