// The terminal the program was started from: reading a line of input that a
// stop can interrupt, and the interrupt (Ctrl-C) and termination requests
// the user or the system sends to the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zorvik::console {

// True when standard input is a terminal.
bool input_is_terminal();

// True when standard error is a terminal (progress lines are drawn there).
bool error_is_terminal();

// One line from standard input without its line end. Nothing at the end of
// the input or when the stop token fires first. Reads byte by byte from the
// descriptor, so it must not be mixed with buffered reads of std::cin.
std::optional<std::string> read_line(std::stop_token stop = {});

// The two requests to end the program: an interrupt (Ctrl-C, SIGINT) and a
// termination (SIGTERM; on Windows closing the console or logging off).
enum class Interrupt { Interrupt, Terminate };

// The exit status of a program that ends because of the request, as a shell
// reports one ended by the signal: 130 and 143.
int interrupt_exit_code(Interrupt request);

// While it lives, an interrupt or termination request no longer ends the
// process: `on_interrupt` runs instead, on a thread of the watcher's own,
// once per request. The previous handling comes back when it goes. One
// watcher at a time per process.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void(Interrupt)> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::console
