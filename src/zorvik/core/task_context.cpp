#include "zorvik/core/task_context.hpp"

namespace zorvik {
namespace {
thread_local std::optional<std::string> current;
}  // namespace

std::optional<std::string> current_task_id() { return current; }

TaskIdScope::TaskIdScope(std::optional<std::string> task_id) : previous_(std::move(current)) {
  current = std::move(task_id);
}

TaskIdScope::~TaskIdScope() { current = std::move(previous_); }

}  // namespace zorvik
