/*
 * Reads terminal input and forwards interrupt signals on POSIX. read_line polls standard input in
 * 100 ms rounds so that a stop token can end the wait, then reads one byte at a time.
 * InterruptWatcher installs a SIGINT and SIGTERM handler that only writes the signal number as one
 * byte into a non-blocking pipe. A jthread polls the pipe's other end and calls the callback once
 * for each byte, outside the signal handler. signal_pipe is process-wide state shared by the
 * handler and the watcher, which is why only one watcher can exist at a time.
 */
#include "zorvik/platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "zorvik/platform/error.hpp"

namespace zorvik::console {
namespace {

// A stop is noticed at most about this many milliseconds after it fires.
constexpr int POLL_MILLISECONDS = 100;

// The write end of the watcher's pipe, for the signal handler.
volatile std::sig_atomic_t signal_pipe = -1;

// Runs in signal context, so it only calls write and restores errno for the code it interrupted. A
// full non-blocking pipe simply drops the byte.
void forward_signal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  if (signal_pipe >= 0) {
    const ssize_t written = ::write(signal_pipe, &byte, 1);
    static_cast<void>(written);
  }
  errno = saved;
}

// Waits until the descriptor is readable or the stop fires; false on stop.
bool wait_readable(int descriptor, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ::poll(&entry, 1, POLL_MILLISECONDS);
    if (ready > 0) return true;
    // A poll error other than EINTR counts as readable, so the read that follows reports it.
    if (ready < 0 && errno != EINTR) return true;  // let read() report it
  }
  return false;
}

}  // namespace

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> read_line(std::stop_token stop) {
  std::string line;
  while (wait_readable(STDIN_FILENO, stop)) {
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    // At end of input or on a read error, a partial line is still returned; "abc" followed by end
    // of input gives "abc", while an empty line gives nothing.
    if (count <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (byte == '\n') return line;
    // Carriage returns are dropped, so "yes\r\n" gives "yes".
    if (byte != '\r') line.push_back(byte);
  }
  return std::nullopt;
}

struct InterruptWatcher::State {
  int pipe_ends[2] = {-1, -1};
  struct sigaction previous_interrupt {};
  struct sigaction previous_terminate {};
  std::jthread thread;
};

// The result is 128 plus the signal number: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
int interrupt_exit_code(Interrupt request) { return 128 + (request == Interrupt::Interrupt ? SIGINT : SIGTERM); }

// The pipe is non-blocking so the handler can never block, and close-on-exec keeps it out of
// started programs. signal_pipe is set before the handlers are installed, so the first signal
// already finds the pipe. SA_RESTART makes system calls that a signal interrupts resume.
InterruptWatcher::InterruptWatcher(std::function<void(Interrupt)> on_interrupt) : state_(std::make_unique<State>()) {
  if (::pipe2(state_->pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw OsError(std::string("Cannot watch for interrupts: ") + std::strerror(errno));
  }
  signal_pipe = state_->pipe_ends[1];
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state_->previous_interrupt);
  ::sigaction(SIGTERM, &action, &state_->previous_terminate);
  const int read_end = state_->pipe_ends[0];
  state_->thread = std::jthread([read_end, on_interrupt = std::move(on_interrupt)](std::stop_token stop) {
    while (wait_readable(read_end, stop)) {
      char bytes[16];
      const ssize_t count = ::read(read_end, bytes, sizeof bytes);
      // When the pipe is empty, read returns -1 and the loop does nothing. A SIGTERM byte maps to
      // Terminate, and any other byte maps to Interrupt.
      for (ssize_t i = 0; i < count; ++i) on_interrupt(bytes[i] == SIGTERM ? Interrupt::Terminate : Interrupt::Interrupt);
    }
  });
}

// The handlers are restored and signal_pipe is cleared before the pipe closes, so a late signal
// never writes to a closed or reused descriptor.
InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &state_->previous_interrupt, nullptr);
  ::sigaction(SIGTERM, &state_->previous_terminate, nullptr);
  signal_pipe = -1;
  state_->thread = {};  // stops and joins
  ::close(state_->pipe_ends[0]);
  ::close(state_->pipe_ends[1]);
}

}  // namespace zorvik::console
