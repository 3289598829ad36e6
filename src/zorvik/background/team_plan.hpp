// Agent teams, part one: the plan records and the team store.
//
// A team plan is a set of role-specialised steps arranged as a dependency
// graph. `TeamStepSpec` and `TeamPlan` are checked when they are built: a
// broken field constraint fails with a ValidationError naming the field, and
// a plan that is not an acyclic graph over its own step ids fails with one of
// the three fixed plan messages below.
//
// `TeamStore` keeps runs, steps and their event log in the team_runs,
// team_steps and team_events tables. Every operation opens a connection of
// its own, commits before it returns and closes it, so the store may be used
// from any number of threads at once; the write-ahead log and the five-second
// busy wait are the only coordination between writers. Database errors
// (DatabaseError, a lock held past the busy wait included) propagate and
// commit nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

enum class AgentRole { Planner, Researcher, Executor, Reviewer, Tester };

// "planner", "researcher", "executor", "reviewer", "tester".
std::string_view to_string(AgentRole role);
// The role of its string; nothing for any other text.
std::optional<AgentRole> parse_agent_role(std::string_view text);

// Runs take planned, running, completed, failed and cancelled; steps take
// planned, running, completed, failed and blocked.
enum class TeamState { Planned, Running, Completed, Failed, Cancelled, Blocked };

std::string_view to_string(TeamState state);
std::optional<TeamState> parse_team_state(std::string_view text);

// The fixed plan messages, checked in this order after the fields.
inline constexpr std::string_view DUPLICATE_STEP_IDS_MESSAGE = "معرّفات خطوات الفريق يجب أن تكون فريدة";
inline constexpr std::string_view INVALID_DEPENDENCIES_MESSAGE = "تبعيات غير صالحة في الخطوة ";  // + the step id
inline constexpr std::string_view DEPENDENCY_CYCLE_MESSAGE = "خطة الفريق تحتوي دورة تبعيات";

// Field limits (texts and lists counted in code points and entries).
inline constexpr std::size_t STEP_ID_MAX_LENGTH = 64;
inline constexpr std::size_t TEAM_TEXT_MAX_LENGTH = 50000;  // prompts and the objective
inline constexpr std::size_t STEP_DEPENDENCIES_MAX = 30;
inline constexpr std::size_t STEP_FILES_MAX = 500;
inline constexpr std::size_t PLAN_STEPS_MAX = 100;
inline constexpr long long STEP_PRIORITY_MIN = -100;
inline constexpr long long STEP_PRIORITY_MAX = 100;
inline constexpr long long STEP_TOOL_CALLS_MIN = 1;
inline constexpr long long STEP_TOOL_CALLS_MAX = 200;
inline constexpr double STEP_TIMEOUT_MIN_SECONDS = 1;
inline constexpr double STEP_TIMEOUT_MAX_SECONDS = 7200;

// Most events one events() call returns.
inline constexpr std::size_t TEAM_EVENTS_PAGE = 500;

// The fields of one step, before they are checked.
struct TeamStepFields {
  std::string id;
  std::string role;
  std::string prompt;
  std::vector<std::string> dependencies;
  long long priority = 0;
  long long max_tool_calls = 20;
  double timeout_seconds = 900;
  std::vector<std::string> read_files;
  std::vector<std::string> write_files;
};

// One step of a plan, valid by construction. Copyable, immutable.
class TeamStepSpec {
 public:
  // Throws ValidationError naming the broken field ("id: ...", "priority: ...").
  explicit TeamStepSpec(TeamStepFields fields);

  // Reads a step object as plan files and stored rows hold it (members as
  // in TeamStepFields; "role" a string, the lists arrays of strings, absent
  // optional members take their defaults). Throws ValidationError naming the
  // field for a missing member, a wrong JSON type or a broken constraint;
  // `where` prefixes the field names ("steps[2]").
  static TeamStepSpec from_json(const Json& object, const std::string& where = "");

  const std::string& id() const { return fields_.id; }
  AgentRole role() const { return role_; }
  const std::string& prompt() const { return fields_.prompt; }
  const std::vector<std::string>& dependencies() const { return fields_.dependencies; }
  long long priority() const { return fields_.priority; }
  long long max_tool_calls() const { return fields_.max_tool_calls; }
  double timeout_seconds() const { return fields_.timeout_seconds; }
  const std::vector<std::string>& read_files() const { return fields_.read_files; }
  const std::vector<std::string>& write_files() const { return fields_.write_files; }

  // {"id", "role", "prompt", "dependencies", "priority", "max_tool_calls",
  //  "timeout_seconds", "read_files", "write_files"}
  Json to_json() const;

 private:
  TeamStepFields fields_;
  AgentRole role_;
};

// An objective and its steps, valid by construction: every step valid, 1 to
// 100 steps, distinct ids, dependencies only on other steps of the plan, no
// cycle. Copyable, immutable.
class TeamPlan {
 public:
  // Throws ValidationError: a field's message, or one of the plan messages.
  TeamPlan(std::string objective, std::vector<TeamStepSpec> steps);

  // Reads {"objective": text, "steps": [step objects]}. Throws ValidationError.
  static TeamPlan from_json(const Json& object);

  const std::string& objective() const { return objective_; }
  const std::vector<TeamStepSpec>& steps() const { return steps_; }
  Json to_json() const;  // {"objective", "steps"}

 private:
  std::string objective_;
  std::vector<TeamStepSpec> steps_;
};

// Dependency results handed to a step: (dependency id, compressed result),
// in the step's dependency order.
using DependencyResults = std::vector<std::pair<std::string, std::string>>;

// Performs one step and returns its answer text; any failure is an
// exception. It may be called from several threads at once, and should end
// soon after the stop token fires (the step's time limit passed).
using StepExecutor = std::function<std::string(const TeamStepSpec& step, const std::string& role,
                                               const DependencyResults& dependency_results, std::stop_token stop)>;

// A column value for update_run and update_step: text, integer, real or null.
using ColumnValue = Json;
using ColumnValues = std::vector<std::pair<std::string, ColumnValue>>;

// The speed-up parallel execution achieved (see TeamStore::run), from a run
// map's "steps", "wall_seconds" and "serial_seconds". Pure.
double parallel_speedup(const Json& run);

class TeamStore {
 public:
  // The store over the database file, which must already carry the schema.
  explicit TeamStore(std::filesystem::path database);

  // Stores the plan as a new "planned" run with one "planned" step row per
  // step, in plan order, in one transaction. Returns the run id (UUID).
  std::string create(const TeamPlan& plan) const;

  // The run map: every team_runs column, "steps" (every team_steps column,
  // list columns as arrays, ordered by priority descending then id) and
  // "parallel_speedup". Throws KeyNotFoundError carrying the id.
  Json run(const std::string& run_id) const;

  // Updates the given columns of the run and its updated_at. A name that is
  // not a team_runs column throws ValidationError; nothing is written then.
  void update_run(const std::string& run_id, const ColumnValues& values) const;

  // Updates the given columns of one step; list columns take arrays. A name
  // that is not a team_steps column throws ValidationError.
  void update_step(const std::string& run_id, const std::string& step_id, const ColumnValues& values) const;

  // Appends one event (payload a JSON object) with the current time.
  void event(const std::string& run_id, const std::optional<std::string>& step_id, const std::string& event_type,
             const Json& payload) const;

  // At most TEAM_EVENTS_PAGE events of the run with a sequence above
  // `after`, ascending: {"sequence", "step_id", "type", "payload", "created_at"}.
  Json events(const std::string& run_id, long long after = 0) const;

  const std::filesystem::path& database() const { return database_; }

 private:
  std::filesystem::path database_;
};

}  // namespace zorvik
