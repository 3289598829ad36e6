// Child processes: start a program with an argument list (never through a
// shell), feed it optional standard input, capture its output, and wait for it
// with an optional time-out and a stop token. Every child starts in a process
// group of its own (on Windows: without a console window, in a job object), so
// a time-out or a cancel ends the whole tree it started, not only the child.
//
// Thread-safe: each call owns its child and its pipes; any number of threads
// may run processes at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"

namespace zorvik::process {

// The program could not be started: not found, not executable, or its working
// directory is missing. The message is the operating system's text naming the
// program, kind NotFound or PermissionDenied where that is the cause.
class ProcessStartError : public OsError {
 public:
  ProcessStartError(const std::string& message, ErrorKind kind) : OsError(message, kind) {}
};

enum class Output {
  Separate,  // standard output and standard error captured apart
  Merged,    // standard error written into the standard output pipe
};

struct ProcessOptions {
  // Empty: the caller's working directory.
  std::filesystem::path working_directory;
  // Absent: wait as long as the process runs (the stop token still ends it).
  std::optional<std::chrono::milliseconds> timeout;
  Output output = Output::Separate;
  // Text written to the child's standard input, which is then closed. Absent:
  // standard input is the null device.
  std::optional<std::string> input;
  // Changes to the inherited environment: a value sets the variable, nothing
  // removes it. The secret variables (os::is_secret_variable) are never
  // inherited; a value given here still sets one.
  std::map<std::string, std::optional<std::string>> environment;
  // Absent: every byte the child writes is kept. Otherwise at most this many
  // bytes of each stream are kept; the rest is still read, so the child never
  // blocks on a full pipe, and only counted (ProcessResult's *_bytes).
  std::optional<std::size_t> capture_limit;
  // Absent: once the child has ended, wait (at most the time-out) until every
  // process sharing its output pipes has closed them. Otherwise wait at most
  // this long, then kill the child's process group and return the child's
  // exit code with what was read: a background process left holding the
  // output neither delays the result nor outlives it.
  std::optional<std::chrono::milliseconds> exit_grace;
};

struct ProcessResult {
  // The exit status; a child ended by a signal reports minus the signal
  // number. Absent after a time-out.
  std::optional<int> exit_code;
  // Raw bytes as the child wrote them (decode with text::sanitize_utf8).
  // With Output::Merged both streams are in `standard_output` in the order
  // the child wrote them, and `standard_error` is empty.
  std::string standard_output;
  std::string standard_error;
  // Bytes the child wrote to each stream, kept or not (with Output::Merged
  // all of them count as standard output).
  std::uint64_t standard_output_bytes = 0;
  std::uint64_t standard_error_bytes = 0;
  // The time-out ended the process (and its group); the output is what was
  // read until then.
  bool timed_out = false;
  double duration_seconds = 0.0;

  bool succeeded() const { return !timed_out && exit_code == 0; }
  // True when capture_limit dropped part of either stream.
  bool truncated() const {
    return standard_output_bytes > standard_output.size() || standard_error_bytes > standard_error.size();
  }
};

// Runs `arguments` (program first; a name without "/" is looked up on the
// search path) and waits until it has ended and its output pipes are closed,
// at most the time-out. On time-out the process group is killed and the
// result says so. Throws ProcessStartError when it cannot be started,
// CancelledError when the stop token fires (after killing the group and
// reaping the child), ValidationError for an empty argument list and for an
// argument, environment value or working directory holding a NUL byte
// ("embedded null byte": the program would otherwise see a shorter text than
// the caller checked).
ProcessResult run(const std::vector<std::string>& arguments, const ProcessOptions& options = {},
                  std::stop_token stop = {});

// The program's full path when `name` is on the search path (PATH) as an
// executable file, or, when `name` contains a separator, names such a file
// itself. Nothing otherwise.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace zorvik::process
