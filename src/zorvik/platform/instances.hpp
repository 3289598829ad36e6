// Other running processes of a program: finding those whose executable lies
// in a folder, and ending them. Thread-safe; each call asks the system anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::os {

long current_process_id();

// Names the calling thread for debuggers and process lists (Linux keeps the
// first 15 bytes). Failures are ignored.
void set_current_thread_name(const std::string& name);

// Ids of running processes, this one aside, whose executable's full path
// starts with `folder` followed by a separator (compared ordinally; ignoring
// case on Windows). Processes that cannot be inspected are skipped.
std::vector<long> processes_running_from(const std::filesystem::path& folder);

// When the process started, as an opaque number that stays the same for its
// whole life and differs for a later process given the same id (ids are
// reused): with the id it names one process for good. Nothing when no such
// process runs or it cannot be inspected.
std::optional<std::uint64_t> process_start_time(long id);

// Asks the process to end, waits up to `grace`, then ends it forcibly.
// Failures (it is gone already, no permission) are ignored.
void end_process(long id, std::chrono::milliseconds grace);

}  // namespace zorvik::os
