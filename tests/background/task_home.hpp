// Shared by the task tests that run the real agent: a settings file in a
// temporary home that points the agent at a fake model server and lets the
// file tools write inside the home, and the counts a test checks afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "zorvik/background/task_store.hpp"

namespace zorvik::testing {

class TempHome;

// Writes config/zorvik.json from the packaged defaults: the local model
// server at `model_url` (the other local servers unreachable), routing
// "local", reads and writes allowed inside the home, short retry waits.
void write_task_settings(const TempHome& home, const std::string& model_url);

// Occurrences of `line` as a whole line of the file (0 when it is missing).
int count_lines(const std::filesystem::path& file, const std::string& line);

// The sum of the "count" members of the task's stored "tool.batch.completed"
// events.
std::int64_t stored_batch_calls(TaskStore& store, const std::string& task_id);

}  // namespace zorvik::testing
