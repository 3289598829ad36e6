// A program started to run beside this one (a local server, a browser
// launcher) that the starter keeps a handle on: its standard streams on the
// null device, a process group of its own, the environment without the
// secret variables. The handle answers whether it still runs and ends it
// (with what it started); or lets it go on its own.
//
// Thread-safety: one owner; poll_exit, terminate and kill may be called from
// any thread while the owner holds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/platform/process.hpp"

namespace zorvik::process {

class BackgroundProcess {
 public:
  // Starts `arguments` (program first, looked up on the search path).
  // Throws ProcessStartError when it cannot be started, ValidationError for
  // an empty list.
  static std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& arguments);

  // Ends the process group at once unless detach() was called, and reaps
  // the child.
  virtual ~BackgroundProcess() = default;

  // The exit code once it has ended, nothing while it runs (minus the signal
  // number for a child ended by one).
  virtual std::optional<int> poll_exit() = 0;
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;
  // Asks the group to end, waits up to `grace`, then kills the group.
  virtual void stop(std::chrono::milliseconds grace) = 0;
  // Lets the program run on after the handle goes (it is reaped in the
  // background when it ends).
  virtual void detach() = 0;
  virtual long id() const = 0;
};

}  // namespace zorvik::process
