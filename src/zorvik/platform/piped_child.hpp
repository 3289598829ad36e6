// A long-lived child that the caller talks to: its standard input, output and
// error each on a pipe of their own (a protocol peer speaking over stdio).
// Started from an argument list (never through a shell) in a process group of
// its own, with our environment less the secret variables, as every starter
// does. Ending it: close its input, give it a short grace, then kill the group.
// Nothing here blocks for ever on a child that stops reading: a write waits
// only until the input is closed or the caller's stop token fires.
//
// Also the program lookup for children started from a desktop launch, whose
// search path is often short: the usual folders where user-installed tools
// live are searched after PATH.
//
// Thread-safety: one thread may write, one read the output and one the error
// stream at once; close_input, terminate, kill and poll_exit may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::process {

class PipedChild {
 public:
  // Starts `arguments` (the program first: a path, used as it is) with the
  // inherited environment less the secret variables (os::is_secret_variable),
  // changed by `environment`: a value sets a variable, nothing removes it.
  // Throws ProcessStartError when it cannot be started, ValidationError for an
  // empty argument list and for an argument or variable holding a NUL byte
  // ("embedded null byte").
  static std::unique_ptr<PipedChild> start(const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::optional<std::string>>& environment = {});

  // Kills what is left of the group and reaps the child.
  virtual ~PipedChild() = default;

  // Writes `data` to the child's input, waiting while the pipe is full, until
  // all of it is written, the child stopped reading (its end closed),
  // close_input is called (from any thread) or `stop` fires. Returns how many
  // bytes went in: fewer than data.size() in the latter three cases.
  virtual std::size_t write_input(std::string_view data, std::stop_token stop = {}) = 0;
  // Closes the child's input (end of file for it). Idempotent. A writer
  // waiting on a full pipe gives up at once: this never waits for the child.
  virtual void close_input() = 0;

  // Wait up to `limit` for bytes: them, "" at the end of that stream, or
  // nothing when none came in time.
  virtual std::optional<std::string> read_output(std::chrono::milliseconds limit) = 0;
  virtual std::optional<std::string> read_error(std::chrono::milliseconds limit) = 0;

  virtual std::optional<int> poll_exit() = 0;
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;
  // SIGTERM / SIGKILL to the whole group.
  virtual void terminate() = 0;
  virtual void kill() = 0;
  virtual long id() const = 0;
};

// Ends a child politely: closes its input, waits up to `grace` for it to end,
// then kills its group (also when the child ended but left others behind).
// Returns the exit code, or nothing when it had to be killed.
std::optional<int> end_child(PipedChild& child, std::chrono::milliseconds grace);

// The folders searched for a program after PATH: ~/.local/bin, the newest
// ~/.nvm/versions/node/*/bin, ~/.volta/bin and /usr/local/bin (on Windows: the
// usual per-user and machine-wide install folders). Only existing folders.
std::vector<std::filesystem::path> extra_program_folders(const std::filesystem::path& home);

// Looks `name` up: a name with a separator is taken as a path; otherwise each
// folder of `search_path` (PATH's form), then each extra folder. Returns the
// executable's path or nothing.
std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view search_path,
                                                     const std::vector<std::filesystem::path>& extra_folders);

// The separator between folders in a search path (":" here, ";" on Windows).
char search_path_separator();

}  // namespace zorvik::process
