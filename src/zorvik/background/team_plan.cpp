/*
 * Checks team plans as they are built and keeps runs, steps and events in SQLite-style tables
 * through the TeamStore. TeamStepSpec's constructor checks each field in a fixed order, and
 * TeamPlan's constructor then checks the step count, unique ids, known dependencies and
 * acyclicity, in that order because each check relies on the one before. The from_json readers
 * turn JSON into TeamStepFields with errors that name the field, and fall back to the field
 * defaults when optional members are absent. Each store method opens its own Database, prepares
 * SQL from the column-name tables, and converts each column by the table its name is in.
 */
#include "zorvik/background/team_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "zorvik/persistence/database.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {
namespace {

// Index order must match AgentRole: to_string indexes by the enum value and parse_agent_role casts
// the index back, so reordering either side changes which role a stored row names.
constexpr std::array<std::string_view, 5> ROLE_NAMES = {"planner", "researcher", "executor", "reviewer", "tester"};
// Index order must match TeamState, for the same reason as ROLE_NAMES; the database stores these
// texts.
constexpr std::array<std::string_view, 6> STATE_NAMES = {"planned",   "running",   "completed",
                                                          "failed",    "cancelled", "blocked"};

// Both the SELECT order in TeamStore::run, where column i is read by position, and the allow-list
// update_run checks names against.
constexpr std::array<std::string_view, 11> RUN_COLUMNS = {
    "id",     "objective", "state",        "created_at", "updated_at", "started_at", "completed_at",
    "result", "error",     "wall_seconds", "serial_seconds"};
// Same dual use for steps: the SELECT order in TeamStore::run and the allow-list for update_step.
constexpr std::array<std::string_view, 16> STEP_COLUMNS = {
    "run_id",    "id",         "role",        "prompt", "dependencies", "priority",
    "max_tool_calls", "timeout_seconds", "read_files", "write_files", "state", "result",
    "error",     "started_at", "completed_at", "duration_seconds"};
// Columns stored as JSON array text and read back as arrays.
constexpr std::array<std::string_view, 3> LIST_COLUMNS = {"dependencies", "read_files", "write_files"};
// read_column matches these by name alone, whatever table the column came from.
constexpr std::array<std::string_view, 3> STEP_INTEGER_COLUMNS = {"priority", "max_tool_calls", "sequence"};
// Read back as reals; covers run columns and step columns alike.
constexpr std::array<std::string_view, 4> REAL_COLUMNS = {"wall_seconds", "serial_seconds", "timeout_seconds",
                                                          "duration_seconds"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Length is in bytes here, and only ASCII letters, digits, "_" and "-" pass: "step-1" passes,
// while "" and "a b" fail.
bool is_step_id(std::string_view id) {
  if (id.empty() || id.size() > STEP_ID_MAX_LENGTH) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Counts code points, so a prompt of 50000 non-ASCII characters passes even though it takes more
// bytes.
void check_text(const std::string& field, const std::string& value, std::size_t max_length) {
  const std::size_t length = text::length(value);
  if (length < 1 || length > max_length) {
    throw ValidationError(field + ": must have 1 to " + std::to_string(max_length) + " characters, has " +
                          std::to_string(length));
  }
}

// Only an upper bound: an empty list is always accepted.
void check_count(const std::string& field, std::size_t count, std::size_t max_count) {
  if (count > max_count) {
    throw ValidationError(field + ": at most " + std::to_string(max_count) + " entries, has " + std::to_string(count));
  }
}

template <typename Number>
void check_range(const std::string& field, Number value, Number low, Number high) {
  // Written so that NaN fails too.
  if (!(value >= low && value <= high)) {
    throw ValidationError(field + ": must be between " + json::dump(Json(low)) + " and " + json::dump(Json(high)));
  }
}

// "" with "id" gives "id"; "steps[2]" with "id" gives "steps[2].id".
std::string prefixed(const std::string& where, std::string_view field) {
  return where.empty() ? std::string(field) : where + "." + std::string(field);
}

// JSON readers that name the field in their errors.
const Json* member(const Json& object, const std::string& key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing member and a non-text member give different messages; an empty string passes here and
// is left to the length checks.
std::string required_text(const Json& object, const std::string& key, const std::string& where) {
  const Json* value = member(object, key);
  if (value == nullptr) throw ValidationError(prefixed(where, key) + ": field required");
  if (!value->is_string()) throw ValidationError(prefixed(where, key) + ": must be text");
  return value->get<std::string>();
}

// An absent member gives an empty list, but a member that is present and not an array (null
// included) is an error.
std::vector<std::string> text_list(const Json& object, const std::string& key, const std::string& where) {
  const Json* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) throw ValidationError(prefixed(where, key) + ": must be a list of texts");
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) throw ValidationError(prefixed(where, key) + ": must be a list of texts");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Large unsigned values are refused before get<long long>() so the conversion only sees values
// that fit; negative values arrive signed and are left to check_range for the field's real bounds.
long long integer_member(const Json& object, const std::string& key, long long fallback, const std::string& where) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer()) throw ValidationError(prefixed(where, key) + ": must be an integer");
  if (value->is_number_unsigned() && value->get<unsigned long long>() > 1000000000ULL) {
    throw ValidationError(prefixed(where, key) + ": integer out of range");
  }
  return value->get<long long>();
}

// Accepts both integer and real JSON numbers and returns them as double.
double number_member(const Json& object, const std::string& key, double fallback, const std::string& where) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number()) throw ValidationError(prefixed(where, key) + ": must be a number");
  return value->get<double>();
}

Json text_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

// Plan checks after the fields, in their fixed order.
void check_unique_ids(const std::vector<TeamStepSpec>& steps) {
  std::set<std::string, std::less<>> seen;
  for (const auto& step : steps) {
    if (!seen.insert(step.id()).second) throw ValidationError(std::string(DUPLICATE_STEP_IDS_MESSAGE));
  }
}

// A step naming itself fails here, before check_acyclic runs; the message ends with the offending
// step's id, for example step "b" depending on unknown "x" reports "b".
void check_dependencies_known(const std::vector<TeamStepSpec>& steps) {
  std::set<std::string, std::less<>> ids;
  for (const auto& step : steps) ids.insert(step.id());
  for (const auto& step : steps) {
    for (const auto& dependency : step.dependencies()) {
      if (dependency == step.id() || !ids.contains(dependency)) {
        throw ValidationError(std::string(INVALID_DEPENDENCIES_MESSAGE) + step.id());
      }
    }
  }
}

// Depth-first search without recursion, so that a long chain cannot exhaust
// the stack. 1 = on the current path, 2 = finished.
void check_acyclic(const std::vector<TeamStepSpec>& steps) {
  // Relies on the earlier checks: ids are unique, so each id has one entry, and every dependency
  // is known, so by_id.at cannot throw.
  std::map<std::string, const TeamStepSpec*, std::less<>> by_id;
  for (const auto& step : steps) by_id[step.id()] = &step;
  std::map<std::string, int, std::less<>> mark;
  for (const auto& start : steps) {
    // mark's operator[] inserts 0 for unseen ids; a step already finished from an earlier start is
    // not searched again.
    if (mark[start.id()] != 0) continue;
    std::vector<std::pair<const TeamStepSpec*, std::size_t>> path{{&start, 0}};
    mark[start.id()] = 1;
    while (!path.empty()) {
      // These references point into path and go stale if emplace_back reallocates, which is why
      // they are bound again at the top of each pass.
      auto& [step, next] = path.back();
      if (next == step->dependencies().size()) {
        mark[step->id()] = 2;
        path.pop_back();
        continue;
      }
      const std::string& dependency = step->dependencies()[next++];
      const int state = mark[dependency];
      // Meeting a step still on the current path closes a loop: with a→b and b→a, starting at a
      // marks a and b as 1, then b's dependency a is found as 1.
      if (state == 1) throw ValidationError(std::string(DEPENDENCY_CYCLE_MESSAGE));
      // A finished dependency was already searched with no cycle found below it.
      if (state == 2) continue;
      mark[dependency] = 1;
      path.emplace_back(by_id.at(dependency), 0);
    }
  }
}

// ---- store helpers ----

std::string column_list(std::string_view prefix, auto const& names) {
  // With prefix "" and RUN_COLUMNS this yields "id, objective, state, ...", in array order.
  std::string list;
  for (const auto name : names) {
    if (!list.empty()) list += ", ";
    list += std::string(prefix) + std::string(name);
  }
  return list;
}

// SQL NULL becomes JSON null for every column; a list column whose text does not parse reads as an
// empty array instead of failing the whole read.
Json read_column(const Statement& row, int index, std::string_view name) {
  if (row.is_null(index)) return nullptr;
  if (is_one_of(REAL_COLUMNS, name)) return row.real(index);
  if (is_one_of(STEP_INTEGER_COLUMNS, name)) return row.integer(index);
  if (is_one_of(LIST_COLUMNS, name)) return json::try_parse(row.text(index)).value_or(Json::array());
  return row.text(index);
}

// The integer test must come before is_number, because integers are numbers too and would
// otherwise be bound as reals; booleans are stored as 1 or 0, and arrays and objects as JSON text.
void bind_value(Statement& statement, int index, const ColumnValue& value) {
  if (value.is_null()) {
    statement.bind(index, nullptr);
  } else if (value.is_string()) {
    statement.bind(index, value.get<std::string>());
  } else if (value.is_boolean()) {
    statement.bind(index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_integer()) {
    statement.bind(index, value.get<std::int64_t>());
  } else if (value.is_number()) {
    statement.bind(index, value.get<double>());
  } else {
    statement.bind(index, json::dump(value));
  }
}

// 2.34567 becomes 2.346.
double rounded_3(double value) { return std::round(value * 1000.0) / 1000.0; }

}  // namespace

// at() throws for a value outside the five names instead of reading past the array.
std::string_view to_string(AgentRole role) { return ROLE_NAMES.at(static_cast<std::size_t>(role)); }

// Exact, case-sensitive match: "Planner" gives no role.
std::optional<AgentRole> parse_agent_role(std::string_view text) {
  for (std::size_t i = 0; i < ROLE_NAMES.size(); ++i) {
    if (ROLE_NAMES[i] == text) return static_cast<AgentRole>(i);
  }
  return std::nullopt;
}

std::string_view to_string(TeamState state) { return STATE_NAMES.at(static_cast<std::size_t>(state)); }

std::optional<TeamState> parse_team_state(std::string_view text) {
  for (std::size_t i = 0; i < STATE_NAMES.size(); ++i) {
    if (STATE_NAMES[i] == text) return static_cast<TeamState>(i);
  }
  return std::nullopt;
}

// role_ starts as Planner only so the member is initialised; it is replaced once parsing succeeds.
// The checks run in the order written, and the first failure is the one reported.
TeamStepSpec::TeamStepSpec(TeamStepFields fields) : fields_(std::move(fields)), role_(AgentRole::Planner) {
  if (!is_step_id(fields_.id)) throw ValidationError("id: must match ^[a-zA-Z0-9_-]{1,64}$");
  const auto role = parse_agent_role(fields_.role);
  if (!role) throw ValidationError("role: must be one of planner, researcher, executor, reviewer, tester");
  role_ = *role;
  check_text("prompt", fields_.prompt, TEAM_TEXT_MAX_LENGTH);
  check_count("dependencies", fields_.dependencies.size(), STEP_DEPENDENCIES_MAX);
  check_range("priority", fields_.priority, STEP_PRIORITY_MIN, STEP_PRIORITY_MAX);
  check_range("max_tool_calls", fields_.max_tool_calls, STEP_TOOL_CALLS_MIN, STEP_TOOL_CALLS_MAX);
  check_range("timeout_seconds", fields_.timeout_seconds, STEP_TIMEOUT_MIN_SECONDS, STEP_TIMEOUT_MAX_SECONDS);
  check_count("read_files", fields_.read_files.size(), STEP_FILES_MAX);
  check_count("write_files", fields_.write_files.size(), STEP_FILES_MAX);
}

// The fallbacks passed in are TeamStepFields' own defaults (priority 0, 20 tool calls, 900
// seconds), so an absent member keeps its default.
TeamStepSpec TeamStepSpec::from_json(const Json& object, const std::string& where) {
  if (!object.is_object()) throw ValidationError((where.empty() ? "step" : where) + ": must be an object");
  TeamStepFields fields;
  fields.id = required_text(object, "id", where);
  fields.role = required_text(object, "role", where);
  fields.prompt = required_text(object, "prompt", where);
  fields.dependencies = text_list(object, "dependencies", where);
  fields.priority = integer_member(object, "priority", fields.priority, where);
  fields.max_tool_calls = integer_member(object, "max_tool_calls", fields.max_tool_calls, where);
  fields.timeout_seconds = number_member(object, "timeout_seconds", fields.timeout_seconds, where);
  fields.read_files = text_list(object, "read_files", where);
  fields.write_files = text_list(object, "write_files", where);
  // Reader errors above already carry the prefix; only the constructor's bare messages are
  // rewrapped, so "priority: ..." becomes "steps[2].priority: ...".
  try {
    return TeamStepSpec(std::move(fields));
  } catch (const ValidationError& error) {
    if (where.empty()) throw;
    throw ValidationError(where + "." + error.what());
  }
}

// role comes from the parsed role_, and the members match what from_json reads, so the output
// reads back into an equal step.
Json TeamStepSpec::to_json() const {
  return Json::object({{"id", fields_.id},
                       {"role", std::string(to_string(role_))},
                       {"prompt", fields_.prompt},
                       {"dependencies", text_array(fields_.dependencies)},
                       {"priority", fields_.priority},
                       {"max_tool_calls", fields_.max_tool_calls},
                       {"timeout_seconds", fields_.timeout_seconds},
                       {"read_files", text_array(fields_.read_files)},
                       {"write_files", text_array(fields_.write_files)}});
}

// Order matters: duplicate ids would overwrite entries in check_acyclic's map, and an unknown
// dependency would make its by_id.at throw, so both are rejected first.
TeamPlan::TeamPlan(std::string objective, std::vector<TeamStepSpec> steps)
    : objective_(std::move(objective)), steps_(std::move(steps)) {
  check_text("objective", objective_, TEAM_TEXT_MAX_LENGTH);
  if (steps_.empty() || steps_.size() > PLAN_STEPS_MAX) {
    throw ValidationError("steps: must have 1 to " + std::to_string(PLAN_STEPS_MAX) + " entries, has " +
                          std::to_string(steps_.size()));
  }
  check_unique_ids(steps_);
  check_dependencies_known(steps_);
  check_acyclic(steps_);
}

// The objective is read before the steps, so a plan lacking both reports the objective.
TeamPlan TeamPlan::from_json(const Json& object) {
  if (!object.is_object()) throw ValidationError("plan: must be an object");
  std::string objective = required_text(object, "objective", "");
  const Json* steps = member(object, "steps");
  if (steps == nullptr) throw ValidationError("steps: field required");
  if (!steps->is_array()) throw ValidationError("steps: must be a list of step objects");
  // The count is checked before the steps are read, so that a huge file
  // fails on its size alone.
  if (steps->empty() || steps->size() > PLAN_STEPS_MAX) {
    throw ValidationError("steps: must have 1 to " + std::to_string(PLAN_STEPS_MAX) + " entries, has " +
                          std::to_string(steps->size()));
  }
  std::vector<TeamStepSpec> specs;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    specs.push_back(TeamStepSpec::from_json((*steps)[i], "steps[" + std::to_string(i) + "]"));
  }
  return TeamPlan(std::move(objective), std::move(specs));
}

Json TeamPlan::to_json() const {
  Json steps = Json::array();
  for (const auto& step : steps_) steps.push_back(step.to_json());
  return Json::object({{"objective", objective_}, {"steps", std::move(steps)}});
}

// Total duration of the steps that have parsable start and end times and a positive duration,
// divided by the span from earliest start to latest end. Two 10-second steps both running from 0
// to 10 give 20/10 = 2.0; run one after the other (0–10, 10–20) they give 20/20 = 1.0.
double parallel_speedup(const Json& run) {
  double serial = 0;
  std::optional<time::SystemTime> earliest;
  std::optional<time::SystemTime> latest;
  std::size_t considered = 0;
  for (const auto& step : run.value("steps", Json::array())) {
    const Json& started = step.value("started_at", Json());
    const Json& completed = step.value("completed_at", Json());
    const double duration = json::number_or(step, "duration_seconds");
    if (!started.is_string() || !completed.is_string() || !(duration > 0)) continue;
    const auto start = time::parse_iso(started.get<std::string>());
    const auto end = time::parse_iso(completed.get<std::string>());
    if (!start || !end) continue;
    ++considered;
    serial += duration;
    if (!earliest || *start < *earliest) earliest = start;
    if (!latest || *end > *latest) latest = end;
  }
  if (considered > 0) {
    const double span = std::chrono::duration<double>(*latest - *earliest).count();
    if (span > 0) return rounded_3(serial / span);
  }
  // Used when no step qualifies or the span is 0; a wall_seconds of 0 gives 0 rather than a
  // division by zero.
  const double wall = json::number_or(run, "wall_seconds");
  if (wall != 0) return rounded_3(json::number_or(run, "serial_seconds") / wall);
  return 0;
}

TeamStore::TeamStore(std::filesystem::path database) : database_(std::move(database)) {}

// A single timestamp serves as both created_at and updated_at; the run row and every step row
// share one transaction, so a failed insert leaves no partial run.
std::string TeamStore::create(const TeamPlan& plan) const {
  const std::string run_id = ids::uuid4();
  const std::string now = time::now_iso();
  Database database = Database::open(database_);
  Transaction transaction(database);
  database
      .prepare("INSERT INTO team_runs (id, objective, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?)")
      .bind_all(run_id, plan.objective(), std::string(to_string(TeamState::Planned)), now, now)
      .run();
  for (const auto& step : plan.steps()) {
    database
        .prepare(
            "INSERT INTO team_steps (run_id, id, role, prompt, dependencies, priority, max_tool_calls, "
            "timeout_seconds, read_files, write_files, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(run_id, step.id(), std::string(to_string(step.role())), step.prompt(),
                  json::dump(text_array(step.dependencies())), static_cast<std::int64_t>(step.priority()),
                  static_cast<std::int64_t>(step.max_tool_calls()), step.timeout_seconds(),
                  json::dump(text_array(step.read_files())), json::dump(text_array(step.write_files())),
                  std::string(to_string(TeamState::Planned)))
        .run();
  }
  transaction.commit();
  return run_id;
}

// Column i of each row is the i-th name in the same array the SELECT was built from, which keeps
// read_column's name and index in step.
Json TeamStore::run(const std::string& run_id) const {
  Database database = Database::open(database_);
  // One snapshot, so that the run and its steps agree.
  Transaction transaction(database, TransactionKind::Read);
  Json run = Json::object();
  {
    Statement row = database.prepare("SELECT " + column_list("", RUN_COLUMNS) + " FROM team_runs WHERE id = ?");
    row.bind_all(run_id);
    if (!row.step()) throw KeyNotFoundError(run_id);
    for (std::size_t i = 0; i < RUN_COLUMNS.size(); ++i) {
      run[std::string(RUN_COLUMNS[i])] = read_column(row, static_cast<int>(i), RUN_COLUMNS[i]);
    }
  }
  Json steps = Json::array();
  Statement rows = database.prepare("SELECT " + column_list("", STEP_COLUMNS) +
                                    " FROM team_steps WHERE run_id = ? ORDER BY priority DESC, id ASC");
  rows.bind_all(run_id);
  while (rows.step()) {
    Json step = Json::object();
    for (std::size_t i = 0; i < STEP_COLUMNS.size(); ++i) {
      step[std::string(STEP_COLUMNS[i])] = read_column(rows, static_cast<int>(i), STEP_COLUMNS[i]);
    }
    steps.push_back(std::move(step));
  }
  run["steps"] = std::move(steps);
  run["parallel_speedup"] = parallel_speedup(run);
  return run;
}

// An updated_at passed in is skipped rather than rejected, and the column is always set to the
// current time. Unknown names throw before the database is opened, so nothing is written.
void TeamStore::update_run(const std::string& run_id, const ColumnValues& values) const {
  std::string assignments;
  for (const auto& [name, value] : values) {
    if (!is_one_of(RUN_COLUMNS, name) || name == "updated_at") {
      if (name == "updated_at") continue;
      throw ValidationError("update_run: unknown column " + name);
    }
    assignments += name + " = ?, ";
  }
  assignments += "updated_at = ?";
  Database database = Database::open(database_);
  Statement statement = database.prepare("UPDATE team_runs SET " + assignments + " WHERE id = ?");
  int index = 0;
  // Skips updated_at exactly as the first loop did, so placeholders and values line up: {state,
  // error} gives "state = ?, error = ?, updated_at = ?" with binds 1 to 3 and the id as 4.
  for (const auto& [name, value] : values) {
    if (name != "updated_at") bind_value(statement, ++index, value);
  }
  statement.bind(++index, time::now_iso());
  statement.bind(++index, run_id);
  statement.run();
}

// Unlike update_run, an empty list writes nothing, and there is no updated_at to touch.
void TeamStore::update_step(const std::string& run_id, const std::string& step_id, const ColumnValues& values) const {
  if (values.empty()) return;
  std::string assignments;
  for (const auto& [name, value] : values) {
    if (!is_one_of(STEP_COLUMNS, name)) throw ValidationError("update_step: unknown column " + name);
    if (!assignments.empty()) assignments += ", ";
    assignments += name + " = ?";
  }
  Database database = Database::open(database_);
  Statement statement = database.prepare("UPDATE team_steps SET " + assignments + " WHERE run_id = ? AND id = ?");
  int index = 0;
  for (const auto& [name, value] : values) {
    // List columns given as arrays are stored as JSON text, the form read_column parses back.
    if (is_one_of(LIST_COLUMNS, name) && value.is_array()) {
      statement.bind(++index, json::dump(value));
    } else {
      bind_value(statement, ++index, value);
    }
  }
  statement.bind(++index, run_id);
  statement.bind(++index, step_id);
  statement.run();
}

void TeamStore::event(const std::string& run_id, const std::optional<std::string>& step_id,
                      const std::string& event_type, const Json& payload) const {
  Database database = Database::open(database_);
  database
      .prepare("INSERT INTO team_events (run_id, step_id, event_type, payload, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind_all(run_id, step_id, event_type, json::dump(payload.is_object() ? payload : Json::object()),
                time::now_iso())
      .run();
}

// Paging: callers pass the highest sequence they already hold as `after`, and each call returns at
// most TEAM_EVENTS_PAGE newer events; a payload that does not parse reads as {}.
Json TeamStore::events(const std::string& run_id, long long after) const {
  Database database = Database::open(database_);
  Statement rows = database.prepare(
      "SELECT sequence, step_id, event_type, payload, created_at FROM team_events "
      "WHERE run_id = ? AND sequence > ? ORDER BY sequence ASC LIMIT ?");
  rows.bind_all(run_id, static_cast<std::int64_t>(after), static_cast<std::int64_t>(TEAM_EVENTS_PAGE));
  Json events = Json::array();
  while (rows.step()) {
    events.push_back(Json::object({{"sequence", rows.integer(0)},
                                   {"step_id", rows.is_null(1) ? Json(nullptr) : Json(rows.text(1))},
                                   {"type", rows.text(2)},
                                   {"payload", json::try_parse(rows.text(3)).value_or(Json::object())},
                                   {"created_at", rows.text(4)}}));
  }
  return events;
}

}  // namespace zorvik
