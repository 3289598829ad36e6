// Agent teams, part two: the orchestrator that executes a stored plan.
//
// A run proceeds in scheduling rounds: steps whose dependencies failed are
// blocked (with everything that depends on them), the ready steps are
// ordered by priority and id, a batch of at most teams.max_parallel of them
// whose write sets do not overlap runs at once (each step on a thread of its
// own, all joined before the next round), and every transition is recorded
// through the TeamStore. The orchestrator never talks to a model: each step
// is one call of the StepExecutor it was built with.
//
// One run executes in one place at a time: run() holds the run's lock file
// (data/team-locks/ID.lock beside the database) for as long as it executes,
// and the operating system drops it when the process dies. A step found
// "running" under that lock was left so by a run that is gone.
//
// Thread-safety: run() may execute several runs at once on different
// threads; cancel() may be called from any thread. The only shared mutable
// state is the set of cancelled run ids, guarded by one mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/background/team_plan.hpp"
#include "zorvik/core/config.hpp"

namespace zorvik {

// The fixed sentence recorded with each step start, per role.
std::string_view delegation_reason(AgentRole role);

// Stored on a step that a run found "running" before its first round (an
// earlier process or run ended while it executed): it is not run again.
inline constexpr std::string_view INTERRUPTED_STEP_ERROR =
    "InterruptedError: انقطع تنفيذ الخطوة قبل اكتمالها، ولن تُعاد لأنها ربما غيّرت ملفات";

// A run() of a run that executes already, in this process or another.
inline constexpr std::string_view TEAM_RUN_BUSY_ERROR = "تشغيل الفريق هذا قيد التنفيذ بالفعل";

// A team operation refused in the run's current state.
class TeamError : public Error {
 public:
  explicit TeamError(const std::string& message, ErrorKind kind = ErrorKind::InvalidArgument)
      : Error(message, kind) {}
  std::string_view type_name() const override { return "TeamError"; }
};

// Stored on a step blocked by a failed, blocked or cancelled dependency.
inline constexpr std::string_view DEPENDENCY_FAILED_ERROR = "dependency_failed";

// Failure texts stored on steps are cut to this many code points.
inline constexpr std::size_t STEP_ERROR_LIMIT = 2000;

// How write paths compare: exactly (here), or case-insensitively with "/"
// and "\" alike (Windows).
enum class PathRule { Exact, Windows };

// The rule of the platform the program runs on.
PathRule native_path_rule();

// The components of a write path after lexical normalisation: separators
// doubled or trailing ignored, "." dropped, ".." folding the component
// before it (kept at the start of a relative path, dropped at a root), a
// leading separator kept as the component "/"; under the Windows rule "\"
// is a separator and the text is lower-cased. Pure.
std::vector<std::string> write_path_parts(std::string_view path, PathRule rule);

// True when two write paths name the same file or one lies below the other
// (a claimed folder covers what lies inside it). Pure.
bool write_paths_overlap(std::string_view first, std::string_view second, PathRule rule);

// A write path as the policy judges a tool's target: joined to the
// workspace root when relative, then resolved (links followed as far as
// they exist); lexically normalised when it cannot be resolved.
std::filesystem::path resolve_write_path(std::string_view path, const std::filesystem::path& workspace_root);

// The batch for a round from the ready step maps: sorted by priority
// descending then id, each step joining unless one of its write_files
// (resolved against the workspace root) overlaps a path already claimed by
// the batch, until `max_parallel` steps joined. The first ready step always
// joins.
std::vector<Json> choose_batch(std::vector<Json> ready, std::size_t max_parallel, PathRule rule,
                               const std::filesystem::path& workspace_root);

// A step result cleaned (trimmed, lines right-trimmed, blank lines dropped)
// and, when longer than `limit` code points, cut to its head and tail around
// a marker holding the first 12 hex digits of the cleaned text's SHA-256.
std::string compress_result(std::string_view text, std::size_t limit);

// The five-step plan the desktop offers: plan and research first, execute
// after both (writing `write_files`), then review and test.
TeamPlan default_plan(const std::string& objective, const std::vector<std::string>& write_files = {});

class TeamOrchestrator {
 public:
  // Keeps the store over `database` (already migrated), the team settings,
  // the executor and the workspace root, against which relative write
  // paths are resolved (the one the step executor confines writes with).
  TeamOrchestrator(std::filesystem::path database, TeamSettings settings, StepExecutor executor,
                   std::filesystem::path workspace_root, PathRule path_rule = native_path_rule());
  TeamOrchestrator(const TeamOrchestrator&) = delete;
  TeamOrchestrator& operator=(const TeamOrchestrator&) = delete;

  // Stores the plan as a new run; returns its id.
  std::string create(const TeamPlan& plan) const;

  // Executes the run to its end and returns the final run map; a
  // "completed" run is returned unchanged. Blocks the calling thread for
  // the whole run. Throws KeyNotFoundError for an unknown id, TeamError
  // (TEAM_RUN_BUSY_ERROR) while the run executes elsewhere, and propagates
  // a database error (after every step of the batch then executing ended;
  // rows keep what was last written, and a later run() recovers).
  Json run(const std::string& run_id);

  // Asks the run to stop at the start of its next round (steps executing
  // meanwhile finish). Throws KeyNotFoundError for an unknown id.
  void cancel(const std::string& run_id);

  // Ends the orchestrator's work for good: every run in progress is
  // cancelled, its executing steps asked to stop, and run() refuses new
  // work (RuntimeClosedError). Returns once every run() in progress has
  // returned. Idempotent; may be called from any thread.
  void close();

  const TeamStore& store() const { return store_; }

 private:
  struct Batch;

  Json execute_run(const std::string& run_id);
  bool cancel_requested(const std::string& run_id) const;
  void fail_interrupted_steps(const std::string& run_id, const Json& run) const;
  bool block_dependants(const std::string& run_id, const Json& run) const;
  double execute_batch(const std::string& run_id, const Json& run, const std::vector<Json>& batch);
  void execute_step(const std::string& run_id, const Json& run, Batch& batch, std::size_t index) const;
  void watch_time_limits(const std::string& run_id, Batch& batch) const;
  DependencyResults dependency_results(const Json& run, const Json& step) const;
  Json synthesis(const Json& run) const;

  const TeamStore store_;
  const std::filesystem::path lock_folder_;
  const TeamSettings settings_;
  const StepExecutor executor_;
  const std::filesystem::path workspace_root_;
  const PathRule path_rule_;
  mutable std::mutex cancel_mutex_;
  std::set<std::string, std::less<>> cancelled_;  // guarded by cancel_mutex_; only ever grows
  std::stop_source closing_;
  std::condition_variable runs_ended_;  // with cancel_mutex_
  int active_runs_ = 0;                 // guarded by cancel_mutex_
};

}  // namespace zorvik
