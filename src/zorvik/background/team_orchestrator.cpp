/*
 * Runs team plans: each step of a run is done by an agent role through the executor, in dependency
 * order, in batches, and every state and result is kept in the team store. run() allows one
 * execution of a run at a time through a lock file, and counts active runs so that close() can
 * wait for them. execute_run() then loops: it rereads the run, blocks the dependants of failed
 * steps, and picks a batch of ready steps whose write paths do not overlap. Each batch is a Batch
 * of slots shared by the step threads, which call the executor and record outcomes, and by the
 * run's thread, which times steps out. A run ends completed, failed or cancelled, with a summary
 * of every step as its result.
 */
#include "zorvik/background/team_orchestrator.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/file_lock.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

// Indexed by the numeric value of an AgentRole in delegation_reason(), so the order of these texts
// must match the enum's order; each text is the reason a step.started event carries.
constexpr std::array<std::string_view, 5> DELEGATION_REASONS = {
    "تفكيك الهدف وبناء ترتيب قابل للتحقق",  "جمع الأدلة والسياق دون الكتابة",
    "تنفيذ التغيير في مساحة العمل المحددة", "مراجعة الفروق والمخاطر باستقلالية",
    "تشغيل التحقق وتقييم بوابة الخروج",
};

// How long the run loop sleeps between rereads while steps are still marked running but none is
// ready.
constexpr double RUNNING_POLL_SECONDS = 0.05;
// A cut result holds this head, then the first 12 hex digits of the SHA-256 of the whole cleaned
// text, then the tail, so two cut texts can be told apart.
constexpr std::string_view COMPRESSED_MARKER_HEAD = "… [compressed sha256:";
constexpr std::string_view COMPRESSED_MARKER_TAIL = "] …";

// Line boundaries of Python's str.splitlines, which the cleaning follows.
bool is_line_break(char32_t c) {
  // Besides \n and \r, this counts vertical tab, form feed, the separators 0x1C to 0x1E, NEL, and
  // the Unicode line and paragraph separators, so a step result using any of them is split there
  // too.
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Works on code points so that text::is_space can see non-ASCII spaces; only trailing space goes,
// and leading indentation is kept.
std::string right_trimmed(std::u32string_view line) {
  std::size_t end = line.size();
  while (end > 0 && text::is_space(line[end - 1])) --end;
  return text::encode(line.substr(0, end));
}

// Trims the whole text, splits it into lines, right-trims each line, drops blank ones and joins
// the rest with \n. For example, "  a  \r\n\r\n b \n" gives "a\n b".
std::string cleaned_result(std::string_view raw) {
  const std::u32string points = text::decode(text::trim(raw));
  std::string cleaned;
  std::size_t start = 0;
  auto take_line = [&](std::size_t end) {
    const std::string line = right_trimmed(std::u32string_view(points).substr(start, end - start));
    if (text::trim(line).empty()) return;
    if (!cleaned.empty()) cleaned += '\n';
    cleaned += line;
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!is_line_break(points[i])) continue;
    take_line(i);
    // A \r\n pair counts as one break, so it does not leave an empty line behind; a lone \r or \n
    // still ends a line.
    if (points[i] == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  // Takes the last line, which has no break after it; when the text ends with a break this line is
  // empty and is dropped.
  take_line(points.size());
  return cleaned;
}

// Under the default rounding mode std::nearbyint rounds halves to even. For example, 6.5 gives 6
// and 7.5 gives 8.
std::size_t round_half_even(double value) { return static_cast<std::size_t>(std::nearbyint(value)); }

// A step map without the key gives an empty string, which matches no state and no id the code
// looks for.
std::string state_of(const Json& step) { return step.value("state", std::string()); }
std::string id_of(const Json& step) { return step.value("id", std::string()); }

// When two steps share an id, the later step's state wins.
std::map<std::string, std::string, std::less<>> states_by_id(const Json& run) {
  std::map<std::string, std::string, std::less<>> states;
  for (const auto& step : run["steps"]) states[id_of(step)] = state_of(step);
  return states;
}

// The texts of a list column of a step map.
std::vector<std::string> texts_of(const Json& step, const char* column) {
  std::vector<std::string> items;
  // A missing column gives an empty list, and entries that are not strings are skipped.
  for (const auto& item : step.value(column, Json::array())) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

std::vector<std::string> dependencies_of(const Json& step) { return texts_of(step, "dependencies"); }

// A dependency in any of these states means its dependants can never run, and block_dependants()
// blocks them.
bool is_failed_state(std::string_view state) { return state == "failed" || state == "blocked" || state == "cancelled"; }

// The type name and message of a failure.
std::pair<std::string, std::string> failure_of(const std::exception_ptr& failure) {
  // Rethrows so that the exception's type can be matched. A zorvik Error reports its own
  // type_name(); other standard exceptions are reported as "Exception", and anything else as
  // "Exception" with a fixed message.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return {std::string(error.type_name()), error.what()};
  } catch (const std::exception& error) {
    return {"Exception", error.what()};
  } catch (...) {
    return {"Exception", "unknown failure"};
  }
}

bool is_role(std::string_view text) { return parse_agent_role(text).has_value(); }

}  // namespace

// at() throws std::out_of_range for a role value past the fifth entry.
std::string_view delegation_reason(AgentRole role) { return DELEGATION_REASONS.at(static_cast<std::size_t>(role)); }

// On Windows, paths are compared ignoring case and with backslashes as separators; elsewhere they
// are compared exactly.
PathRule native_path_rule() { return os::IS_WINDOWS ? PathRule::Windows : PathRule::Exact; }

// Splits a path into normalized components: "." and empty parts are dropped, ".." removes the part
// before it, and an absolute path starts with a "/" component. For example, "/x/./y/../z" gives
// ["/", "x", "z"].
std::vector<std::string> write_path_parts(std::string_view path, PathRule rule) {
  std::string normal(path);
  if (rule == PathRule::Windows) {
    std::replace(normal.begin(), normal.end(), '\\', '/');
    normal = text::to_lower(normal);
  }
  std::vector<std::string> parts;
  if (normal.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= normal.size()) {
    std::size_t end = normal.find('/', start);
    if (end == std::string::npos) end = normal.size();
    const std::string part = normal.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      // At a root, ".." stays at the root.
      if (parts.back() != "/" && !(rule == PathRule::Windows && parts.size() == 1 && parts.back().ends_with(':'))) {
        parts.pop_back();
      }
    } else {
      parts.push_back(part);
    }
  }
  return parts;
}

// The paths overlap when one's components are a prefix of the other's, so a folder overlaps every
// file under it. "/a/b" and "/a/b/c" overlap, while "/a/b" and "/a/bc" do not. A path with no
// components overlaps any path.
bool write_paths_overlap(std::string_view first, std::string_view second, PathRule rule) {
  const auto a = write_path_parts(first, rule);
  const auto b = write_path_parts(second, rule);
  const std::size_t shared = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shared), b.begin());
}

std::filesystem::path resolve_write_path(std::string_view path, const std::filesystem::path& workspace_root) {
  // std::filesystem's operator/ replaces the root when the given path is absolute, so an absolute
  // write path is used as it stands.
  const std::filesystem::path joined = workspace_root / std::filesystem::path(std::string(path));
  try {
    return resolve_policy_path(joined);
  } catch (const OsError&) {
    // When resolve_policy_path reports an OS error, the path is only normalized lexically and
    // symbolic links are not followed.
    return joined.lexically_normal();
  }
}

std::vector<Json> choose_batch(std::vector<Json> ready, std::size_t max_parallel, PathRule rule,
                               const std::filesystem::path& workspace_root) {
  // Orders steps by priority, highest first, and breaks ties by id, so the same ready set always
  // yields the same batch.
  std::stable_sort(ready.begin(), ready.end(), [](const Json& a, const Json& b) {
    const long long pa = json::integer_or(a, "priority");
    const long long pb = json::integer_or(b, "priority");
    if (pa != pb) return pa > pb;
    return id_of(a) < id_of(b);
  });
  std::vector<Json> batch;
  std::vector<std::string> claimed;
  for (auto& step : ready) {
    // A max_parallel of zero or less still allows one step per batch.
    if (batch.size() >= std::max<std::size_t>(max_parallel, 1)) break;
    std::vector<std::string> writes;
    for (const auto& path : texts_of(step, "write_files")) {
      writes.push_back(resolve_write_path(path, workspace_root).string());
    }
    const bool clashes = std::any_of(writes.begin(), writes.end(), [&](const std::string& path) {
      return std::any_of(claimed.begin(), claimed.end(),
                         [&](const std::string& taken) { return write_paths_overlap(path, taken, rule); });
    });
    // A step whose writes overlap a path already claimed by this batch is left out. It stays
    // planned and is considered again in the next pass of the run loop. Steps that list no
    // write_files never clash.
    if (clashes && !batch.empty()) continue;
    claimed.insert(claimed.end(), writes.begin(), writes.end());
    batch.push_back(std::move(step));
  }
  return batch;
}

// Returns the cleaned text as it is when it fits the limit, counted in characters. Otherwise it
// keeps the head and the tail around a marker.
std::string compress_result(std::string_view text, std::size_t limit) {
  const std::string cleaned = cleaned_result(text);
  if (text::length(cleaned) <= limit) return cleaned;
  // For a limit of 10, the head is 6.5 rounded to 6 characters and the tail is 3 characters. The
  // marker and the two newlines come on top of these.
  const std::size_t head = round_half_even(static_cast<double>(limit) * 0.65);
  const std::size_t tail = round_half_even(static_cast<double>(limit) * 0.3);
  return text::cut(cleaned, head) + "\n" + std::string(COMPRESSED_MARKER_HEAD) +
         hashing::sha256_hex(cleaned).substr(0, 12) + std::string(COMPRESSED_MARKER_TAIL) + "\n" +
         text::tail(cleaned, tail);
}

// Sets up five steps. plan (priority 20) and research (15) have no dependencies and are ready
// first. execute waits for both and is the only step given the write files. review and test both
// wait for execute; their priorities are equal, so the id order puts review first.
TeamPlan default_plan(const std::string& objective, const std::vector<std::string>& write_files) {
  auto step = [](std::string id, std::string role, std::string prompt, std::vector<std::string> dependencies,
                 long long priority, std::vector<std::string> writes) {
    TeamStepFields fields;
    fields.id = std::move(id);
    fields.role = std::move(role);
    fields.prompt = std::move(prompt);
    fields.dependencies = std::move(dependencies);
    fields.priority = priority;
    fields.write_files = std::move(writes);
    return TeamStepSpec(std::move(fields));
  };
  std::vector<TeamStepSpec> steps;
  steps.push_back(step("plan", "planner", objective, {}, 20, {}));
  steps.push_back(step("research", "researcher", objective, {}, 15, {}));
  steps.push_back(step("execute", "executor", objective, {"plan", "research"}, 10, write_files));
  steps.push_back(step("review", "reviewer", "راجع تنفيذ الهدف: " + objective, {"execute"}, 0, {}));
  steps.push_back(step("test", "tester", "تحقق من بوابة خروج الهدف: " + objective, {"execute"}, 0, {}));
  return TeamPlan(objective, std::move(steps));
}

// One batch in flight: a slot per step, shared by the step threads and the
// run's thread, which enforces the time limits. Guarded by `mutex`.
struct TeamOrchestrator::Batch {
  // A slot is settled once its outcome is recorded by its own thread or by the timeout watcher,
  // whichever comes first. It is returned once its thread no longer touches it.
  // watch_time_limits() returns only when every slot is returned.
  struct Slot {
    Json step;
    std::stop_source stop;
    std::optional<double> started;  // monotonic seconds, once the executor is called
    double timeout_seconds = 0;
    bool settled = false;   // its outcome is recorded (or being recorded)
    bool returned = false;  // its thread is done with the slot
    double duration = 0;
  };
  std::vector<Slot> slots;
  std::mutex mutex;
  std::condition_variable changed;
  std::exception_ptr error;  // the first failure to record an outcome
};

namespace {

void record_failure(const TeamStore& store, const std::string& run_id, const std::string& step_id,
                    const std::string& type_name, const std::string& message, double duration) {
  store.update_step(run_id, step_id,
                    {{"state", "failed"},
                     {"error", text::cut(type_name + ": " + message, STEP_ERROR_LIMIT)},
                     {"completed_at", time::now_iso()},
                     {"duration_seconds", duration}});
  store.event(run_id, step_id, "step.failed", Json::object({{"error_type", type_name}}));
}

}  // namespace

// Team run lock files live in a team-locks folder beside the database file.
TeamOrchestrator::TeamOrchestrator(std::filesystem::path database, TeamSettings settings, StepExecutor executor,
                                   std::filesystem::path workspace_root, PathRule path_rule)
    : store_(database),
      lock_folder_(database.parent_path() / "team-locks"),
      settings_(settings),
      executor_(std::move(executor)),
      workspace_root_(std::move(workspace_root)),
      path_rule_(path_rule) {}

std::string TeamOrchestrator::create(const TeamPlan& plan) const { return store_.create(plan); }

// Reading the run first makes an unknown id throw before anything is stored. The cancel is only
// seen by the run loop between batches, so a batch already executing runs to its end.
void TeamOrchestrator::cancel(const std::string& run_id) {
  store_.run(run_id);
  std::lock_guard lock(cancel_mutex_);
  cancelled_.insert(run_id);
}

bool TeamOrchestrator::cancel_requested(const std::string& run_id) const {
  // Closing the orchestrator counts as a cancel request for every run.
  if (closing_.stop_requested()) return true;
  std::lock_guard lock(cancel_mutex_);
  return cancelled_.contains(run_id);
}

void TeamOrchestrator::close() {
  closing_.request_stop();
  // run() checks closing_ and increments active_runs_ under the same mutex, so once the stop is
  // requested no new run can start, and this waits for the runs already counted.
  std::unique_lock lock(cancel_mutex_);
  runs_ended_.wait(lock, [this] { return active_runs_ == 0; });
}

Json TeamOrchestrator::run(const std::string& run_id) {
  {
    std::lock_guard lock(cancel_mutex_);
    if (closing_.stop_requested()) throw RuntimeClosedError();
    ++active_runs_;
  }
  // Decrements the count on every way out of run(), exceptions included, and wakes close().
  struct Ended {
    TeamOrchestrator& self;
    ~Ended() {
      std::lock_guard lock(self.cancel_mutex_);
      --self.active_runs_;
      self.runs_ended_.notify_all();
    }
  } ended{*this};
  store_.run(run_id);  // an unknown id fails before anything else
  // The id becomes part of a file name, so only ids that ids::is_file_safe accepts go further.
  if (!ids::is_file_safe(run_id)) throw KeyNotFoundError(run_id);
  std::filesystem::create_directories(lock_folder_);
  // The lock file lets only one execution of a run go at a time; held stays alive until
  // execute_run() returns.
  const auto held = FileLock::try_acquire(lock_folder_ / (run_id + ".lock"));
  if (!held) throw TeamError(std::string(TEAM_RUN_BUSY_ERROR), ErrorKind::Unavailable);
  return execute_run(run_id);
}

Json TeamOrchestrator::execute_run(const std::string& run_id) {
  Json run = store_.run(run_id);
  // A completed run is returned unchanged and is not executed again.
  if (state_of(run) == "completed") return run;

  const double start = time::monotonic_seconds();
  // A run started before keeps its first started_at; serial_seconds below also adds to the stored
  // total.
  const Json started_at = run["started_at"].is_string() ? run["started_at"] : Json(time::now_iso());
  store_.update_run(run_id, {{"state", "running"}, {"started_at", started_at}, {"error", nullptr}});
  store_.event(run_id, std::nullopt, "team.started", Json::object({{"steps", run["steps"].size()}}));
  double serial_seconds = json::number_or(run, "serial_seconds");
  // Under the run lock no other execution is in progress, so a step still marked running was left
  // by an execution that ended early; it is failed before the loop.
  fail_interrupted_steps(run_id, run);

  while (true) {
    if (cancel_requested(run_id)) {
      store_.update_run(run_id, {{"state", "cancelled"}, {"completed_at", time::now_iso()}});
      store_.event(run_id, std::nullopt, "team.cancelled", Json::object());
      break;
    }
    run = store_.run(run_id);
    // The loop ends when no step is planned or running.
    const bool open = std::any_of(run["steps"].begin(), run["steps"].end(), [](const Json& step) {
      return state_of(step) == "planned" || state_of(step) == "running";
    });
    if (!open) break;
    if (block_dependants(run_id, run)) run = store_.run(run_id);

    const auto states = states_by_id(run);
    std::vector<Json> ready;
    bool running = false;
    for (const auto& step : run["steps"]) {
      running = running || state_of(step) == "running";
      if (state_of(step) != "planned") continue;
      const auto dependencies = dependencies_of(step);
      // A dependency counts only when its step is completed; an id that names no step is never
      // completed, so a step depending on it never becomes ready.
      const bool all_done = std::all_of(dependencies.begin(), dependencies.end(), [&](const std::string& id) {
        const auto found = states.find(id);
        return found != states.end() && found->second == "completed";
      });
      if (all_done) ready.push_back(step);
    }
    if (ready.empty()) {
      // Nothing is ready and nothing is running: the planned steps that remain cannot start, so
      // the loop stops.
      if (!running) break;
      time::sleep_for(RUNNING_POLL_SECONDS);
      continue;
    }
    const auto batch =
        choose_batch(std::move(ready), static_cast<std::size_t>(std::max<long long>(settings_.max_parallel, 1)),
                     path_rule_, workspace_root_);
    serial_seconds += execute_batch(run_id, run, batch);
  }

  run = store_.run(run_id);
  // A cancelled run keeps its stored state and gets no result or summary.
  if (state_of(run) == "cancelled") return run;
  // Failed and blocked steps make the run fail, while cancelled steps do not. Two failed steps,
  // for example, give the error "2 step(s) failed or blocked".
  const auto failed = std::count_if(run["steps"].begin(), run["steps"].end(), [](const Json& step) {
    return state_of(step) == "failed" || state_of(step) == "blocked";
  });
  const std::string state = failed > 0 ? "failed" : "completed";
  const double wall_seconds = time::monotonic_seconds() - start;
  const Json error = failed > 0 ? Json(std::to_string(failed) + " step(s) failed or blocked") : Json(nullptr);
  store_.update_run(run_id, {{"state", state},
                             {"result", json::dump_spaced(synthesis(run))},
                             {"error", error},
                             {"completed_at", time::now_iso()},
                             {"wall_seconds", wall_seconds},
                             {"serial_seconds", serial_seconds}});
  store_.event(run_id, std::nullopt, "team." + state,
               Json::object({{"wall_seconds", wall_seconds}, {"serial_seconds", serial_seconds}}));
  return store_.run(run_id);
}

void TeamOrchestrator::fail_interrupted_steps(const std::string& run_id, const Json& run) const {
  for (const auto& step : run["steps"]) {
    if (state_of(step) != "running") continue;
    store_.update_step(run_id, id_of(step),
                       {{"state", "failed"},
                        {"error", std::string(INTERRUPTED_STEP_ERROR)},
                        {"completed_at", time::now_iso()}});
    store_.event(run_id, id_of(step), "step.failed", Json::object({{"error_type", "InterruptedError"}}));
  }
}

// Blocks every pending step that depends, directly or through other pending
// steps, on one that failed, was blocked or was cancelled, so that no step
// of a finished run stays "planned". Returns whether any step was blocked.
bool TeamOrchestrator::block_dependants(const std::string& run_id, const Json& run) const {
  auto states = states_by_id(run);
  std::vector<std::string> blocked;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& step : run["steps"]) {
      const std::string id = id_of(step);
      if (states[id] != "planned") continue;
      const auto dependencies = dependencies_of(step);
      const bool doomed = std::any_of(dependencies.begin(), dependencies.end(), [&](const std::string& dependency) {
        const auto found = states.find(dependency);
        return found != states.end() && is_failed_state(found->second);
      });
      if (!doomed) continue;
      states[id] = "blocked";
      blocked.push_back(id);
      changed = true;
    }
  }
  for (const auto& id : blocked) {
    store_.update_step(run_id, id,
                       {{"state", "blocked"},
                        {"error", std::string(DEPENDENCY_FAILED_ERROR)},
                        {"completed_at", time::now_iso()}});
  }
  return !blocked.empty();
}

double TeamOrchestrator::execute_batch(const std::string& run_id, const Json& run, const std::vector<Json>& steps) {
  Batch batch;
  // Each slot owns a copy of its step, so the step threads do not read the vector the caller
  // passed.
  batch.slots.resize(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) batch.slots[i].step = steps[i];
  // Closing asks every executing step to stop.
  const std::stop_callback on_close(closing_.get_token(), [&batch] {
    for (auto& slot : batch.slots) slot.stop.request_stop();
  });
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      threads.push_back(start_thread([this, &run_id, &run, &batch, i] { execute_step(run_id, run, batch, i); }));
    }
    // The watcher returns only after every slot is returned; the jthreads are then joined when
    // this scope ends, before batch and the stop callback go away.
    watch_time_limits(run_id, batch);
  }
  // A failure to write an outcome to the store fails the whole run. It is rethrown only after
  // every thread has finished.
  if (batch.error) std::rethrow_exception(batch.error);
  double serial = 0;
  // The sum of the step durations; a timed-out step counts up to the moment the watcher noticed
  // it.
  for (const auto& slot : batch.slots) serial += slot.duration;
  return serial;
}

// Runs on the run's thread while the batch executes: a step whose time limit
// passes is recorded as timed out at once and asked to stop; whatever it
// returns later is ignored. Returns when every step thread is done.
void TeamOrchestrator::watch_time_limits(const std::string& run_id, Batch& batch) const {
  // All slot fields are read and written under batch.mutex; the store writes below are done with
  // the lock released.
  std::unique_lock lock(batch.mutex);
  while (true) {
    bool all_returned = true;
    Batch::Slot* next = nullptr;
    double next_deadline = std::numeric_limits<double>::infinity();
    for (auto& slot : batch.slots) {
      all_returned = all_returned && slot.returned;
      // A slot with no start time yet (not yet at the executor, or failed before it) has no
      // deadline to watch.
      if (slot.settled || !slot.started) continue;
      const double deadline = *slot.started + slot.timeout_seconds;
      if (deadline < next_deadline) {
        next_deadline = deadline;
        next = &slot;
      }
    }
    if (all_returned) return;
    const double now = time::monotonic_seconds();
    if (next == nullptr) {
      batch.changed.wait(lock);
      continue;
    }
    if (now < next_deadline) {
      // Wakes at the earliest deadline or at any slot change, such as a new start or a return, and
      // then scans again.
      batch.changed.wait_for(lock, std::chrono::duration<double>(next_deadline - now));
      continue;
    }
    // Marking the slot settled first means the step's thread sees the timeout and does not record
    // the executor's late answer.
    next->settled = true;
    next->duration = now - *next->started;
    next->stop.request_stop();
    const std::string step_id = id_of(next->step);
    const double duration = next->duration;
    lock.unlock();
    std::exception_ptr error;
    try {
      record_failure(store_, run_id, step_id, "TimeoutError", "", duration);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !batch.error) batch.error = error;
  }
}

void TeamOrchestrator::execute_step(const std::string& run_id, const Json& run, Batch& batch,
                                    std::size_t index) const {
  // The slot is safe to use without the lock only for its step; started, settled, returned and
  // duration are shared with the watcher and go through batch.mutex.
  Batch::Slot& slot = batch.slots[index];
  const std::string step_id = id_of(slot.step);
  const std::string role = slot.step.value("role", std::string());
  auto finish = [&](std::exception_ptr error) {
    std::lock_guard lock(batch.mutex);
    if (error && !batch.error) batch.error = error;
    slot.settled = true;
    slot.returned = true;
    batch.changed.notify_all();
  };

  try {
    // When the step cannot be marked running, the store error is reported through finish() and the
    // executor is never called.
    store_.update_step(run_id, step_id, {{"state", "running"}, {"started_at", time::now_iso()}, {"error", nullptr}});
    // A role text that parse_agent_role does not accept gets an empty reason.
    const Json reason = is_role(role) ? Json(std::string(delegation_reason(*parse_agent_role(role)))) : Json("");
    store_.event(run_id, step_id, "step.started", Json::object({{"role", role}, {"reason", reason}}));
  } catch (...) {
    finish(std::current_exception());
    return;
  }

  std::string answer;
  std::exception_ptr failure;
  double started = time::monotonic_seconds();
  // An exception from building the dependency results, from parsing the spec or from the executor
  // becomes a failed step, not a batch error.
  try {
    const DependencyResults dependencies = dependency_results(run, slot.step);
    const TeamStepSpec spec = TeamStepSpec::from_json(slot.step);
    // Measured again so that the time limit and the duration leave out the preparation above; if
    // the preparation throws, the first reading stays.
    started = time::monotonic_seconds();
    {
      std::lock_guard lock(batch.mutex);
      // Once started is set the watcher can compute this slot's deadline, so it is notified.
      slot.started = started;
      slot.timeout_seconds = spec.timeout_seconds();
      batch.changed.notify_all();
    }
    answer = executor_(spec, role, dependencies, slot.stop.get_token());
  } catch (...) {
    failure = std::current_exception();
  }
  const double duration = time::monotonic_seconds() - started;
  {
    std::lock_guard lock(batch.mutex);
    // Settled here without a return of this thread means the watcher already recorded a timeout.
    if (slot.settled) {
      // Timed out meanwhile: the outcome is already recorded.
      slot.returned = true;
      batch.changed.notify_all();
      return;
    }
    slot.settled = true;
    slot.duration = duration;
  }

  std::exception_ptr error;
  try {
    if (failure) {
      const auto [type_name, message] = failure_of(failure);
      record_failure(store_, run_id, step_id, type_name, message, duration);
    } else {
      store_.update_step(run_id, step_id,
                         {{"state", "completed"},
                          {"error", nullptr},
                          {"result", compress_result(answer, static_cast<std::size_t>(settings_.result_char_limit))},
                          {"completed_at", time::now_iso()},
                          {"duration_seconds", duration}});
      store_.event(run_id, step_id, "step.completed", Json::object({{"duration_seconds", duration}}));
    }
  } catch (...) {
    error = std::current_exception();
  }
  finish(error);
}

// For each dependency id, the result of the matching step, or an empty text when that step has no
// string result. The result is passed through compress_result again, which leaves an already-cut
// text unchanged as long as it fits the limit.
DependencyResults TeamOrchestrator::dependency_results(const Json& run, const Json& step) const {
  DependencyResults results;
  for (const auto& dependency : dependencies_of(step)) {
    std::string result;
    for (const auto& other : run["steps"]) {
      if (id_of(other) == dependency && other["result"].is_string()) result = other["result"].get<std::string>();
    }
    results.emplace_back(dependency, compress_result(result, static_cast<std::size_t>(settings_.result_char_limit)));
  }
  return results;
}

// One entry per step with its id, role, state and result; execute_run() stores this array as the
// run's result text.
Json TeamOrchestrator::synthesis(const Json& run) const {
  Json summary = Json::array();
  for (const auto& step : run["steps"]) {
    summary.push_back(Json::object(
        {{"id", step["id"]}, {"role", step["role"]}, {"state", step["state"]}, {"result", step["result"]}}));
  }
  return summary;
}

}  // namespace zorvik
