/*
 * Keeps the task id and the write set in thread_local variables, so each thread sees only its own.
 * Each scope class saves the current value, puts its own in place, and puts the saved value back
 * in its destructor, so scopes nest when they end in reverse order.
 */
#include "zorvik/core/task_context.hpp"

namespace zorvik {
namespace {
thread_local std::optional<std::string> current;
thread_local std::optional<WriteSet> current_writes;
}  // namespace

std::optional<std::string> current_task_id() { return current; }

TaskIdScope::TaskIdScope(std::optional<std::string> task_id) : previous_(std::move(current)) {
  current = std::move(task_id);
}

TaskIdScope::~TaskIdScope() { current = std::move(previous_); }

std::optional<WriteSet> current_write_set() { return current_writes; }

WriteSetScope::WriteSetScope(std::optional<WriteSet> write_set) : previous_(std::move(current_writes)) {
  current_writes = std::move(write_set);
}

WriteSetScope::~WriteSetScope() { current_writes = std::move(previous_); }

}  // namespace zorvik
