// Long-running child programs that the caller watches while they run: their
// merged output read as it comes, a polite stop before a forced one, and
// programs started to outlive the call (a local server). For a program that is
// simply run to its end, use process::run.
//
// Every child starts in a process group of its own (on Windows: without a
// console window, in a job object), so stopping it reaches what it started.
//
// Thread-safety: a ChildProcess may be read from one thread while another
// polls, terminates or kills it; everything else belongs to its owner.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/process.hpp"

namespace zorvik::process {

class ChildProcess {
 public:
  // Starts `arguments` (program first, looked up on the search path) with
  // standard input on the null device and standard output and error merged
  // into one pipe. Throws ProcessStartError when it cannot be started,
  // ValidationError for an empty argument list.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments);

  // Kills what is left of the group and reaps the child.
  virtual ~ChildProcess() = default;

  // Blocks until output is available and returns it; an empty result means
  // the output has ended (every writer closed the pipe). Meant for one
  // reader thread.
  virtual std::string read_output() = 0;

  // The exit code once the child has ended, nothing while it runs. A child
  // ended by a signal reports minus the signal number.
  virtual std::optional<int> poll_exit() = 0;

  // Waits up to `limit` for the child to end; its exit code or nothing.
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;

  // Asks the process group to end (SIGTERM here, the job closed there);
  // also after the child itself has ended, for what it left running.
  virtual void terminate() = 0;
  // Ends the process group at once.
  virtual void kill() = 0;

  virtual long id() const = 0;
};

// Starts a program that outlives the call: standard input, output and error
// on the null device, its own process group, no console window, no inherited
// handles. Nobody waits for it (it is reaped in the background here).
// Returns its process id. Throws ProcessStartError.
long start_detached(const std::vector<std::string>& arguments);

// Throws ValidationError ("embedded null byte") when an argument, a variable's
// name or value, or the working directory holds a NUL byte: the program would
// see a shorter text than the caller checked. Every starter refuses so.
void refuse_embedded_nul(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment = {},
                         std::string_view working_directory = {});

// The Windows command-line text of an argument list, quoted the way the C
// runtime parses it back: arguments with blanks, tabs or quotes go in double
// quotes, quotes are escaped with a backslash and backslashes before a quote
// are doubled. A pure rule, tested on every platform.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace zorvik::process
