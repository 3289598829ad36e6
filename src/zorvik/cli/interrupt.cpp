#include <cstdio>
#include <cstdlib>

#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/console.hpp"

namespace zorvik::cli {

StopOnInterrupt::StopOnInterrupt()
    : watcher_(std::make_unique<console::InterruptWatcher>([this](console::Interrupt request) {
        const int status = console::interrupt_exit_code(request);
        std::unique_lock lock(mutex_);
        if (!stop_) {
          pending_status_ = status;
          return;
        }
        lock.unlock();
        serve(status);
      })) {}

StopOnInterrupt::~StopOnInterrupt() = default;

void StopOnInterrupt::on_request(std::function<void()> stop, AfterStop after) {
  std::unique_lock lock(mutex_);
  stop_ = std::move(stop);
  after_ = after;
  const std::optional<int> pending = pending_status_;
  lock.unlock();
  if (pending) serve(*pending);
}

std::optional<int> StopOnInterrupt::served_status() const {
  std::lock_guard lock(status_mutex_);
  return served_status_;
}

// Stops, then (unless the command returns by itself) ends the program where
// it stands: the command's own thread may be blocked anywhere (a question on
// the terminal, a model's answer), and what it holds has been shut down.
void StopOnInterrupt::serve(int exit_status) {
  std::function<void()> stop;
  AfterStop after = AfterStop::Exit;
  {
    std::lock_guard lock(mutex_);
    stop = stop_;
    after = after_;
  }
  bool first = false;
  {
    std::lock_guard lock(status_mutex_);
    first = !served_status_;
    if (first) served_status_ = exit_status;
  }
  try {
    stop();
  } catch (...) {
    // Ending anyway: the request was to end.
  }
  if (after == AfterStop::Return && first) return;
  std::fflush(nullptr);
  std::_Exit(exit_status);
}

}  // namespace zorvik::cli
